#include "transfer/transfer.h"

#include <cstdint>

#include "measure/record.h"
#include "measure/timer.h"
#include "report/messages.h"
#include "settings/settings.h"
#include "transfer/counted_io.h"
#include "transfer/pacing.h"
#include "transfer/pattern.h"
#include "transfer/phase_clock.h"
#include "transfer/udp_flow.h"
#include "transfer/udp_offload.h"

constexpr std::int64_t closing_pause_us = 1000000;
// The receiver closes right after its own closing pause; this is ample for
// a path of any length.
constexpr std::int64_t receiver_close_wait_us = 10000000;

// The phase fails when any of its socket calls failed, a marker's too; the
// last failure is the one reported. A call cut short by an interrupt is no
// failure: the phase ends there, as if it had ended by itself.
struct PhaseOutcome {
  bool failed = false;
  bool interrupted = false;
  net::NetError error;
};

// What the loops of one data phase share: the buffer, where the UDP
// transmitter sends, the record they add to, the phase's clock, and how
// the phase has ended so far.
struct Phase {
  char* buffer;
  const net::Endpoint* receiver;
  TestRecord* record;
  PhaseClock clock;
  PhaseOutcome outcome;
};

static void note_failure(std::int32_t n, const net::NetError& error,
                         PhaseOutcome* outcome) {
  if (net::interrupt_requested()) {
    outcome->interrupted = true;
  } else if (n < 0) {
    outcome->failed = true;
    outcome->error = error;
  }
}

// Before each buffer: false when the phase must end here, for an interrupt
// or because its time is up. The clock is read only with --time or
// --interval.
static bool go_on(bool watched, Phase* phase) {
  if (net::interrupt_requested()) {
    phase->outcome.interrupted = true;
    return false;
  }
  return !watched || phase_clock_tick(&phase->clock, phase->record);
}

// The transmitter's count of buffers: nbuf, compared with 0 before each
// decrement, so a negative count runs until a write falls short or the
// 32-bit count wraps back to 0. With --time and no -n there is none.
struct BufferCount {
  bool limited;
  std::uint32_t left;
};

static BufferCount buffer_count() {
  return { !(settings.run_seconds > 0) || settings.nbuf_given,
           static_cast<std::uint32_t>(settings.nbuf) };
}

static bool take_buffer(BufferCount* count) {
  if (!count->limited) {
    return true;
  }
  if (count->left == 0) {
    return false;
  }
  --count->left;
  return true;
}

// Up to most buffers at once (a --gso send): how many, 0 when none are
// left.
static std::uint32_t take_buffers(BufferCount* count, std::int32_t most) {
  const std::uint32_t wanted = static_cast<std::uint32_t>(most);
  if (!count->limited) {
    return wanted;
  }
  const std::uint32_t taken = count->left < wanted ? count->left : wanted;
  count->left -= taken;
  return taken;
}

static void send_marker(Phase* phase, net::Socket s, PhaseOutcome* outcome) {
  net::NetError error;
  std::int32_t n = send_to_receiver(phase->record, s, *phase->receiver,
                                    phase->buffer, marker_length, &error);
  note_failure(n, error, outcome);
}

static void transmit_stream(net::Socket s, Phase* phase) {
  RunTotals& totals = phase->record->totals;
  const char* buffer = phase->buffer;
  const std::int32_t buflen = settings.buflen;
  const bool watched = phase_clock_watched();
  net::NetError error;
  for (BufferCount count = buffer_count();
       take_buffer(&count) && go_on(watched, phase);) {
    std::int32_t n = counted_write(phase->record, s, buffer, buflen, &error);
    if (n != buflen) {
      note_failure(n, error, &phase->outcome);
      return;
    }
    totals.bytes_moved += buflen;
  }
}

