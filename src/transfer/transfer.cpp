#include "transfer/transfer.h"

#include <cstdint>

#include "measure/timer.h"
#include "measure/totals.h"
#include "run/settings.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"
#include "transfer/counted_io.h"
#include "transfer/pattern.h"

static bool marker_seen = false;

static void send_marker() {
  counted_write(data_socket, transfer_buffer.start, marker_length);
}

// nbuf is compared with 0 before each decrement, so a negative count runs
// until a write falls short or the 32-bit count wraps back to 0.
static bool take_one_buffer() {
  bool more = settings.nbuf != 0;
  settings.nbuf = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(settings.nbuf) - 1u);
  return more;
}

static void transmit_pattern() {
  char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  fill_pattern(buffer, buflen);
  if (settings.use_udp) {
    send_marker();
  }
  while (take_one_buffer()) {
    if (counted_write(data_socket, buffer, buflen) != buflen) {
      break;
    }
    totals.bytes_moved += buflen;
  }
  if (settings.use_udp) {
    send_marker();
  }
}

static void receive_datagrams() {
  char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  for (;;) {
    std::int32_t n = counted_read(data_socket, buffer, buflen);
    if (n <= 0) {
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

static void receive_stream() {
  char* buffer = transfer_buffer.start;
  const std::int32_t buflen = settings.buflen;
  std::int32_t n;
  while ((n = counted_read(data_socket, buffer, buflen)) > 0) {
    totals.bytes_moved += n;
  }
}

void run_transfer() {
  if (settings.role == transmit) {
    transmit_pattern();
  } else if (settings.use_udp) {
    receive_datagrams();
  } else {
    receive_stream();
  }
}

void send_extra_end_markers() {
  if (!settings.sink_mode) {
    // The buffer was never filled; send no stale heap bytes.
    fill_pattern(transfer_buffer.start, marker_length);
  }
  for (int i = 0; i < 4; ++i) {
    send_marker();
  }
}
