#include "transfer/round_trips.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "measure/latency.h"
#include "measure/timer.h"
#include "platform/platform.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/hello.h"
#include "transfer/buffer_count.h"
#include "transfer/counted_io.h"
#include "transfer/phase_clock.h"
#include "transfer/seq_header.h"
#include "transfer/udp_flow.h"

static const char not_asked[] =
    "the transmitter did not give --rr: give --rr on both sides";
static const char other_lengths_here[] =
    "the transmitter's --rr has another -l or --response: give the same on "
    "both sides";
static const char other_lengths_there[] =
    "the receiver's --rr has another -l or --response: give the same on both "
    "sides";
static const char no_answer[] =
    "no answer to the --rr hello: give --rr on both sides";
static const char closed_unanswered[] =
    "the receiver closed the connection unanswered: give --rr, with the same "
    "-l and --response, on both sides";
static const char closed_mid_test[] =
    "the receiver closed the connection with requests unanswered";
static const char closed_mid_request[] =
    "the transmitter closed the connection within a request";
static const char stalled_text[] =
    "a transaction made no progress within --rr-timeout";
static const char gone[] =
    "no response for ten times --rr-timeout: the receiver is gone";
static const char no_header[] = "a request or response without its header";
static const char wrong_answer[] = "a response to no request in flight";

// The wait for a TCP transmitter's hello, as --reverse's.
constexpr std::int64_t stream_hello_wait_us = 5000000;
// The UDP hello goes again this often until the receiver answers, for
// --rr-timeout or this long, whichever is longer.
constexpr std::int64_t datagram_hello_spacing_us = 200000;
constexpr std::int64_t shortest_hello_bound_us = 1000000;
// Every wait wakes this often at least: under --parallel an interrupt
// reaches one thread only, and the others must see its flag.
constexpr std::int64_t longest_wake_us = 100000;
// A UDP transmitter whose every request goes unanswered this many times
// --rr-timeout in a row ends the test: the receiver has gone, and no
// other sign of it comes over UDP.
constexpr int silent_timeouts = 10;
// The UDP transmitter's end markers after its last transaction, as a bulk
// test's extra ones: a lost one costs nothing.
constexpr int end_marker_copies = 4;
constexpr std::int64_t end_marker_spacing_us = 5000;
static const char end_marker[marker_length + 1] = " !\"#";

static std::int64_t microseconds(double seconds) {
  return static_cast<std::int64_t>(seconds * 1e6 + 0.5);
}

// What the loops of one --rr test share.
struct Trips {
  TestRecord* record;
  PhaseClock clock;
  bool watched = false;  // --time or --interval: the clock ticks
  bool time_up = false;  // --time has passed: no new request goes
  std::int64_t rr_timeout_us = 0;
  std::int64_t wake_us = 0;  // each socket wait's bound
  // --idle on the receiver, between requests: the transactions at the
  // wake-up that began the quiet, and when that was.
  std::uint64_t quiet_transactions = 0;
  std::int64_t quiet_since_us = 0;
  // --max-time on a serving receiver: when the test must end (0: none).
  std::int64_t ends_at_us = 0;
  // The figures since the last interval line, which the clock takes.
  RoundTrips since_line;
  net::NetError error;
};

static void open_trips(TestRecord* record, Trips* t) {
  const TestPlan& plan = *record->plan;
  t->record = record;
  t->watched = phase_clock_watched(plan);
  t->rr_timeout_us = microseconds(plan.rr_timeout_seconds);
  std::int64_t wake = t->rr_timeout_us;
  const std::int64_t line_wake = phase_wake_microseconds(plan);
  if (line_wake != 0 && line_wake < wake) {
    wake = line_wake;
  }
  const std::int64_t idle_wake = microseconds(plan.idle_seconds) / 10;
  if (idle_wake > 0 && idle_wake < wake) {
    wake = idle_wake;
  }
  t->wake_us = wake < longest_wake_us ? wake : longest_wake_us;
  t->clock.round_trips_since_line = &t->since_line;
}

// The measured interval opens: at the hello (receiver) or once it is
// answered or sent (transmitter).
static void start_measuring(Trips* t) {
  timer_start(t->record);
  phase_clock_start(&t->clock, t->record);
  t->since_line = RoundTrips();
  if (settings.serve && settings.max_time_seconds > 0) {
    t->ends_at_us =
        net::monotonic_microseconds() + microseconds(settings.max_time_seconds);
  }
}

