// One test's own settings, made once from the command line's as the test
// begins and only read from then on: what set-up, transfer and report ask
// of a test. It holds what either side of a test needs, so that one value
// says the whole test. What belongs to the process (--json, --serve,
// --clients, --max-time, -f, -v and the output's own options) stays in
// settings.
#pragma once

#include <cstdint>

#include "settings/settings.h"

struct TestPlan {
  // The test's shape and length.
  bool use_udp = false;
  std::int32_t buflen = 8192;
  std::int32_t nbuf = 2048;
  bool nbuf_given = false;
  double run_seconds = 0;
  double omit_seconds = 0;
  double interval_seconds = 0;
  double idle_seconds = 0;
  bool detail = false;
  bool seq = false;
  bool exchange = false;
  // Direction: this side connects or listens, sends or receives, and
  // whether the test runs against the usual direction.
  bool connects = false;
  bool sends = false;
  bool reverse = false;
  // --parallel's stream count (0 when not given); the stream this plan is
  // of, from 1 (0 for the test as a whole and for the one stream of the
  // usual run); whether the test runs as --parallel's streams, even of one,
  // whose set-up waits for them all; and the stream's port past -p (each
  // UDP stream has its own).
  std::int32_t streams = 0;
  int stream = 0;
  bool one_of_several = false;
  std::uint16_t port_offset = 0;
  // The buffer and the data.
  std::int32_t align_offset = 0;
  std::int32_t align_modulus = 16384;
  bool move_data = false;
  bool touch_data = false;
  bool full_blocks = false;
  bool skip_rx_copy = false;
  bool zerocopy = false;
  std::int32_t sockbufsize = 0;
  std::uint64_t rate_bits = 0;
  bool gso = false;
  bool gro = false;
  // Addressing and socket knobs.
  std::uint16_t port = 5001;
  const char* host = nullptr;
  const char* bind_host = nullptr;
  std::uint16_t cport = 0;
  int family = 0;
  const char* congestion = nullptr;
  std::int32_t mss = 0;
  int tos = -1;
  bool socket_debug = false;
  bool nodelay = false;
  double connect_timeout_seconds = 0;
  // --control: the test runs under a request, whose figures of the other
  // side come back on the control connection (the record's receiver).
  bool controlled = false;
  // --rr: the request/response test, its response length (buflen's when
  // not given), requests in flight and bound on a transaction.
  bool rr = false;
  std::int32_t response_length = 0;
  std::int32_t burst = 1;
  double rr_timeout_seconds = 1;
  // --load under --control: the round trips' stream has load bulk
  // streams beside it; load_stream, this plan is of one of them. From
  // load_starts_ns (the nanosecond clock's) the bulk streams move and the
  // round trips count as loaded; 0 outside such a test.
  std::int32_t load = 0;
  bool load_stream = false;
  std::int64_t load_starts_ns = 0;
};

struct ControlRequest;

// A --control server's plan of one stream of the test request asks for:
// the stream of direction (0 the data the transmitter sends, 1 the data
// this side sends) numbered stream (0 for the one stream of a test
// without --parallel), whose UDP port is the place-th past -p. The
// request's options of the side this one is, and the server's own for
// what the request does not carry (addressing, marks, --idle).
TestPlan plan_from_request(const RunSettings& s, const ControlRequest& r,
                           int direction, int stream, int place);

// The plan of stream stream_index (0 for the one stream of the usual run,
// else from 1) of a test run with the settings s.
TestPlan plan_test(const RunSettings& s, int stream_index);
