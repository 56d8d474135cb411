#include "transfer/transfer.h"

#include <cstdint>

#include "measure/timer.h"
#include "measure/totals.h"
#include "report/messages.h"
#include "run/settings.h"
#include "setup/endpoints.h"
#include "setup/transfer_buffer.h"
#include "transfer/counted_io.h"
#include "transfer/pacing.h"
#include "transfer/pattern.h"
#include "transfer/udp_flow.h"
#include "transfer/udp_offload.h"

constexpr std::int64_t closing_pause_us = 1000000;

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

static void send_marker(net::Socket s, PhaseOutcome* outcome) {
  net::NetError error;
  std::int32_t n =
      send_to_receiver(s, transfer_buffer.start, marker_length, &error);
  note_failure(n, error, outcome);
}

// Up to nbuf buffers. nbuf is compared with 0 before each decrement, so a
// negative count runs until a write falls short or the 32-bit count wraps
// back to 0.
static void transmit_stream(net::Socket s, PhaseOutcome* outcome) {
  const char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  net::NetError error;
  for (std::uint32_t left = static_cast<std::uint32_t>(settings.nbuf);
       left != 0; --left) {
    std::int32_t n = counted_write(s, buffer, buflen, &error);
    if (n != buflen) {
      note_failure(n, error, outcome);
      return;
    }
    totals.bytes_moved += buflen;
  }
}

// With --gso a send carries up to per_send datagrams, the last one of the
// run fewer, so exactly nbuf go out; with --rate each send waits its turn.
static void transmit_datagrams(net::Socket s, PhaseOutcome* outcome) {
  char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  const std::int32_t per_send =
      settings.gso ? gso_datagrams_per_send(buflen) : 1;
  if (per_send > 1) {
    fill_datagram_batch(buffer, buflen, per_send);
  }
  net::NetError error;
  send_marker(s, outcome);
  const Pacer pacer = start_pacing(s);
  std::uint32_t datagrams = 0;
  for (std::uint32_t left = static_cast<std::uint32_t>(settings.nbuf);
       left != 0; left -= datagrams) {
    datagrams = next_batch(left, per_send);
    const std::int32_t length = static_cast<std::int32_t>(datagrams) * buflen;
    pace_send(pacer, totals.bytes_moved + length);
    std::int32_t n = send_to_receiver(s, buffer, length, &error);
    if (n != length) {
      note_failure(n, error, outcome);
      break;
    }
    totals.bytes_moved += length;
  }
  send_marker(s, outcome);
}

static void receive_datagrams(const RunSockets& sockets,
                              PhaseOutcome* outcome) {
  char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  net::NetError error;
  Flow flow;
  Train train;  // --gro: what is left of the last coalesced read
  bool marker_seen = false;
  for (;;) {
    std::int32_t n =
        settings.gro
            ? read_flow_segment(sockets, buffer, buflen, &train, &flow, &error)
            : read_flow_datagram(sockets, buffer, buflen, &flow, &error);
    if (n < 0) {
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

static void receive_stream(net::Socket s, PhaseOutcome* outcome) {
  char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  const bool whole_blocks = settings.full_blocks;
  const bool touch = settings.touch_data;
  net::NetError error;
  for (;;) {
    std::int32_t n = whole_blocks
                         ? counted_block_read(s, buffer, buflen, &error)
                         : counted_read(s, buffer, buflen, &error);
    if (n <= 0) {
      if (n < 0 && whole_blocks) {
        block_read_error(error);
      }
      note_failure(n, error, outcome);
      return;
    }
    if (touch) {
      touch_bytes(buffer, n);
    }
    totals.bytes_moved += n;
  }
}

static void move_data(const RunSockets& sockets, PhaseOutcome* outcome) {
  if (settings.role == transmit) {
    fill_pattern(transfer_buffer.start, settings.buflen);
    if (settings.use_udp) {
      transmit_datagrams(sockets.data, outcome);
    } else {
      transmit_stream(sockets.data, outcome);
    }
  } else if (settings.use_udp) {
    receive_datagrams(sockets, outcome);
  } else {
    receive_stream(sockets.data, outcome);
  }
}

// The UDP transmitter's four markers after the interval, in case the first
// end marker was lost; nothing here can fail the run.
static void send_extra_end_markers(net::Socket s) {
  if (!settings.move_data) {
    // The buffer was never filled; send no stale heap bytes.
    fill_pattern(transfer_buffer.start, marker_length);
  }
  PhaseOutcome ignored;
  for (int i = 0; i < 4; ++i) {
    send_marker(s, &ignored);
  }
}

bool run_transfer(const RunSockets& sockets, net::NetError* error) {
  // The measured interval holds the data phase and nothing else.
  timer_start();
  if (settings.move_data) {
    PhaseOutcome outcome;
    move_data(sockets, &outcome);
    if (outcome.failed) {
      *error = outcome.error;
      return false;
    }
  }
  timer_stop();

  if (settings.role == transmit) {
    if (settings.use_udp) {
      send_extra_end_markers(sockets.data);
    } else {
      // The end of the stream, right after the last byte, ends the
      // receiver's interval; it need not wait for this process to exit.
      net::NetError ignored;
      net::shut_sending(sockets.data, &ignored);
    }
  }
  return true;
}

void close_transfer(const RunSockets& sockets) {
  net::pause_microseconds(closing_pause_us);
  net::NetError ignored;
  net::shut_receiving(sockets.data, &ignored);
}
