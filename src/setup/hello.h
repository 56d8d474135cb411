// The --reverse hello: the connecting side, which receives, tells the
// listening side, which sends, that it is there and ready. Over UDP it is
// also how the sender learns where to send, and there it is a handshake,
// so that nobody can make the sender send to an address that did not ask:
// the listener answers a hello with a random cookie, no longer than the
// hello, and sends its data only to the address and port that echo it.
// Both sides must give --reverse; against a side without it each of these
// ends within a bound with a line that names the option.
#pragma once

#include <cstdint>

#include "measure/outcome.h"
#include "platform/platform.h"
#include "settings/plan.h"
#include "setup/socket.h"

// The TCP hello's four bytes, and the UDP hello of the wrex before the
// cookie: never the pattern's first four, so a sender without --reverse is
// told from it.
constexpr std::int32_t hello_length = 4;
extern const char hello_bytes[hello_length];

// Over UDP: the hello ("wrx2" and eight zero bytes), the listener's cookie
// reply ("wrxc" and the cookie) and the connector's echo of it ("wrxe" and
// the cookie), each of the same length, which no marker has.
constexpr std::int32_t datagram_hello_length = 12;
constexpr std::int32_t cookie_length = 8;

// Whether the n bytes at data are a hello of either wire or version: a
// receiver without --reverse facing a connector with it.
bool is_hello(const char* data, std::int32_t n);
// Whether the n bytes at data are a cookie reply: a late one can reach the
// connecting receiver's data phase, which drops it.
bool is_cookie_reply(const char* data, std::int32_t n);

// The connecting receiver's side, once connected (TCP) or bound (UDP).
// TCP: the hello, then up to 5 s for the first data. UDP: the handshake
// of greet_datagram_senders. Nothing of the data is read: it is left for
// the transfer. Under --parallel TCP sends the hello and leaves the wait
// to await_first_data, and UDP does nothing: greet_datagram_senders runs
// once every stream is set up, as the sender starts none before.
Failure greet_sender(const TestPlan& plan, net::Socket s,
                     const net::Endpoint& to);

// The UDP handshake of count streams, stream i on sockets[i] to to[i]:
// each stream not yet answered sends its hello (or, once it has the
// cookie, its echo) again each second, in turn, until the sender's first
// data has come on every stream. Fails once 5 s pass in which no stream
// got further; *failed is the stream that failed.
Failure greet_datagram_senders(const net::Socket* sockets,
                               const net::Endpoint* to, int count,
                               int* failed);

// Under --parallel over TCP, the rest of greet_sender: up to 5 s for the
// first data.
Failure await_first_data(net::Socket s);

// The listening sender's side over TCP, on the accepted connection: up to
// 5 s for the hello; anything else (a sender's data, the end of the
// stream) fails.
Failure await_stream_hello(net::Socket s);

// The listening sender's side over UDP: waits, as a receiver waits for its
// first datagram, on either of sockets' sockets, answers each hello with
// its sender's cookie and ends at the first right echo; the socket it came
// to becomes sockets->data (the other is closed) and its sender
// sockets->receiver and the record's peer. With from, only datagrams from
// that address (any port) count. Other datagrams are dropped and counted
// in a line at the end; an older wrex's hello is named in one. Those from
// outside --allow, hellos too, are never answered, and have a line of
// their own. wait_us bounds the wait (negative: none), then it fails.
Failure await_datagram_hello(RunSockets* sockets, TestRecord* record,
                             std::int64_t wait_us,
                             const net::Endpoint* from);

// --rr: the transmitter's first bytes (TCP) or datagram (UDP), "wrxr",
// version 1, three zero bytes, then the request length, the response
// length and the burst, each 4 bytes in network byte order. Over UDP the
// receiver answers it with the same layout tagged "wrxR", carrying its
// own lengths, so the transmitter learns that it is there and whether it
// agrees; no longer than the hello, it amplifies nothing.
constexpr std::int32_t rr_hello_length = 20;
constexpr std::int32_t rr_tag_length = 4;
extern const char rr_hello_tag[rr_tag_length];

struct RoundTripHello {
  std::int32_t request_length = 0;
  std::int32_t response_length = 0;
  std::int32_t burst = 0;
};

// The hello of plan (or with answer, the receiver's answer to one) in out.
void write_rr_hello(const TestPlan& plan, bool answer,
                    char out[rr_hello_length]);
// The n bytes at data as a hello (answer false) or an answer; false when
// they are neither of this version.
bool read_rr_hello(const char* data, std::int32_t n, bool answer,
                   RoundTripHello* hello);
// Whether the lengths of hello are plan's own: -l and --response.
bool same_round_trips(const TestPlan& plan, const RoundTripHello& hello);

// Over UDP, when a response is longer than its request: before its answer
// the receiver sends the hello's sender a cookie ("wrxC"), which the
// transmitter echoes ("wrxE") from where it sends; only an address that
// got the cookie can echo it, so the longer responses go only where they
// were asked for. Each is rr_hello_length bytes: the tag, the version,
// three zero bytes, the cookie, four zero bytes.
constexpr std::int32_t rr_cookie_length = 8;
void write_rr_cookie(bool echo, const unsigned char cookie[rr_cookie_length],
                     char out[rr_hello_length]);
bool read_rr_cookie(const char* data, std::int32_t n, bool echo,
                    unsigned char cookie[rr_cookie_length]);