// With --gso a send carries up to per_send datagrams, the last one of the
// run fewer, so exactly nbuf go out; with --rate each send waits its turn.
static void transmit_datagrams(net::Socket s, Phase* phase) {
  TestRecord* record = phase->record;
  char* buffer = phase->buffer;
  const std::int32_t buflen = settings.buflen;
  const std::int32_t per_send =
      settings.gso ? gso_datagrams_per_send(buflen) : 1;
  if (per_send > 1) {
    fill_datagram_batch(buffer, buflen, per_send);
  }
  const bool watched = phase_clock_watched();
  net::NetError error;
  send_marker(phase, s, &phase->outcome);
  const Pacer pacer = start_pacing(s);
  BufferCount count = buffer_count();
  for (std::uint32_t datagrams;
       (datagrams = take_buffers(&count, per_send)) != 0 &&
       go_on(watched, phase);) {
    const std::int32_t length = static_cast<std::int32_t>(datagrams) * buflen;
    pace_send(pacer, record->totals.bytes_moved + length);
    if (!go_on(false, phase)) {
      break;  // interrupted in the pause
    }
    std::int32_t n =
        send_to_receiver(record, s, *phase->receiver, buffer, length, &error);
    if (n != length) {
      note_failure(n, error, &phase->outcome);
      break;
    }
    record->totals.bytes_moved += length;
  }
  send_marker(phase, s, &phase->outcome);
}

// A receiver waiting for data wakes every wake_us to look at the clock and
// the interrupt; with 0 it never wakes.
static void arm_wake_up_for(net::Socket s, std::int64_t wake_us) {
  net::NetError ignored;
  if (wake_us != 0 && s != net::no_socket) {
    net::set_receive_timeout(s, wake_us, &ignored);
  }
}

// With --interval a receiver waiting for data wakes a tenth of an interval
// at a time to print its lines; without it, it never wakes.
static void arm_wake_up(net::Socket s) {
  arm_wake_up_for(s, phase_wake_microseconds());
}

// Under --parallel a UDP receiver wakes at least this often: an interrupt
// reaches one thread only, and nothing else would end the others' reads.
constexpr std::int64_t stream_wake_us = 100000;

static void receive_datagrams(const RunSockets& sockets, Phase* phase) {
  TestRecord* record = phase->record;
  char* buffer = phase->buffer;
  const std::int32_t buflen = settings.buflen;
  const bool watched = phase_clock_watched();
  std::int64_t wake_us = phase_wake_microseconds();
  if (settings.streams != 0 && (wake_us == 0 || wake_us > stream_wake_us)) {
    wake_us = stream_wake_us;
  }
  arm_wake_up_for(sockets.data, wake_us);
  arm_wake_up_for(sockets.ipv6_datagram, wake_us);
  net::NetError error;
  Flow flow;
  Train train;  // --gro: what is left of the last coalesced read
  bool marker_seen = false;
  // Interval lines count from the start marker, where the measurement
  // opens; before it there is nothing to report.
  while (go_on(watched && marker_seen, phase)) {
    std::int32_t n = settings.gro
                         ? read_flow_segment(record, sockets, buffer, buflen,
                                             &train, &flow, wake_us, &error)
                         : read_flow_datagram(record, sockets, buffer, buflen,
                                              &flow, wake_us, &error);
    if (n == flow_read_timed_out) {
      continue;
    }
    if (n < 0) {
      note_failure(n, error, &phase->outcome);
      return;
    }
    if (n > marker_length) {
      record->totals.bytes_moved += n;
      continue;
    }
    if (marker_seen) {
      return;
    }
    marker_seen = true;
    timer_start(record);  // the measurement opens at the start marker
    phase_clock_start(&phase->clock, record);
  }
}

static void receive_stream(net::Socket s, Phase* phase) {
  TestRecord* record = phase->record;
  char* buffer = phase->buffer;
  const std::int32_t buflen = settings.buflen;
  const bool whole_blocks = settings.full_blocks;
  const bool touch = settings.touch_data;
  const bool watched = phase_clock_watched();
  arm_wake_up(s);
  net::NetError error;
  while (go_on(watched, phase)) {
    std::int32_t n = whole_blocks
                         ? counted_block_read(record, s, buffer, buflen, &error)
                         : counted_read(record, s, buffer, buflen, &error);
    if (n < 0 && watched && net::receive_timed_out(error)) {
      continue;  // a wake-up, for the interval lines that are due
    }
    if (n <= 0) {
      if (n < 0 && whole_blocks && !net::interrupt_requested()) {
        block_read_error(error);
      }
      note_failure(n, error, &phase->outcome);
      return;
    }
    if (touch) {
      touch_bytes(buffer, n);
    }
    record->totals.bytes_moved += n;
  }
}