static void tick(Trips* t) {
  if (t->watched && !phase_clock_tick(&t->clock, t->record)) {
    t->time_up = true;
  }
}

// sent_ns: when its request went, which names its phase under --load.
static void count_answered(Trips* t, std::uint64_t latency_ns,
                           std::int64_t sent_ns) {
  RoundTrips& total = t->record->round_trips.edit();
  ++total.transactions;
  latency_add(&total.latency, latency_ns);
  const std::int64_t load_starts_ns = t->record->plan->load_starts_ns;
  if (load_starts_ns != 0) {
    RoundTrips& phase = sent_ns < load_starts_ns
                            ? t->record->round_trips_idle.edit()
                            : t->record->round_trips_loaded.edit();
    ++phase.transactions;
    latency_add(&phase.latency, latency_ns);
  }
  ++t->since_line.transactions;
  latency_add(&t->since_line.latency, latency_ns);
}

static void count_lost(Trips* t, std::int64_t sent_ns) {
  ++t->record->round_trips.edit().lost;
  ++t->since_line.lost;
  const std::int64_t load_starts_ns = t->record->plan->load_starts_ns;
  if (load_starts_ns != 0) {
    ++(sent_ns < load_starts_ns ? t->record->round_trips_idle.edit()
                                : t->record->round_trips_loaded.edit())
          .lost;
  }
}

// How a stream's whole read or write of a request, a response or the
// hello ended.
enum class Moved {
  done,
  closed,     // the peer ended the stream; *got says where
  stalled,    // no byte moved for --rr-timeout
  idle,       // --idle passed between requests (receiver)
  over_time,  // --max-time passed (serving receiver)
  interrupted,
  failed,  // t->error says why
};

static bool past_max_time(Trips* t, std::int64_t now_us) {
  if (t->ends_at_us == 0 || now_us < t->ends_at_us) {
    return false;
  }
  t->record->ended_after_seconds = settings.max_time_seconds;
  return true;
}

// On the receiver, at a wake-up between requests: true once none came for
// --idle.
static bool idle_too_long(Trips* t, std::int64_t now_us) {
  const TestPlan& plan = *t->record->plan;
  const std::int64_t bound_us = microseconds(plan.idle_seconds);
  if (bound_us == 0) {
    return false;
  }
  const std::uint64_t done = t->record->round_trips.view().transactions;
  if (t->quiet_since_us == 0 || done != t->quiet_transactions) {
    t->quiet_transactions = done;
    t->quiet_since_us = now_us;
    return false;
  }
  if (now_us - t->quiet_since_us < bound_us) {
    return false;
  }
  t->record->ended_after_seconds = plan.idle_seconds;
  return true;
}

// All length bytes of data through counted calls, each bounded by the
// socket's wake-up. A wake-up with nothing moved since the last byte, for
// --rr-timeout, is a stall. With between (the receiver's wait for its next
// request), a wait before the first byte is no stall: --idle and
// --max-time bound it instead.
static Moved move_all(Trips* t, net::Socket s, char* data, std::int32_t length,
                      bool sending, bool between, std::int32_t* got) {
  TestRecord* record = t->record;
  *got = 0;
  std::int64_t stall_since_us = 0;
  while (*got < length) {
    if (net::interrupt_requested()) {
      return Moved::interrupted;
    }
    const std::int32_t n =
        sending
            ? counted_write(record, s, data + *got, length - *got, &t->error)
            : counted_read(record, s, data + *got, length - *got, &t->error);
    if (n > 0) {
      *got += n;
      stall_since_us = 0;
      continue;
    }
    if (n == 0 && !sending) {
      return Moved::closed;
    }
    // A send that took nothing is no progress either, as its timeout's.
    if (n == 0 || net::receive_timed_out(t->error)) {
      const std::int64_t now = net::monotonic_microseconds();
      tick(t);
      if (past_max_time(t, now)) {
        return Moved::over_time;
      }
      if (between && *got == 0) {
        if (idle_too_long(t, now)) {
          return Moved::idle;
        }
        continue;
      }
      if (stall_since_us == 0) {
        stall_since_us = now - t->wake_us;
      } else if (now - stall_since_us >= t->rr_timeout_us) {
        return Moved::stalled;
      }
      continue;
    }
    if (net::interrupt_requested() || t->error.code == net::code_interrupted) {
      return Moved::interrupted;
    }
    // A peer that closes with requests unread resets the connection.
    return t->error.code == net::code_connection_reset ? Moved::closed
                                                       : Moved::failed;
  }
  return Moved::done;
}

