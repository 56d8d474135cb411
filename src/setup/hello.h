// The --reverse hello: the connecting side, which receives, tells the
// listening side, which sends, that it is there and ready. Over UDP it is
// also how the sender learns where to send. Both sides must give --reverse;
// against a side without it each of these ends within a bound with a line
// that names the option.
#pragma once

#include "platform/platform.h"
#include "report/failure.h"
#include "setup/socket.h"

// The hello's four bytes: marker-sized, so a UDP receiver without
// --reverse takes two of them as its markers and ends, and never the
// pattern's first four, so a sender without --reverse is told from it.
constexpr std::int32_t hello_length = 4;
extern const char hello_bytes[hello_length];

// The connecting receiver's side, once connected (TCP) or bound (UDP):
// the hello to to, then a wait for the first data. TCP sends it once and
// waits up to 5 s; UDP sends it again each second, 5 times in all, against
// loss. Nothing is read: the data is left for the transfer.
// Under --parallel it sends one hello and leaves the wait to
// await_first_data, made once every stream is set up, as the sender
// starts none before.
Failure greet_sender(net::Socket s, const net::Endpoint& to);

// Under --parallel, the rest of greet_sender: TCP waits up to 5 s for the
// first data; UDP sends the hello again each second until it comes.
Failure await_first_data(net::Socket s, const net::Endpoint& to);

// The listening sender's side over TCP, on the accepted connection: up to
// 5 s for the hello; anything else (a sender's data, the end of the
// stream) fails.
Failure await_stream_hello(net::Socket s);

// The listening sender's side over UDP: waits, as a receiver waits for its
// first datagram, for the hello on either of sockets' sockets; the one it
// came to becomes sockets->data (the other is closed) and its sender
// sockets->receiver and the record's peer. Any other datagram first fails.
Failure await_datagram_hello(RunSockets* sockets, TestRecord* record);
