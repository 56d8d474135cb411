#include "transfer/transfer.h"

#include <cstdint>

#include "measure/timer.h"
#include "measure/totals.h"
#include "run/settings.h"
#include "setup/endpoints.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"
#include "transfer/counted_io.h"
#include "transfer/pattern.h"

// The phase fails when any of its socket calls failed, a marker's too; the
// last failure is the one reported.
struct PhaseOutcome {
  bool failed = false;
  net::NetError error;
};

static void note_failure(std::int32_t n, const net::NetError& error,
                         PhaseOutcome* outcome) {
  if (n < 0) {
    outcome->failed = true;
    outcome->error = error;
  }
}

static void send_marker(PhaseOutcome* outcome) {
  net::NetError error;
  std::int32_t n =
      counted_datagram_write(data_socket, transfer_buffer.start, marker_length,
                             remote_endpoint, &error);
  note_failure(n, error, outcome);
}

// nbuf is compared with 0 before each decrement, so a negative count runs
// until a write falls short or the 32-bit count wraps back to 0.
static bool take_one_buffer() {
  bool more = settings.nbuf != 0;
  settings.nbuf =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(settings.nbuf) - 1u);
  return more;
}

static void transmit_stream(PhaseOutcome* outcome) {
  const char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  net::NetError error;
  while (take_one_buffer()) {
    std::int32_t n = counted_write(data_socket, buffer, buflen, &error);
    if (n != buflen) {
      note_failure(n, error, outcome);
      return;
    }
    totals.bytes_moved += buflen;
  }
}

static void transmit_datagrams(PhaseOutcome* outcome) {
  const char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  net::NetError error;
  send_marker(outcome);
  while (take_one_buffer()) {
    std::int32_t n = counted_datagram_write(data_socket, buffer, buflen,
                                            remote_endpoint, &error);
    if (n != buflen) {
      note_failure(n, error, outcome);
      break;
    }
    totals.bytes_moved += buflen;
  }
  send_marker(outcome);
}

static void receive_datagrams(PhaseOutcome* outcome) {
  char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  net::NetError error;
  FlowSender flow;
  bool marker_seen = false;

  // The flow's first datagram may come over either family; from then on
  // only the socket it came to is read.
  net::Socket s = data_socket;
  for (bool first = true;; first = false) {
    std::int32_t n;
    if (first && ipv6_socket != net::no_socket) {
      const net::Socket sockets[2] = { data_socket, ipv6_socket };
      n = counted_first_datagram(sockets, 2, buffer, buflen, &flow, &s, &error);
    } else {
      n = counted_datagram_read(s, buffer, buflen, &flow, &error);
    }
    if (n <= 0) {
      note_failure(n, error, outcome);
      return;
    }
    if (n > marker_length) {
      totals.bytes_moved += n;
      continue;
    }
    if (marker_seen) {
      return;
    }
    marker_seen = true;
    timer_start();  // the measurement opens at the start marker
  }
}

static void receive_stream(PhaseOutcome* outcome) {
  char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  const bool whole_blocks = settings.full_blocks != 0;
  const bool touch = settings.touch_data != 0;
  net::NetError error;
  for (;;) {
    std::int32_t n =
        whole_blocks ? counted_block_read(data_socket, buffer, buflen, &error)
                     : counted_read(data_socket, buffer, buflen, &error);
    if (n <= 0) {
      note_failure(n, error, outcome);
      return;
    }
    if (touch) {
      touch_bytes(buffer, n);
    }
    totals.bytes_moved += n;
  }
}

bool run_transfer(net::NetError* error) {
  PhaseOutcome outcome;
  if (settings.role == transmit) {
    fill_pattern(transfer_buffer.start, settings.buflen);
    if (settings.use_udp) {
      transmit_datagrams(&outcome);
    } else {
      transmit_stream(&outcome);
    }
  } else if (settings.use_udp) {
    receive_datagrams(&outcome);
  } else {
    receive_stream(&outcome);
  }
  if (outcome.failed) {
    *error = outcome.error;
    return false;
  }
  return true;
}

void send_extra_end_markers() {
  if (!settings.move_data) {
    // The buffer was never filled; send no stale heap bytes.
    fill_pattern(transfer_buffer.start, marker_length);
  }
  PhaseOutcome ignored;  // the interval is closed; nothing here can fail it
  for (int i = 0; i < 4; ++i) {
    send_marker(&ignored);
  }
}