// The outcome of a move that did not get done.
static TestOutcome outcome_of(Moved moved, const Trips& t,
                              const char* closed_why) {
  switch (moved) {
  case Moved::done:
    break;
  case Moved::closed:
    return failed_with(failure_because("rr", closed_why));
  case Moved::stalled:
    return failed_with(failure_because("rr", stalled_text));
  case Moved::idle:
    return { TestEnd::idle, Failure() };
  case Moved::over_time:
    return { TestEnd::over_time, Failure() };
  case Moved::interrupted:
    return { TestEnd::interrupted, Failure() };
  case Moved::failed:
    return failed_with(failure_of("IO", t.error));
  }
  return TestOutcome();
}

// A request in flight: its number and when it went, by the nanosecond
// clock; the header carries the microseconds of the same reading.
struct Outstanding {
  bool used = false;
  std::uint64_t number = 0;
  std::int64_t sent_ns = 0;
};

static std::int64_t wire_microseconds(std::int64_t ns) {
  return ns / 1000;
}

// The request's header, stamped now; where it went into slot.
static void stamp_request(char* request, std::uint64_t number,
                          Outstanding* slot) {
  slot->used = true;
  slot->number = number;
  slot->sent_ns = net::monotonic_nanoseconds();
  SeqHeader header;
  header.sequence = number;
  header.send_us = wire_microseconds(slot->sent_ns);
  write_seq_header(request, header);
}

static void set_stream_timeouts(net::Socket s, const Trips& t) {
  net::NetError ignored;
  net::set_option(s, net::Option::no_delay, 1, &ignored);
  net::set_receive_timeout(s, t.wake_us, &ignored);
  net::set_send_timeout(s, t.wake_us, &ignored);
}

// TCP, transmitter: the hello, then up to --burst requests in flight, each
// answered in order on the stream.
static TestOutcome transmit_stream(net::Socket s, char* request, char* response,
                                   Trips* t) {
  TestRecord* record = t->record;
  const TestPlan& plan = *record->plan;
  set_stream_timeouts(s, *t);
  std::int32_t got = 0;
  Moved moved = Moved::done;
  // Under --control the request said it all, and the token led the stream.
  if (!plan.controlled) {
    char hello[rr_hello_length];
    write_rr_hello(plan, false, hello);
    moved = move_all(t, s, hello, rr_hello_length, true, false, &got);
    if (moved != Moved::done) {
      return outcome_of(moved, *t, closed_unanswered);
    }
  }
  start_measuring(t);
  // The stream keeps the requests' order, so the ring is a queue.
  Outstanding ring[most_burst];
  int oldest = 0;
  int in_flight = 0;
  std::uint64_t next_number = 0;
  BufferCount count = buffer_count(plan);
  for (;;) {
    while (in_flight < plan.burst && !t->time_up &&
           !net::interrupt_requested() && take_buffer(&count)) {
      Outstanding* slot = &ring[(oldest + in_flight) % most_burst];
      stamp_request(request, next_number++, slot);
      moved = move_all(t, s, request, plan.buflen, true, false, &got);
      if (moved != Moved::done) {
        return outcome_of(moved, *t, closed_mid_test);
      }
      record->totals.bytes_moved += plan.buflen;
      ++in_flight;
    }
    if (net::interrupt_requested()) {
      return { TestEnd::interrupted, Failure() };
    }
    if (in_flight == 0) {
      break;
    }
    moved = move_all(t, s, response, plan.response_length, false, false, &got);
    if (moved != Moved::done) {
      const bool none_yet =
          record->round_trips.view().transactions == 0 && got == 0;
      return outcome_of(moved, *t,
                        none_yet ? closed_unanswered : closed_mid_test);
    }
    const std::int64_t arrived_ns = net::monotonic_nanoseconds();
    Outstanding& slot = ring[oldest];
    SeqHeader header;
    if (!read_seq_header(response, plan.response_length, &header)) {
      return failed_with(failure_because("rr", no_header));
    }
    if (header.sequence != slot.number ||
        header.send_us != wire_microseconds(slot.sent_ns)) {
      return failed_with(failure_because("rr", wrong_answer));
    }
    count_answered(t, static_cast<std::uint64_t>(arrived_ns - slot.sent_ns),
                   slot.sent_ns);
    slot.used = false;
    oldest = (oldest + 1) % most_burst;
    --in_flight;
    tick(t);
  }
  timer_stop(record);
  phase_clock_finish(&t->clock, record);
  // Every request has its answer: nothing is left to wait for but the
  // receiver's end, which the end of the stream gives it.
  net::NetError ignored;
  net::shut_sending(s, &ignored);
  return TestOutcome();
}