static void move_data(const RunSockets& sockets, Phase* phase) {
  if (settings.sends) {
    fill_pattern(phase->buffer, settings.buflen);
    if (settings.use_udp) {
      transmit_datagrams(sockets.data, phase);
    } else {
      transmit_stream(sockets.data, phase);
    }
  } else if (settings.use_udp) {
    receive_datagrams(sockets, phase);
  } else {
    receive_stream(sockets.data, phase);
  }
}

// The UDP transmitter's four markers after the interval, in case the first
// end marker was lost; nothing here can fail the run.
static void send_extra_end_markers(Phase* phase, net::Socket s) {
  if (!settings.move_data) {
    // The buffer was never filled; send no stale heap bytes.
    fill_pattern(phase->buffer, marker_length);
  }
  PhaseOutcome ignored;
  for (int i = 0; i < 4; ++i) {
    send_marker(phase, s, &ignored);
  }
}

// Every write was taken by the local system, but only the receiver's end of
// the connection says the receiver took the stream: a connection it never
// accepted, or one it closed with data unread, is reset instead. Waited
// for after the interval, so no figure changes.
static bool await_receiver_close(net::Socket s, net::NetError* error) {
  int ready = net::wait_readable_for(&s, 1, receiver_close_wait_us, error);
  if (ready == net::wait_timed_out) {
    *error = net::timed_out_error();
    return false;
  }
  if (ready < 0) {
    return false;
  }
  char byte;
  return net::receive_bytes(s, &byte, 1, error) >= 0;
}

TransferEnd run_transfer(const RunSockets& sockets,
                         const TransferBuffer& buffer,
                         const RunEndpoints& endpoints, TestRecord* record,
                         Failure* failure) {
  const net::Socket watched[2] = { sockets.data, sockets.ipv6_datagram };
  net::watch_interrupts(watched,
                        sockets.ipv6_datagram == net::no_socket ? 1 : 2);
  // The measured interval holds the data phase and nothing else.
  // A UDP sender that listens (--reverse) sends where the hello came from.
  const net::Endpoint* receiver =
      settings.connects ? &endpoints.remote : &sockets.receiver;
  Phase phase = { buffer.start, receiver, record, PhaseClock(),
                  PhaseOutcome() };
  timer_start(record);
  phase_clock_start(&phase.clock, record);
  if (settings.move_data) {
    move_data(sockets, &phase);
  }
  timer_stop(record);
  const PhaseOutcome& outcome = phase.outcome;
  if (outcome.failed) {
    *failure = failure_of("IO", outcome.error);
    return TransferEnd::failed;
  }
  phase_clock_finish(&phase.clock, record);

  if (settings.sends) {
    if (settings.use_udp) {
      send_extra_end_markers(&phase, sockets.data);
    } else {
      // The end of the stream, right after the last byte, ends the
      // receiver's interval; it need not wait for this process to exit.
      net::NetError error;
      net::shut_sending(sockets.data, &error);
      if (!outcome.interrupted && !await_receiver_close(sockets.data, &error)) {
        if (net::interrupt_requested()) {
          return TransferEnd::interrupted;
        }
        *failure = failure_of("IO", error);
        return TransferEnd::failed;
      }
    }
  }
  return outcome.interrupted ? TransferEnd::interrupted : TransferEnd::complete;
}

void close_transfer(const RunSockets& sockets) {
  net::pause_microseconds(closing_pause_us);
  net::NetError ignored;
  net::shut_receiving(sockets.data, &ignored);
}
