#include "transfer/transfer.h"

#include <cstdint>
#include <cstring>

#include "measure/record.h"
#include "measure/timer.h"
#include "report/messages.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/control_record.h"
#include "setup/hello.h"
#include "transfer/buffer_count.h"
#include "transfer/counted_io.h"
#include "transfer/exchange.h"
#include "transfer/pacing.h"
#include "transfer/pattern.h"
#include "transfer/phase_clock.h"
#include "transfer/seq_header.h"
#include "transfer/udp_flow.h"
#include "transfer/udp_offload.h"
#include "transfer/zerocopy.h"

constexpr std::int64_t closing_pause_us = 1000000;
// The receiver closes right after its own closing pause, once it has read
// all that is still on the way, which a large send buffer on a slow path
// can take minutes to deliver. So the wait for its end fails only after
// this long with no byte acknowledged; where the system cannot say what is
// (Windows), after a fixed bound of several such waits.
constexpr std::int64_t receiver_stall_us = 10000000;
constexpr int unknown_progress_waits = 6;

// The phase fails when any of its socket calls failed, a marker's too; the
// last failure is the one reported. A call cut short by an interrupt is no
// failure: the phase ends there, as if it had ended by itself, and nor is a
// reset that came after it. One that failed for its own reason while an
// interrupt came (a UDP shortage) is.
struct PhaseOutcome {
  bool failed = false;
  bool interrupted = false;
  bool idle = false;  // --idle: nothing came for that long
  // A receiver without --reverse got only the hello of a connector with it.
  bool reverse_asked = false;
  // A receiver without --control (a server's plain test, or a one-shot
  // receiver) got a control request, and answered it with its refusal.
  bool control_asked = false;
  // A receiver without --rr got the hello of a transmitter with it.
  bool rr_asked = false;
  bool over_time = false;  // --max-time: the test ran that long
  net::NetError error;
  // --control: the control connection's word, read between buffers;
  // null outside a control test.
  const std::atomic<int>* peer_said = nullptr;
};

// --control: the peer stopped the test (an interrupt there, or it left).
static bool peer_stopped(const PhaseOutcome& outcome) {
  return outcome.peer_said != nullptr &&
         outcome.peer_said->load() == peer_said_stop;
}

// --idle, read only when a receive wakes with nothing: the bytes moved at
// the wake-up that began the quiet, and when that was.
struct IdleWatch {
  bool quiet = false;
  double bytes_then = 0;
  std::int64_t quiet_since_us = 0;
};

// What the loops of one data phase share: the buffer, where the UDP
// transmitter sends, the record they add to, the phase's clock, how the
// phase has ended so far and the UDP receiver's flow.
struct Phase {
  char* buffer;
  net::File pattern_file;  // --zerocopy: TCP sends come from it; or no_file
  const net::Endpoint* receiver;
  TestRecord* record;
  PhaseClock clock;
  PhaseOutcome outcome;
  IdleWatch idle;
  const net::Endpoint* previous_sender;  // the UDP receiver's; null: none
  Flow flow;
  bool end_marker_seen = false;
  // --max-time on a serving receiver: when the test must end (0: no
  // bound yet), and the reads since the clock was last read.
  std::int64_t ends_at_us = 0;
  std::uint32_t reads_unlooked = 0;
};

static std::int64_t max_time_microseconds() {
  return settings.serve
             ? static_cast<std::int64_t>(settings.max_time_seconds * 1e6 + 0.5)
             : 0;
}

// The test's bound begins: at the accept (TCP) or the start marker (UDP);
// a server that sends (--reverse), at its first send.
static void start_max_time(Phase* phase) {
  const std::int64_t bound_us = max_time_microseconds();
  if (bound_us != 0) {
    phase->ends_at_us = net::monotonic_microseconds() + bound_us;
  }
}

// A sender that keeps the reads busy never lets them wake, so the clock is
// read every this many reads as well as at each wake-up: bounded work per
// read, and a bound met within a few buffers.
constexpr std::uint32_t reads_between_looks = 64;

// After a read, or at a wake-up (woke): true once --max-time has passed,
// which then ends the phase.
static bool past_max_time(Phase* phase, bool woke) {
  if (phase->ends_at_us == 0) {
    return false;
  }
  if (!woke && ++phase->reads_unlooked < reads_between_looks) {
    return false;
  }
  phase->reads_unlooked = 0;
  if (net::monotonic_microseconds() < phase->ends_at_us) {
    return false;
  }
  phase->outcome.over_time = true;
  phase->record->ended_after_seconds = settings.max_time_seconds;
  return true;
}