static TestOutcome answer_stream(net::Socket s, char* request, char* response,
                                 Trips* t);

// TCP, receiver: the hello, then each whole request answered at once.
static TestOutcome receive_stream(net::Socket s, char* request, char* response,
                                  Trips* t) {
  TestRecord* record = t->record;
  const TestPlan& plan = *record->plan;
  set_stream_timeouts(s, *t);
  if (plan.controlled) {
    return answer_stream(s, request, response, t);
  }
  net::NetError error;
  const int ready = net::wait_readable_for(&s, 1, stream_hello_wait_us, &error);
  if (ready == net::wait_timed_out) {
    return failed_with(failure_because("rr", not_asked));
  }
  if (ready < 0) {
    if (net::interrupt_requested() || error.code == net::code_interrupted) {
      return { TestEnd::interrupted, Failure() };
    }
    return failed_with(failure_of("hello", error));
  }
  // The tag first: a transmitter without --rr (a --reverse connector's
  // hello, the pattern) is told at once, not after the rest's timeout.
  char got_hello[rr_hello_length];
  std::int32_t got = 0;
  Moved moved = move_all(t, s, got_hello, rr_tag_length, false, false, &got);
  if (moved == Moved::done &&
      std::memcmp(got_hello, rr_hello_tag, rr_tag_length) == 0) {
    moved = move_all(t, s, got_hello + rr_tag_length,
                     rr_hello_length - rr_tag_length, false, false, &got);
  } else if (moved == Moved::done) {
    return failed_with(failure_because("rr", not_asked));
  }
  if (moved == Moved::interrupted || moved == Moved::failed) {
    return outcome_of(moved, *t, not_asked);
  }
  if (moved != Moved::done) {
    return failed_with(failure_because("rr", not_asked));
  }
  RoundTripHello hello;
  if (!read_rr_hello(got_hello, rr_hello_length, false, &hello)) {
    return failed_with(failure_because("rr", not_asked));
  }
  if (!same_round_trips(plan, hello)) {
    return failed_with(failure_because("rr", other_lengths_here));
  }
  return answer_stream(s, request, response, t);
}

// TCP, receiver, once the test is known: each whole request answered at
// once, to the transmitter's end.
static TestOutcome answer_stream(net::Socket s, char* request, char* response,
                                 Trips* t) {
  TestRecord* record = t->record;
  const TestPlan& plan = *record->plan;
  std::int32_t got = 0;
  Moved moved = Moved::done;
  start_measuring(t);
  for (;;) {
    moved = move_all(t, s, request, plan.buflen, false, true, &got);
    if (moved == Moved::closed && got == 0) {
      break;  // the transmitter's end, after its last answer
    }
    if (moved != Moved::done) {
      return outcome_of(moved, *t, closed_mid_request);
    }
    SeqHeader header;
    if (!read_seq_header(request, plan.buflen, &header)) {
      return failed_with(failure_because("rr", no_header));
    }
    write_seq_header(response, header);
    moved = move_all(t, s, response, plan.response_length, true, false, &got);
    if (moved != Moved::done) {
      return outcome_of(moved, *t, closed_mid_request);
    }
    record->totals.bytes_moved += plan.buflen;
    ++record->round_trips.edit().transactions;
    ++t->since_line.transactions;
    tick(t);
    if (t->ends_at_us != 0 && past_max_time(t, net::monotonic_microseconds())) {
      return { TestEnd::over_time, Failure() };
    }
  }
  timer_stop(record);
  phase_clock_finish(&t->clock, record);
  return TestOutcome();
}

// Whether sender is the receiver the transmitter sends to: its port and
// family, as the --reverse hello compares (a host of several addresses
// may answer from another).
static bool from_receiver(const net::Endpoint& sender,
                          const net::Endpoint& receiver) {
  return sender.family == receiver.family && sender.port == receiver.port;
}

