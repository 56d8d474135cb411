// Everything the command line sets, once for the process. The option reader
// fills it; from then on every area only reads it.
#pragma once

#include <cstdint>

#include "settings/allow.h"

// The two sides as the command line names them.
constexpr int receive = 0;   // -r
constexpr int transmit = 1;  // -t

// A datagram of 1 to 4 bytes is a marker, never data, so UDP data is at
// least one byte longer.
constexpr std::int32_t marker_length = 4;
constexpr std::int32_t udp_minimum_buflen = marker_length + 1;
// --seq: a datagram holds at least its header (seq_header_length).
constexpr std::int32_t seq_minimum_buflen = 20;
// --rr: a request or response holds at least its header (seq_header_length).
constexpr std::int32_t rr_minimum_length = 20;

struct RunSettings {
  std::int32_t buflen = 8192;  // bytes per network read and write
  std::int32_t nbuf = 2048;  // buffers to write; a negative count runs on
  std::int32_t align_offset = 0;  // buffer start past the alignment boundary
  std::int32_t align_modulus = 16384;  // alignment of the buffer; 0 for none
  bool use_udp = false;  // datagrams instead of a stream
  bool socket_debug = false;  // -d: the socket debug option
  std::uint16_t port = 5001;  // port to send to or listen at
  bool move_data = false;  // -s: source (or sink) a pattern at all
  bool verbose = false;  // CPU and buffer address lines in the report
  bool nodelay = false;  // TCP_NODELAY on the transmitter
  bool full_blocks = false;  // TCP reads wait for a whole buflen block
  std::int32_t sockbufsize = 0;  // socket buffer size to request; 0 for none
  char rate_format = 'K';  // unit letter of every rate
  bool touch_data = false;  // the receiver reads every byte it receives
  // Two facts of a side, kept apart so that one may change without the
  // other: -t connects to host and sends, -r listens at port and receives.
  bool connects = false;  // connects to host; otherwise listens at port
  bool sends = false;     // sends the data; otherwise receives it
  const char* host = nullptr;  // the transmitter's host, as typed

  // The long options.
  bool nbuf_given = false;  // -n was given: with --time it still limits
  double run_seconds = 0;  // --time: the transmitter's data phase; 0 for none
  double interval_seconds = 0;  // --interval: a line each; 0 for none
  // --omit: seconds of data at the start, from the sender's start or the
  // receiver's first data, that no figure counts; 0 for none.
  double omit_seconds = 0;
  bool json = false;  // --json: one JSON document on standard output
  std::uint64_t rate_bits = 0;  // --rate: UDP pacing in bits/s; 0 for none
  bool gso = false;  // --gso: UDP segmentation offload on the transmitter
  bool gro = false;  // --gro: UDP receive offload on the receiver
  // --connect-timeout: the transmitter's bound on its connect; 0 for none
  double connect_timeout_seconds = 0;
  bool seq = false;  // --seq: numbered UDP datagrams, both sides
  bool detail = false;  // --detail: the path's figures in the text output
  bool zerocopy = false;      // --zerocopy: TCP sends from a memory file
  bool skip_rx_copy = false;  // --skip-rx-copy: the kernel drops what comes
  // --exchange: the receiver sends its figures back to the transmitter
  bool exchange = false;
  // --serve: the receiver runs test after test; serve_tests ends it after
  // that many (--serve=N), 0 for no end but an interrupt.
  bool serve = false;
  std::int32_t serve_tests = 0;
  // --idle: a test that moves nothing this long ends; 0 for no bound. 10 s
  // under --serve unless given. On a TCP transmitter without --time: a
  // test whose receiver took less than a buffer in this long.
  double idle_seconds = 0;
  std::int32_t clients = 1;  // --clients: TCP tests at once under --serve
  // --max-time: under --serve, a test still running this long ends and
  // fails; 0 for no bound. 60 s under --serve unless given.
  double max_time_seconds = 0;
  // --reverse: the side that connects receives and the one that listens
  // sends; sends says which this side is.
  bool reverse = false;
  // --parallel: the streams of the test, each on a thread of its own; 0
  // when not given, for the one stream of the usual run.
  std::int32_t streams = 0;
  // --logfile: every line of standard output and standard error goes,
  // in order, to the end of this file instead; null for none.
  const char* logfile = nullptr;
  // --timestamps: the strftime format of the local time before each
  // interval and report line; null for none.
  const char* timestamp_format = nullptr;
  const char* title = nullptr;  // --title: before every line; null for none
  bool si = false;  // --si: k, m, g rates in 10^3, 10^6, 10^9 bits
  // --svg: the file of the run's picture; under --serve each test's has
  // its number before the extension. Null for none.
  const char* svg_file = nullptr;
  // --bind: the one address the listening side listens at, or the
  // connecting side's source address, as typed; null for any.
  const char* bind_host = nullptr;
  // --cport: the connecting side's source port for its data; under
  // --parallel stream k takes the k-1th past it. 0 for the system's.
  std::uint16_t cport = 0;
  // --ipv4 or --ipv6: the one family (4 or 6, as net::family_ipv4 and
  // family_ipv6) for names and listeners; 0 for both.
  int family = 0;
  // --congestion: the TCP congestion control this side asks for, by the
  // system's name; null for the system's default.
  const char* congestion = nullptr;
  std::int32_t mss = 0;  // --mss: TCP_MAXSEG this side sets; 0 for none
  // --tos or --dscp: the byte this side's packets carry in IPv4's TOS or
  // IPv6's traffic class (a DSCP is the byte's upper six bits); -1 for
  // the system's.
  int tos = -1;
  // --key: the file of the key a control test proves on both sides; null
  // for none.
  const char* key_file = nullptr;
  // --allow: the prefixes a listening side takes connections and datagrams
  // from; empty for anyone.
  AllowList allow;
  // --control: the transmitter sends the whole test in a request on a
  // connection of its own and gets both sides' figures back on it; a
  // serving receiver takes such requests beside plain transmitters.
  bool control = false;
  // --bidir (with --control): the test's data goes both ways at once.
  bool bidir = false;
  // A --control server's limits on a request: its streams in all, and the
  // rate of the UDP data it sends.
  std::int32_t max_streams = 16;
  std::uint64_t max_rate_bits = 1000000000;
  // --rr: a request/response test; the transmitter sends requests of
  // buflen bytes and the receiver answers each with response_length bytes
  // (0 when not given: buflen's). burst requests are in flight at once, and
  // rr_timeout_seconds bounds a transaction.
  bool rr = false;
  std::int32_t response_length = 0;
  std::int32_t burst = 1;
  double rr_timeout_seconds = 1;
  // --load: under --control, N bulk streams beside the round trips after
  // the first quarter of --time, the requests' way or (load_reverse) back.
  std::int32_t load = 0;
  bool load_reverse = false;
};

constexpr std::int32_t most_streams = 128;
// --burst: the requests in flight on one stream; each has its slot in the
// transmitter's ring of outstanding numbers.
constexpr std::int32_t most_burst = 64;
// --response: a response is at most this long, one allocation per side.
constexpr std::int32_t most_response_length = 64 * 1024 * 1024;

extern RunSettings settings;

// Takes the side -t (transmit) or -r (receive) names: both facts at once.
void set_side(RunSettings* s, int side);

// Once the side is known: with --reverse it sends when it listens.
void set_direction(RunSettings* s, bool reverse);

// "-t" or "-r", for every message that names the side: the side as typed,
// the one that connects or the one that listens.
const char* role_tag();