static std::int64_t idle_microseconds(const TestPlan& plan) {
  return static_cast<std::int64_t>(plan.idle_seconds * 1e6 + 0.5);
}

// At a receive that woke with nothing: true once no byte came for --idle.
// The clock is read here only, never per buffer; the wake-ups come a tenth
// of the bound apart, so the end comes within a tenth more than it.
static bool idle_too_long(Phase* phase) {
  const TestPlan& plan = *phase->record->plan;
  const std::int64_t bound_us = idle_microseconds(plan);
  if (bound_us == 0) {
    return false;
  }
  IdleWatch& idle = phase->idle;
  const double bytes = phase->record->totals.bytes_moved;
  const std::int64_t now = net::monotonic_microseconds();
  if (!idle.quiet || bytes != idle.bytes_then) {
    idle.quiet = true;
    idle.bytes_then = bytes;
    idle.quiet_since_us = now;
    return false;
  }
  if (now - idle.quiet_since_us < bound_us) {
    return false;
  }
  phase->record->ended_after_seconds = plan.idle_seconds;
  return true;
}

// --idle on a TCP transmitter, at a send that woke having sent sent_now
// bytes of the buffer in hand: true once its receiver took less than a
// buffer in --idle. What it took is what left the send queue (Linux); where
// the system cannot say (Windows), what the sends took.
static bool receiver_stalled(net::Socket s, std::int32_t sent_now,
                             Phase* phase) {
  const TestPlan& plan = *phase->record->plan;
  IdleWatch& idle = phase->idle;
  double taken = phase->record->totals.bytes_moved + sent_now;
  std::int64_t queued = 0;
  net::NetError ignored;
  if (net::unacknowledged_bytes(s, &queued, &ignored)) {
    taken -= static_cast<double>(queued);
  }
  const std::int64_t now = net::monotonic_microseconds();
  if (!idle.quiet || taken - idle.bytes_then >= plan.buflen) {
    idle.quiet = true;
    idle.bytes_then = taken;
    idle.quiet_since_us = now;
    return false;
  }
  if (now - idle.quiet_since_us < idle_microseconds(plan)) {
    return false;
  }
  phase->record->ended_after_seconds = plan.idle_seconds;
  return true;
}

// The rest of a buffer of which a send that woke sent *sent bytes, sent
// through the sends' wake-ups until all is out: false when it ended short,
// for the receiver's stall (outcome.idle), an interrupt or a failure, whose
// error is then in *error with n.
static bool finish_buffer(net::Socket s, Phase* phase, std::int32_t* sent,
                          std::int32_t* n, net::NetError* error) {
  const TestPlan& plan = *phase->record->plan;
  const std::int32_t buflen = plan.buflen;
  while (*sent < buflen) {
    if (*n < 0 && !net::receive_timed_out(*error)) {
      return false;
    }
    if (net::interrupt_requested()) {
      phase->outcome.interrupted = true;
      return false;
    }
    if (receiver_stalled(s, *sent, phase)) {
      phase->outcome.idle = true;
      return false;
    }
    *n = counted_write(phase->record, s, phase->buffer + *sent,
                       buflen - *sent, error);
    if (*n > 0) {
      *sent += *n;
    }
  }
  return true;
}

static void note_failure(std::int32_t n, const net::NetError& error,
                         PhaseOutcome* outcome) {
  if (net::interrupt_requested() || peer_stopped(*outcome)) {
    outcome->interrupted = true;
  }
  // A reset after this side's interrupt is the other side's answer to it:
  // the streams woken here close, and the peer ends the rest with resets.
  // Under --control, a stop from the peer ends its streams, and any
  // failure of theirs that follows is its answer too.
  const bool answer_to_interrupt =
      outcome->interrupted &&
      (error.code == net::code_connection_reset || peer_stopped(*outcome));
  if (n < 0 && error.code != net::code_interrupted && !answer_to_interrupt) {
    outcome->failed = true;
    outcome->error = error;
  }
}