// UDP, transmitter: the hello again every 200 ms until the receiver's
// answer comes; once a cookie has come, its echo instead, at once and then
// as the hello went.
static Failure greet_receiver(net::Socket s, const net::Endpoint& receiver,
                              Trips* t) {
  TestRecord* record = t->record;
  const TestPlan& plan = *record->plan;
  char greeting[rr_hello_length];  // the hello, or the cookie's echo
  write_rr_hello(plan, false, greeting);
  const std::int64_t bound_us = t->rr_timeout_us > shortest_hello_bound_us
                                    ? t->rr_timeout_us
                                    : shortest_hello_bound_us;
  const std::int64_t give_up_us = net::monotonic_microseconds() + bound_us;
  std::int64_t next_send_us = 0;
  net::NetError error;
  for (;;) {
    const std::int64_t now = net::monotonic_microseconds();
    if (now >= give_up_us) {
      return failure_because("rr", no_answer);
    }
    if (net::interrupt_requested()) {
      return failure_because("rr", "interrupted");  // the caller says so
    }
    if (now >= next_send_us) {
      if (send_to_receiver(record, s, receiver, greeting, rr_hello_length,
                           &error) != rr_hello_length) {
        return failure_of("hello", error);
      }
      next_send_us = now + datagram_hello_spacing_us;
    }
    const std::int64_t until =
        next_send_us < give_up_us ? next_send_us : give_up_us;
    const int ready = net::wait_readable_for(&s, 1, until - now, &error);
    if (ready == net::wait_timed_out) {
      continue;
    }
    if (ready < 0) {
      return failure_of("hello", error);
    }
    char got[rr_hello_length + 1];
    net::Endpoint sender;
    const std::int32_t n =
        counted_datagram_read(record, s, got, sizeof got, &sender, &error);
    if (n < 0 && (error.code == net::code_connection_reset ||
                  error.code == net::code_message_too_long)) {
      continue;  // Windows: a hello that found no port bound yet
    }
    if (n < 0) {
      return failure_of("hello", error);
    }
    RoundTripHello answer;
    unsigned char cookie[rr_cookie_length];
    if (!from_receiver(sender, receiver)) {
      continue;
    }
    if (read_rr_hello(got, n, true, &answer)) {
      return same_round_trips(plan, answer)
                 ? Failure()
                 : failure_because("rr", other_lengths_there);
    }
    if (read_rr_cookie(got, n, false, cookie)) {
      write_rr_cookie(true, cookie, greeting);
      next_send_us = 0;  // the echo goes at once
    }
  }
}

// Counts lost each request in flight for --rr-timeout by now_ns; its slot
// is free, so a late answer finds nothing to match.
static int expire_requests(Outstanding* ring, int size, std::int64_t timeout_ns,
                           std::int64_t now_ns, Trips* t) {
  int expired = 0;
  for (int i = 0; i < size; ++i) {
    if (ring[i].used && now_ns - ring[i].sent_ns >= timeout_ns) {
      ring[i].used = false;
      count_lost(t, ring[i].sent_ns);
      ++expired;
    }
  }
  return expired;
}

static Outstanding* free_slot(Outstanding* ring, int size) {
  for (int i = 0; i < size; ++i) {
    if (!ring[i].used) {
      return &ring[i];
    }
  }
  return nullptr;
}

// The slot a response of this header answers: the same number and send
// time, still in flight; null for a late, duplicated or stray one.
static Outstanding* answered_slot(Outstanding* ring, int size,
                                  const SeqHeader& header) {
  for (int i = 0; i < size; ++i) {
    if (ring[i].used && ring[i].number == header.sequence &&
        wire_microseconds(ring[i].sent_ns) == header.send_us) {
      return &ring[i];
    }
  }
  return nullptr;
}

static void send_end_markers(net::Socket s, const net::Endpoint& receiver,
                             TestRecord* record) {
  for (int i = 0; i < end_marker_copies; ++i) {
    if (i > 0) {
      net::pause_microseconds(end_marker_spacing_us);
    }
    net::NetError ignored;
    send_to_receiver(record, s, receiver, end_marker, marker_length, &ignored);
  }
}

// UDP, transmitter: up to --burst requests in flight, each answered by the
// receiver's datagram or lost after --rr-timeout.
static TestOutcome transmit_datagrams(net::Socket s,
                                      const net::Endpoint& receiver,
                                      char* request, char* response, Trips* t) {
  TestRecord* record = t->record;
  const TestPlan& plan = *record->plan;
  // Under --control the stream's hello and the ready said it all.
  const Failure greeted =
      plan.controlled ? Failure() : greet_receiver(s, receiver, t);
  if (greeted.failed()) {
    if (net::interrupt_requested()) {
      return { TestEnd::interrupted, Failure() };
    }
    return failed_with(greeted);
  }
  // The receive's own timeout wakes it to count losses, a quarter of
  // --rr-timeout at most: one call a response, none to wait beside it.
  std::int64_t wake_us = t->rr_timeout_us / 4;
  wake_us = wake_us < t->wake_us ? wake_us : t->wake_us;
  net::NetError error;
  net::set_receive_timeout(s, wake_us > 0 ? wake_us : 1, &error);
  start_measuring(t);
  const std::int64_t timeout_ns = t->rr_timeout_us * 1000;
  std::int64_t last_answer_ns = net::monotonic_nanoseconds();
  Outstanding ring[most_burst];
  const int size = plan.burst;
  int in_flight = 0;
  std::uint64_t next_number = 0;
  BufferCount count = buffer_count(plan);
  TestOutcome outcome;
  for (;;) {
    while (in_flight < size && !t->time_up && !net::interrupt_requested() &&
           take_buffer(&count)) {
      Outstanding* slot = free_slot(ring, size);
      stamp_request(request, next_number++, slot);
      const std::int32_t n =
          send_to_receiver(record, s, receiver, request, plan.buflen, &error);
      if (n != plan.buflen) {
        slot->used = false;
        if (!net::interrupt_requested()) {
          outcome = failed_with(failure_of("IO", error));
        }
        break;
      }
      record->totals.bytes_moved += plan.buflen;
      ++in_flight;
    }
    if (outcome.end == TestEnd::failed) {
      break;
    }
    if (net::interrupt_requested()) {
      outcome.end = TestEnd::interrupted;
      break;
    }
    if (in_flight == 0) {
      break;
    }
    net::Endpoint sender;
    const std::int32_t n = counted_datagram_read(
        record, s, response, plan.response_length, &sender, &error);
    const std::int64_t arrived_ns = net::monotonic_nanoseconds();
    if (n < 0 && net::receive_timed_out(error)) {
      in_flight -= expire_requests(ring, size, timeout_ns, arrived_ns, t);
      if (arrived_ns - last_answer_ns >= silent_timeouts * timeout_ns) {
        outcome = failed_with(failure_because("rr", gone));
        break;
      }
      tick(t);
      continue;
    }
    if (n < 0 && error.code != net::code_connection_reset &&
        error.code != net::code_message_too_long) {
      if (net::interrupt_requested() || error.code == net::code_interrupted) {
        outcome.end = TestEnd::interrupted;
      } else {
        outcome = failed_with(failure_of("IO", error));
      }
      break;
    }
    SeqHeader header;
    Outstanding* slot = nullptr;
    if (n == plan.response_length && from_receiver(sender, receiver) &&
        read_seq_header(response, n, &header) &&
        (slot = answered_slot(ring, size, header)) != nullptr &&
        arrived_ns - slot->sent_ns < timeout_ns) {
      count_answered(t, static_cast<std::uint64_t>(arrived_ns - slot->sent_ns),
                     slot->sent_ns);
      slot->used = false;
      --in_flight;
      last_answer_ns = arrived_ns;
    }
    // Strays and late answers must not hold the losses off.
    in_flight -= expire_requests(ring, size, timeout_ns, arrived_ns, t);
    tick(t);
  }
  timer_stop(record);
  if (outcome.end != TestEnd::failed) {
    phase_clock_finish(&t->clock, record);
  }
  send_end_markers(s, receiver, record);
  return outcome;
}

// The cookies a UDP receiver whose responses are longer than its requests
// gave out: one per sender of a hello, the oldest given up first.
constexpr int kept_cookies = 16;

struct CookieJar {
  bool used[kept_cookies] = {};
  net::Endpoint senders[kept_cookies];
  unsigned char cookies[kept_cookies][rr_cookie_length];
  int next = 0;
};