// Before each buffer: false when the phase must end here, for an interrupt
// or because its time is up. The clock is read only with --time or
// --interval.
static bool go_on(bool watched, Phase* phase) {
  if (net::interrupt_requested() || peer_stopped(phase->outcome)) {
    phase->outcome.interrupted = true;
    return false;
  }
  return !watched || phase_clock_tick(&phase->clock, phase->record);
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

// A marker is the pattern's first bytes, which the buffer's start holds;
// with --seq it holds a header, and the marker comes from here.
static const char numbered_run_marker[marker_length + 1] = " !\"#";

static void send_marker(Phase* phase, net::Socket s, PhaseOutcome* outcome) {
  const TestPlan& plan = *phase->record->plan;
  const char* marker = plan.seq ? numbered_run_marker : phase->buffer;
  net::NetError error;
  std::int32_t n = send_to_receiver(phase->record, s, *phase->receiver, marker,
                                    marker_length, &error);
  note_failure(n, error, outcome);
}

// --seq: the count of data datagrams numbered, before the end marker.
static void send_tallies(Phase* phase, net::Socket s, std::uint64_t numbered) {
  char tally[seq_header_length];
  SeqHeader header;
  header.sequence = numbered;
  header.send_us = net::monotonic_microseconds();
  header.tally = true;
  write_seq_header(tally, header);
  for (int i = 0; i < seq_tally_copies; ++i) {
    net::NetError error;
    std::int32_t n = send_to_receiver(phase->record, s, *phase->receiver,
                                      tally, seq_header_length, &error);
    note_failure(n, error, &phase->outcome);
  }
}

// With --time no write waits past the deadline: the send timeout follows
// the time left, set again once it reaches a hundredth of a second past
// the deadline, so a run of S seconds sets it at most 100 S times.
constexpr std::int64_t send_timeout_slack_us = 10000;

static void bound_write(net::Socket s, const PhaseClock& clock,
                        std::int64_t* timeout_us) {
  const std::int64_t left = phase_time_left_us(clock);
  if (*timeout_us != 0 && *timeout_us - left <= send_timeout_slack_us) {
    return;
  }
  *timeout_us = left > 0 ? left : 1;  // 0 would be no timeout
  net::NetError ignored;
  net::set_send_timeout(s, *timeout_us, &ignored);
}

static void transmit_stream(net::Socket s, Phase* phase) {
  const TestPlan& plan = *phase->record->plan;
  RunTotals& totals = phase->record->totals;
  const char* buffer = phase->buffer;
  const std::int32_t buflen = plan.buflen;
  const bool watched = phase_clock_watched(plan);
  const bool timed = plan.run_seconds > 0;
  std::int64_t send_timeout_us = 0;  // none set yet
  // --idle without --time: the sends wake a tenth of it apart to see
  // whether the receiver still takes the stream. A --zerocopy send cannot
  // be resumed in mid-buffer, so it is left to the system's bounds.
  const bool stall_watched =
      plan.idle_seconds > 0 && !timed && phase->pattern_file == net::no_file;
  if (stall_watched) {
    net::NetError ignored;
    std::int64_t wake_us = idle_microseconds(plan) / 10;
    net::set_send_timeout(s, wake_us > 0 ? wake_us : 1, &ignored);
  }
  net::NetError error;
  start_max_time(phase);
  for (BufferCount count = buffer_count(plan); take_buffer(&count) &&
                                               go_on(watched, phase) &&
                                               !past_max_time(phase, false);) {
    if (timed) {
      bound_write(s, phase->clock, &send_timeout_us);
    }
    std::int32_t n =
        phase->pattern_file != net::no_file
            ? counted_file_write(phase->record, s, phase->pattern_file, buflen,
                                 &error)
            : counted_write(phase->record, s, buffer, buflen, &error);
    if (n != buflen && stall_watched &&
        (n > 0 || net::receive_timed_out(error))) {
      std::int32_t sent = n > 0 ? n : 0;
      if (finish_buffer(s, phase, &sent, &n, &error)) {
        totals.bytes_moved += buflen;
        continue;
      }
      if (phase->outcome.idle || phase->outcome.interrupted) {
        totals.bytes_moved += sent;  // those bytes left
        return;
      }
    }
    if (n != buflen) {
      // An interrupt or the deadline cut it short: those bytes left, and
      // the receiver counts them.
      if (n > 0 && (timed || net::interrupt_requested())) {
        totals.bytes_moved += n;
      }
      // With --time the clock says whether the deadline ended it; a
      // failure still comes out at the next write.
      if (timed && (n > 0 || net::receive_timed_out(error))) {
        continue;
      }
      note_failure(n, error, &phase->outcome);
      return;
    }
    totals.bytes_moved += buflen;
  }
}

// With --gso a send carries up to per_send datagrams, the last one of the
// run fewer, so exactly nbuf go out; with --rate each send waits its turn.
static void transmit_datagrams(net::Socket s, Phase* phase) {
  const TestPlan& plan = *phase->record->plan;
  TestRecord* record = phase->record;
  char* buffer = phase->buffer;
  const std::int32_t buflen = plan.buflen;
  const std::int32_t per_send = plan.gso ? gso_datagrams_per_send(buflen) : 1;
  if (per_send > 1) {
    fill_datagram_batch(buffer, buflen, per_send);
  }
  const bool watched = phase_clock_watched(plan);
  const bool numbered = plan.seq;
  // The numbers and the pacer's bytes run on from the start, through the
  // end of --omit, where the record's counts start again.
  std::uint64_t next_number = 0;
  double paced_bytes = 0;
  net::NetError error;
  send_marker(phase, s, &phase->outcome);
  const Pacer pacer = start_pacing(plan, s);
  BufferCount count = buffer_count(plan);
  start_max_time(phase);
  for (std::uint32_t datagrams;
       (datagrams = take_buffers(&count, per_send)) != 0 &&
       go_on(watched, phase) && !past_max_time(phase, false);) {
    const std::int32_t length = static_cast<std::int32_t>(datagrams) * buflen;
    if (!pace_send(pacer, paced_bytes + length,
                   phase_deadline_at_us(phase->clock))) {
      break;  // its turn comes after the deadline
    }
    if (!go_on(false, phase)) {
      break;  // interrupted in the pause
    }
    if (numbered) {
      // Stamped after the pacer's wait, so the send time is the send's.
      write_batch_headers(buffer, buflen, static_cast<std::int32_t>(datagrams),
                          next_number, net::monotonic_microseconds());
    }
    std::int32_t n =
        send_to_receiver(record, s, *phase->receiver, buffer, length, &error);
    if (n != length) {
      note_failure(n, error, &phase->outcome);
      break;
    }
    record->totals.bytes_moved += length;
    record->totals.datagrams_sent += datagrams;
    paced_bytes += length;
    next_number += datagrams;
  }
  if (numbered) {
    send_tallies(phase, s, next_number);
  }
  send_marker(phase, s, &phase->outcome);
}

// With --interval a receiver waiting for data wakes a tenth of an interval
// at a time to print its lines; without it, it never wakes.
// With --idle, or --max-time under --serve, it wakes a tenth of that at the
// most.
static std::int64_t receive_wake_microseconds(const TestPlan& plan) {
  std::int64_t wake_us = phase_wake_microseconds(plan);
  for (const std::int64_t bound_us :
       { idle_microseconds(plan), max_time_microseconds() }) {
    std::int64_t bound_wake_us = bound_us / 10;
    if (bound_wake_us == 0 && bound_us != 0) {
      bound_wake_us = 1;
    }
    if (bound_wake_us != 0 && (wake_us == 0 || bound_wake_us < wake_us)) {
      wake_us = bound_wake_us;
    }
  }
  return wake_us;
}

// A receiver waiting for data wakes every wake_us to look at the clock and
// the interrupt; with 0 it never wakes.
static void arm_wake_up_for(net::Socket s, std::int64_t wake_us) {
  net::NetError ignored;
  if (wake_us != 0 && s != net::no_socket) {
    net::set_receive_timeout(s, wake_us, &ignored);
  }
}

// --seq: the datagram of n bytes just read, counted; false for a tally.
// With --gro it lies in the buffer after the train's datagrams before it,
// and the whole train arrived at its read: the clock is read once a train.
static bool take_numbered(const TestPlan& plan, SeqCount* count,
                          const char* buffer, std::int32_t n,
                          const Train& train, std::int64_t* arrival_us) {
  const std::int32_t offset = plan.gro ? train.taken - n : 0;
  if (offset == 0) {
    *arrival_us = net::monotonic_microseconds();
  }
  return take_seq_datagram(count, buffer + offset, n, *arrival_us);
}

static void arm_wake_up(const TestPlan& plan, net::Socket s) {
  arm_wake_up_for(s, receive_wake_microseconds(plan));
}

// Under --parallel a UDP receiver wakes at least this often: an interrupt
// reaches one thread only, and nothing else would end the others' reads.
constexpr std::int64_t stream_wake_us = 100000;

static void receive_datagrams(const RunSockets& sockets, Phase* phase) {
  const TestPlan& plan = *phase->record->plan;
  TestRecord* record = phase->record;
  char* buffer = phase->buffer;
  const std::int32_t buflen = plan.buflen;
  const bool watched = phase_clock_watched(plan);
  std::int64_t wake_us = receive_wake_microseconds(plan);
  if ((plan.one_of_several || sockets.peer_said != nullptr) &&
      (wake_us == 0 || wake_us > stream_wake_us)) {
    wake_us = stream_wake_us;
  }
  arm_wake_up_for(sockets.data, wake_us);
  arm_wake_up_for(sockets.ipv6_datagram, wake_us);
  net::NetError error;
  Flow& flow = phase->flow;
  flow.shunned = phase->previous_sender;
  flow.expected = sockets.expected_known ? &sockets.expected_sender : nullptr;
  Train train;  // --gro: what is left of the last coalesced read
  const bool numbered = plan.seq;
  std::int64_t arrival_us = 0;
  bool marker_seen = false;
  if (sockets.start_known) {
    // The start marker the test before read founds this flow.
    flow.known = true;
    flow.sender = sockets.start_sender;
    flow.socket = sockets.start_socket;
    flow.last_us = net::monotonic_microseconds();
    record->peer_known = true;
    record->peer = sockets.start_sender;
    marker_seen = true;
    timer_start(record);
    phase_clock_start(&phase->clock, record);
    start_max_time(phase);
  }
  // Interval lines count from the start marker, where the measurement
  // opens; before it there is nothing to report.
  while (go_on(watched && marker_seen, phase)) {
    std::int32_t n = plan.gro
                         ? read_flow_segment(record, sockets, buffer, buflen,
                                             &train, &flow, wake_us, &error)
                         : read_flow_datagram(record, sockets, buffer, buflen,
                                              &flow, wake_us, &error);
    if (n == flow_read_timed_out) {
      // Under --control, the sender's word that it sent all, once what
      // came before it is read, ends the flow as its end marker would.
      if (sockets.peer_said != nullptr &&
          sockets.peer_said->load() == peer_said_sent) {
        phase->end_marker_seen = marker_seen;
        return;
      }
      if (flow.known && idle_too_long(phase)) {
        phase->outcome.idle = true;
        return;
      }
      if (past_max_time(phase, true)) {
        return;
      }
      continue;
    }
    if (n == flow_read_displaced) {
      // Ended as an idle test, for the time its sender was silent.
      phase->outcome.idle = true;
      const std::int64_t silent_us = net::monotonic_microseconds() - flow.last_us;
      record->ended_after_seconds =
          static_cast<double>(silent_us / 100000) / 10;  // tenths, for its line
      record->next_start_known = true;
      record->next_start_sender = flow.successor;
      record->next_start_socket = flow.successor_socket;
      return;
    }
    if (n < 0) {
      note_failure(n, error, &phase->outcome);
      return;
    }
    if (past_max_time(phase, false)) {
      return;
    }
    // No transmitter sends a hello: a connector with --reverse does, and
    // before the start marker it is all that came.
    if (!plan.reverse && is_hello(buffer, n)) {
      if (!marker_seen) {
        phase->outcome.reverse_asked = true;
        return;
      }
      continue;
    }
    RoundTripHello rr_hello;
    if (!marker_seen && read_rr_hello(buffer, n, false, &rr_hello)) {
      phase->outcome.rr_asked = true;
      return;
    }
    if (n > marker_length) {
      if (numbered && !take_numbered(plan, &record->totals.seq, buffer, n,
                                     train, &arrival_us)) {
        continue;  // a tally: no data
      }
      // A --seq tally, which no pattern datagram can be, is no data either.
      if (!numbered && is_seq_tally(buffer, n)) {
        ++record->totals.tallies_dropped;
        continue;
      }
      // A late cookie reply of the --reverse handshake.
      if (plan.reverse && !marker_seen && is_cookie_reply(buffer, n)) {
        continue;
      }
      record->totals.bytes_moved += n;
      continue;
    }
    if (marker_seen) {
      phase->end_marker_seen = true;
      return;
    }
    marker_seen = true;
    timer_start(record);  // the measurement opens at the start marker
    phase_clock_start(&phase->clock, record);
    start_max_time(phase);
    phase_clock_first_data(plan, &phase->clock);
  }
}

// A --control request to a serving receiver without --control: the one
// short refusal that says so, uncounted, as no data of the test.
static void refuse_control_request(net::Socket s) {
  unsigned char message[control_message_most];
  const std::int32_t length =
      encode_refusal(ControlReason::not_enabled, "", message);
  net::NetError ignored;
  net::send_bytes(s, reinterpret_cast<const char*>(message), length, &ignored);
}

static void receive_stream(const RunSockets& sockets, Phase* phase) {
  const net::Socket s = sockets.data;
  const TestPlan& plan = *phase->record->plan;
  TestRecord* record = phase->record;
  char* buffer = phase->buffer;
  const std::int32_t buflen = plan.buflen;
  const bool whole_blocks = plan.full_blocks;
  const bool touch = plan.touch_data;
  const bool discard = plan.skip_rx_copy;
  const bool watched = phase_clock_watched(plan);
  const bool woken = watched || receive_wake_microseconds(plan) != 0;
  arm_wake_up(plan, s);
  start_max_time(phase);
  net::NetError error;
  // The stream's first bytes, to tell a connector's hello (--reverse) from
  // data; none are kept when the reads copy nothing.
  char head[hello_length];
  std::int32_t head_have = 0;
  // A --control server's first reads, which told this transmitter from a
  // request: the stream's first bytes, counted where they were read.
  if (sockets.head_length > 0) {
    head_have = sockets.head_length < hello_length ? sockets.head_length
                                                   : hello_length;
    std::memcpy(head, sockets.head, static_cast<std::size_t>(head_have));
    phase_clock_first_data(plan, &phase->clock);
    record->totals.bytes_moved += sockets.head_length;
  }
  while (go_on(watched, phase)) {
    std::int32_t n = discard ? counted_discard_read(record, s, buflen, &error)
                     : whole_blocks
                         ? counted_block_read(record, s, buffer, buflen, &error)
                         : counted_read(record, s, buffer, buflen, &error);
    if (n < 0 && woken && net::receive_timed_out(error)) {
      if (idle_too_long(phase)) {
        phase->outcome.idle = true;
        return;
      }
      if (past_max_time(phase, true)) {
        return;
      }
      continue;  // a wake-up, for the interval lines that are due
    }
    if (n <= 0) {
      if (n < 0 && whole_blocks && !net::interrupt_requested()) {
        block_read_error(error);
      }
      note_failure(n, error, &phase->outcome);
      phase->outcome.reverse_asked =
          n == 0 && !discard && record->totals.bytes_moved == hello_length &&
          head_have == hello_length &&
          std::memcmp(head, hello_bytes, hello_length) == 0;
      return;
    }
    if (!discard && head_have < hello_length) {
      const std::int32_t taken =
          n < hello_length - head_have ? n : hello_length - head_have;
      std::memcpy(head + head_have, buffer, static_cast<std::size_t>(taken));
      head_have += taken;
      if (!plan.connects && head_have == hello_length &&
          is_control_request_start(reinterpret_cast<unsigned char*>(head),
                                   hello_length)) {
        refuse_control_request(s);
        phase->outcome.control_asked = true;
        return;
      }
      // A transmitter with --rr waits for answers this side never gives.
      if (head_have == rr_tag_length &&
          std::memcmp(head, rr_hello_tag, rr_tag_length) == 0) {
        phase->outcome.rr_asked = true;
        return;
      }
    }
    if (touch) {
      touch_bytes(buffer, n);
    }
    if (record->totals.bytes_moved == 0) {
      phase_clock_first_data(plan, &phase->clock);
    }
    record->totals.bytes_moved += n;
    if (past_max_time(phase, false)) {
      return;
    }
  }
}

// The sending side's data phase: the pattern out, as a stream or as
// datagrams between a start and an end marker.
static void send_data(const RunSockets& sockets, Phase* phase) {
  const TestPlan& plan = *phase->record->plan;
  fill_pattern(phase->buffer, plan.buflen);
  if (plan.use_udp) {
    transmit_datagrams(sockets.data, phase);
  } else {
    transmit_stream(sockets.data, phase);
  }
}

// The receiving side's data phase: a stream to its end, or a flow from its
// start marker to its end marker.
static void receive_data(const RunSockets& sockets, Phase* phase) {
  const TestPlan& plan = *phase->record->plan;
  if (plan.use_udp) {
    receive_datagrams(sockets, phase);
  } else {
    receive_stream(sockets, phase);
  }
}

// The UDP transmitter's four markers after the interval, in case the first
// end marker was lost; nothing here can fail the run. They come 5 ms apart,
// as the --exchange copies do: a receiver whose buffer overflowed with the
// data's tail has read its way out by then, where markers sent back to
// back would be dropped with the tail, and the test with them.
constexpr std::int64_t extra_marker_spacing_us = 5000;

static void send_extra_end_markers(Phase* phase, net::Socket s) {
  const TestPlan& plan = *phase->record->plan;
  if (!plan.move_data) {
    // The buffer was never filled; send no stale heap bytes.
    fill_pattern(phase->buffer, marker_length);
  }
  PhaseOutcome ignored;
  for (int i = 0; i < 4; ++i) {
    net::pause_microseconds(extra_marker_spacing_us);
    send_marker(phase, s, &ignored);
  }
}

// Every write was taken by the local system, but only the receiver's end of
// the connection says the receiver took the stream: a connection it never
// accepted, or one it closed with data unread, is reset instead. Waited
// for after the interval, so no figure changes.
static bool await_receiver_close(net::Socket s, TestRecord* record,
                                 net::NetError* error) {
  const TestPlan& plan = *record->plan;
  std::int64_t unacknowledged = 0;
  net::NetError ignored;
  const bool known = net::unacknowledged_bytes(s, &unacknowledged, &ignored);
  for (int blind_waits = 1;; ++blind_waits) {
    int ready = net::wait_readable_for(&s, 1, receiver_stall_us, error);
    if (ready != net::wait_timed_out) {
      if (ready < 0) {
        return false;
      }
      break;
    }
    std::int64_t now_unacknowledged = 0;
    const bool moved =
        known ? net::unacknowledged_bytes(s, &now_unacknowledged, &ignored) &&
                    now_unacknowledged < unacknowledged
              : blind_waits < unknown_progress_waits;
    if (!moved) {
      *error = net::timed_out_error();
      return false;
    }
    unacknowledged = now_unacknowledged;
  }
  if (plan.exchange) {
    return read_figures_on_stream(s, receiver_stall_us, record, error);
  }
  char byte;
  return net::receive_bytes(s, &byte, 1, error) >= 0;
}

// --exchange, on the receiver whose phase ended by itself: over UDP the
// answer to the flow's end marker, over TCP the record after the end of
// the stream (without -s, before it; the receiver then reads to that end
// before it closes, as always).
static void answer_with_figures(const RunSockets& sockets,
                                const Phase& phase) {
  const TestPlan& plan = *phase.record->plan;
  if (plan.use_udp) {
    if (phase.end_marker_seen) {
      send_figures_datagram(*phase.record, phase.flow.socket,
                            phase.flow.sender);
    }
  } else {
    send_figures_on_stream(*phase.record, sockets.data,
                           receiver_stall_us);
  }
}

// --omit: the connection counts its retransmits since it opened; those
// of the omitted seconds are no figure of the test.
static void omit_retransmits(RunTotals* totals) {
  if (totals->path.retransmits != net::path_figure_absent &&
      totals->path.retransmits >= totals->retransmits_omitted) {
    totals->path.retransmits -= totals->retransmits_omitted;
  }
}

// The end-of-phase handshake, once the measured interval closed: the UDP
// transmitter's extra end markers and --exchange answer; the TCP
// transmitter's end of the stream and its wait for the receiver's close;
// the receiver's --exchange answer. Then how the test ended.
static TestOutcome end_phase(const RunSockets& sockets,
                             const RunEndpoints& endpoints, Phase* phase) {
  const TestPlan& plan = *phase->record->plan;
  TestRecord* record = phase->record;
  const PhaseOutcome& outcome = phase->outcome;
  if (plan.sends) {
    if (plan.use_udp) {
      send_extra_end_markers(phase, sockets.data);
      // A receiver without -s reads no marker, so it has none to answer;
      // nor does it answer a flow too small.
      if (plan.exchange && plan.move_data && !outcome.interrupted) {
        if (flow_large_enough(record->totals.bytes_moved)) {
          read_figures_datagram(sockets.data, endpoints.remote,
                                closing_pause_us, record);
        } else {
          record->receiver_answer = ReceiverAnswer::too_small;
        }
      }
    } else {
      // The end of the stream, right after the last byte, ends the
      // receiver's interval; it need not wait for this process to exit.
      net::NetError error;
      net::shut_sending(sockets.data, &error);
      // A receiver that stopped taking the stream (--idle) has no end to
      // wait for.
      const bool closed = outcome.interrupted || outcome.idle ||
                          await_receiver_close(sockets.data, record, &error);
      // Once the receiver has the stream, no segment is still to be sent
      // again: the count of retransmits is the run's whole.
      net::PathFigures closing;
      if (net::read_path_figures(sockets.data, &closing) &&
          closing.retransmits != net::path_figure_absent) {
        record->totals.path.retransmits = closing.retransmits;
        omit_retransmits(&record->totals);
      }
      if (!closed) {
        if (net::interrupt_requested()) {
          return { TestEnd::interrupted, Failure() };
        }
        return failed_with(failure_of("IO", error));
      }
    }
  }
  if (outcome.idle) {
    return { TestEnd::idle, Failure() };
  }
  if (outcome.over_time) {
    return { TestEnd::over_time, Failure() };
  }
  if (!plan.sends && plan.exchange && !outcome.interrupted) {
    answer_with_figures(sockets, *phase);
  }
  return { outcome.interrupted ? TestEnd::interrupted : TestEnd::complete,
           Failure() };
}

TestOutcome run_transfer(const RunSockets& sockets,
                         const TransferBuffer& buffer,
                         const PatternFile& pattern,
                         const RunEndpoints& endpoints, TestRecord* record) {
  const TestPlan& plan = *record->plan;
  // The measured interval holds the data phase and nothing else.
  // A UDP sender that listens (--reverse) sends where the hello came from.
  const net::Endpoint* receiver =
      plan.connects ? &endpoints.remote : &sockets.receiver;
  Phase phase = { buffer.start,
                  pattern.file,
                  receiver,
                  record,
                  PhaseClock(),
                  PhaseOutcome(),
                  IdleWatch(),
                  sockets.previous_known ? &sockets.previous_sender : nullptr,
                  Flow() };
  phase.outcome.peer_said = sockets.peer_said;
  const bool tcp_transmitter = plan.sends && !plan.use_udp;
  phase.clock.path_socket = tcp_transmitter ? sockets.data : net::no_socket;
  if (!sockets.timer_started) {
    timer_start(record);
  }
  phase_clock_start(&phase.clock, record);
  if (plan.move_data && plan.sends) {
    send_data(sockets, &phase);
  } else if (plan.move_data) {
    receive_data(sockets, &phase);
    record->strangers_dropped = phase.flow.strangers;
  }
  timer_stop(record);
  if (tcp_transmitter) {
    // The round trip and window as the data phase left them; a sample
    // taken after the receiver's close would time its closing pause.
    net::read_path_figures(sockets.data, &record->totals.path);
    omit_retransmits(&record->totals);
  }
  const PhaseOutcome& outcome = phase.outcome;
  record->cut_short = outcome.failed || outcome.interrupted;
  if (outcome.failed) {
    return failed_with(failure_of("IO", outcome.error));
  }
  if (outcome.control_asked) {
    return failed_with(failure_because(
        "control", "a --control request: give --control to this receiver"));
  }
  if (outcome.rr_asked) {
    return failed_with(failure_because(
        "rr", "the transmitter gave --rr: give --rr on both sides"));
  }
  if (outcome.reverse_asked) {
    return failed_with(failure_because(
        "reverse",
        "the other side asked for --reverse: give it on both sides"));
  }
  phase_clock_finish(&phase.clock, record);
  return end_phase(sockets, endpoints, &phase);
}

void close_transfer(const RunSockets& sockets) {
  net::pause_microseconds(closing_pause_us);
  net::NetError ignored;
  net::shut_receiving(sockets.data, &ignored);
}