// The cookie datagram for sender, made (or, for a sender that asked
// before, made again the same) in out; false when the system gave no
// random bytes.
static bool cookie_for(CookieJar* jar, const net::Endpoint& sender,
                       char out[rr_hello_length], net::NetError* error) {
  int slot = -1;
  for (int i = 0; i < kept_cookies; ++i) {
    if (jar->used[i] && net::same_endpoint(jar->senders[i], sender)) {
      slot = i;
    }
  }
  if (slot < 0) {
    slot = jar->next;
    jar->next = (jar->next + 1) % kept_cookies;
    if (!net::random_bytes(jar->cookies[slot], rr_cookie_length, error)) {
      return false;
    }
    jar->used[slot] = true;
    jar->senders[slot] = sender;
  }
  write_rr_cookie(false, jar->cookies[slot], out);
  return true;
}

static bool echoes_its_cookie(const CookieJar& jar, const net::Endpoint& sender,
                              const unsigned char cookie[rr_cookie_length]) {
  for (int i = 0; i < kept_cookies; ++i) {
    if (jar.used[i] && net::same_endpoint(jar.senders[i], sender) &&
        std::memcmp(jar.cookies[i], cookie, rr_cookie_length) == 0) {
      return true;
    }
  }
  return false;
}

// UDP, receiver: the flow is the sender of the first --rr hello from
// anyone but the test before's sender (with responses longer than the
// requests, the first to echo its cookie); a plain transmitter's start
// marker is told the option.
static TestOutcome receive_datagrams(const RunSockets& sockets, char* response,
                                     Trips* t) {
  TestRecord* record = t->record;
  const TestPlan& plan = *record->plan;
  net::NetError error;
  const net::Socket both[2] = { sockets.data, sockets.ipv6_datagram };
  const int socket_count = sockets.ipv6_datagram == net::no_socket ? 1 : 2;
  // The hello or a request, one byte longer to tell a longer one apart.
  std::vector<char> got(static_cast<std::size_t>(
      (plan.buflen > rr_hello_length ? plan.buflen : rr_hello_length) + 1));
  char answer[rr_hello_length];
  write_rr_hello(plan, true, answer);
  const bool proof_needed = plan.response_length > plan.buflen;
  CookieJar jar;
  net::Socket s = net::no_socket;
  net::Endpoint peer;
  if (plan.controlled) {
    // The stream's hello, with the control test's token, named the sender
    // and proved its address: no cookie, whatever the lengths.
    s = sockets.data;
    peer = sockets.expected_sender;
  }
  while (s == net::no_socket) {
    const int ready =
        net::wait_readable_for(both, socket_count, longest_wake_us, &error);
    if (ready == net::wait_timed_out) {
      if (net::interrupt_requested()) {
        return { TestEnd::interrupted, Failure() };
      }
      continue;
    }
    if (ready < 0) {
      if (net::interrupt_requested() || error.code == net::code_interrupted) {
        return { TestEnd::interrupted, Failure() };
      }
      return failed_with(failure_of("IO", error));
    }
    net::Endpoint sender;
    const std::int32_t n = counted_datagram_read(
        record, both[ready], got.data(), static_cast<std::int32_t>(got.size()),
        &sender, &error);
    if (n < 0 && error.code != net::code_connection_reset &&
        error.code != net::code_message_too_long) {
      return failed_with(failure_of("IO", error));
    }
    if (n <= 0 || (sockets.previous_known &&
                   net::same_endpoint(sender, sockets.previous_sender))) {
      continue;  // the test before's late ones
    }
    RoundTripHello hello;
    unsigned char cookie[rr_cookie_length];
    const bool is_hello = read_rr_hello(got.data(), n, false, &hello);
    if (is_hello && proof_needed && same_round_trips(plan, hello)) {
      char reply[rr_hello_length];
      if (!cookie_for(&jar, sender, reply, &error)) {
        return failed_with(failure_of("random", error));
      }
      // A reply that cannot go out (a forged sender's address may be
      // unreachable) is that sender's loss.
      net::NetError ignored;
      send_to_receiver(record, both[ready], sender, reply, rr_hello_length,
                       &ignored);
    } else if (is_hello || (read_rr_cookie(got.data(), n, true, cookie) &&
                            echoes_its_cookie(jar, sender, cookie))) {
      // The answer carries this side's lengths either way, so the
      // transmitter can say which side differs.
      net::NetError ignored;
      send_to_receiver(record, both[ready], sender, answer, rr_hello_length,
                       &ignored);
      record->peer_known = true;
      record->peer = sender;
      if (is_hello && !same_round_trips(plan, hello)) {
        return failed_with(failure_because("rr", other_lengths_here));
      }
      s = both[ready];
      peer = sender;
    } else if (n <= marker_length) {
      record->peer_known = true;
      record->peer = sender;
      return failed_with(failure_because("rr", not_asked));
    }
  }
  net::set_receive_timeout(s, t->wake_us, &error);
  start_measuring(t);
  for (;;) {
    if (net::interrupt_requested()) {
      return { TestEnd::interrupted, Failure() };
    }
    net::Endpoint sender;
    const std::int32_t n = counted_datagram_read(
        record, s, got.data(), static_cast<std::int32_t>(got.size()), &sender,
        &error);
    if (n < 0 && net::receive_timed_out(error)) {
      const std::int64_t now = net::monotonic_microseconds();
      tick(t);
      // Under --control the transmitter's word that it sent all ends the
      // test as its end markers would, a lost one too.
      if (sockets.peer_said != nullptr &&
          sockets.peer_said->load() == peer_said_sent) {
        break;
      }
      if (sockets.peer_said != nullptr &&
          sockets.peer_said->load() == peer_said_stop) {
        return { TestEnd::interrupted, Failure() };
      }
      if (past_max_time(t, now)) {
        return { TestEnd::over_time, Failure() };
      }
      if (idle_too_long(t, now)) {
        return { TestEnd::idle, Failure() };
      }
      continue;
    }
    if (n < 0 && error.code != net::code_connection_reset &&
        error.code != net::code_message_too_long) {
      if (net::interrupt_requested() || error.code == net::code_interrupted) {
        return { TestEnd::interrupted, Failure() };
      }
      return failed_with(failure_of("IO", error));
    }
    if (n <= 0 || !net::same_endpoint(sender, peer)) {
      continue;
    }
    RoundTripHello hello;
    unsigned char cookie[rr_cookie_length];
    if (read_rr_hello(got.data(), n, false, &hello) ||
        read_rr_cookie(got.data(), n, true, cookie)) {
      // Its answer was lost: the transmitter is still greeting.
      net::NetError ignored;
      send_to_receiver(record, s, sender, answer, rr_hello_length, &ignored);
      continue;
    }
    if (n <= marker_length) {
      break;  // the transmitter's end
    }
    SeqHeader header;
    if (n != plan.buflen || !read_seq_header(got.data(), n, &header)) {
      continue;
    }
    write_seq_header(response, header);
    const std::int32_t sent = send_to_receiver(record, s, sender, response,
                                               plan.response_length, &error);
    if (sent != plan.response_length) {
      if (net::interrupt_requested()) {
        return { TestEnd::interrupted, Failure() };
      }
      return failed_with(failure_of("IO", error));
    }
    record->totals.bytes_moved += n;
    ++record->round_trips.edit().transactions;
    ++t->since_line.transactions;
    tick(t);
    if (t->ends_at_us != 0 && past_max_time(t, net::monotonic_microseconds())) {
      return { TestEnd::over_time, Failure() };
    }
  }
  timer_stop(record);
  phase_clock_finish(&t->clock, record);
  return TestOutcome();
}

TestOutcome run_round_trips(const RunSockets& sockets,
                            const TransferBuffer& buffer,
                            const RunEndpoints& endpoints, TestRecord* record) {
  const TestPlan& plan = *record->plan;
  Trips t;
  open_trips(record, &t);
  // The requests go from (or come into) the transfer buffer of -l bytes;
  // the responses have a buffer of their own, as they may be longer.
  char* request = buffer.start;
  fill_pattern(request, plan.buflen);
  std::vector<char> response(static_cast<std::size_t>(plan.response_length));
  fill_pattern(response.data(), plan.response_length);
  // Figures for the report: a test that fails in its hello measured
  // nothing, but the report still has an interval to print.
  timer_start(record);
  TestOutcome outcome;
  if (plan.use_udp) {
    outcome = plan.sends ? transmit_datagrams(sockets.data, endpoints.remote,
                                              request, response.data(), &t)
                         : receive_datagrams(sockets, response.data(), &t);
  } else {
    outcome = plan.sends
                  ? transmit_stream(sockets.data, request, response.data(), &t)
                  : receive_stream(sockets.data, request, response.data(), &t);
  }
  if (outcome.end != TestEnd::complete) {
    timer_stop(record);
    record->cut_short = true;
  }
  return outcome;
}
