#include "transfer/phase_clock.h"

#include "measure/timer.h"
#include "platform/platform.h"
#include "report/intervals.h"
#include "settings/plan.h"

static std::int64_t microseconds(double seconds) {
  return static_cast<std::int64_t>(seconds * 1e6 + 0.5);
}

static std::int64_t grace_us(const PhaseClock& clock) {
  return clock.interval_us / 10;
}

// Read at interval boundaries only: one system call for the TCP figures.
static DetailFigures detail_now(const PhaseClock& clock,
                                const TestRecord& record) {
  DetailFigures d;
  d.seq = seq_figures(record.totals.seq);
  d.datagrams_sent = record.totals.datagrams_sent;
  if (clock.path_socket != net::no_socket) {
    net::read_path_figures(clock.path_socket, &d.path);
    d.retransmits = d.path.retransmits;
  }
  return d;
}

bool phase_clock_watched(const TestPlan& plan) {
  return plan.run_seconds > 0 || plan.interval_seconds > 0 ||
         plan.omit_seconds > 0;
}

std::int64_t phase_wake_microseconds(const TestPlan& plan) {
  if (!(plan.interval_seconds > 0)) {
    return 0;
  }
  std::int64_t wake = microseconds(plan.interval_seconds) / 10;
  return wake > 1000 ? wake : 1000;
}

static void start_omitting(const TestPlan& plan, PhaseClock* clock,
                           std::int64_t now);

void phase_clock_start(PhaseClock* clock, TestRecord* record) {
  const TestPlan& plan = *record->plan;
  record->intervals.clear();  // the UDP receiver reopens at its marker
  if (!phase_clock_watched(plan)) {
    return;
  }
  const net::Socket path_socket = clock->path_socket;
  RoundTrips* const round_trips = clock->round_trips_since_line;
  const bool omission_over = clock->omit_end_us < 0;
  *clock = PhaseClock();
  clock->path_socket = path_socket;
  clock->round_trips_since_line = round_trips;
  clock->opened_at_us = net::monotonic_microseconds();
  clock->deadline_us =
      plan.run_seconds > 0 ? microseconds(plan.run_seconds) : 0;
  clock->interval_us =
      plan.interval_seconds > 0 ? microseconds(plan.interval_seconds) : 0;
  clock->next_boundary_us = clock->interval_us;
  clock->bytes_at_line_start = record->totals.bytes_moved;
  if (clock->interval_us != 0) {
    clock->detail_at_line_start = detail_now(*clock, *record);
  }
  clock->bytes_at_last_tick = record->totals.bytes_moved;
  if (omission_over) {
    clock->omit_end_us = -1;
  } else if (plan.omit_seconds > 0 && plan.sends) {
    start_omitting(plan, clock, 0);
  }
}

// omit_end_us: 0 before the omitted seconds began, -1 once they ended.
static void start_omitting(const TestPlan& plan, PhaseClock* clock,
                           std::int64_t now) {
  clock->omitting = true;
  clock->omit_end_us = now + microseconds(plan.omit_seconds);
  if (clock->deadline_us != 0) {
    clock->deadline_us += clock->omit_end_us;
  }
}

void phase_clock_first_data(const TestPlan& plan, PhaseClock* clock) {
  if (plan.omit_seconds > 0 && !plan.sends && clock->omit_end_us == 0) {
    start_omitting(plan, clock,
                   net::monotonic_microseconds() - clock->opened_at_us);
  }
}

static void add_line(PhaseClock* clock, TestRecord* record, std::int64_t end_us,
                     double bytes_at_end, const DetailFigures& detail_at_end) {
  const TestPlan& plan = *record->plan;
  IntervalFigures line;
  line.omitted = clock->omitting;
  line.start_seconds = static_cast<double>(clock->line_start_us) / 1e6;
  line.end_seconds = static_cast<double>(end_us) / 1e6;
  line.bytes = bytes_at_end - clock->bytes_at_line_start;
  line.detail = detail_figures_since(detail_at_end, clock->detail_at_line_start);
  if (clock->round_trips_since_line != nullptr) {
    line.round_trips = compact_round_trips(*clock->round_trips_since_line);
    *clock->round_trips_since_line = RoundTrips();
  }
  record->intervals.push_back(line);
  print_interval(plan, line, record->stream);
  clock->line_start_us = end_us;
  clock->bytes_at_line_start = bytes_at_end;
  clock->detail_at_line_start = detail_at_end;
}

// The lines due at now; false once the run's time is up.
static bool advance(PhaseClock* clock, TestRecord* record, std::int64_t now) {
  clock->last_tick_us = now;
  // Between two ticks one call ends, just before the later one.
  const double before = clock->bytes_at_last_tick;
  clock->bytes_at_last_tick = record->totals.bytes_moved;
  if (clock->interval_us != 0) {
    if (!clock->boundary_passed && now >= clock->next_boundary_us) {
      clock->boundary_passed = true;
      clock->bytes_at_boundary = before;
      clock->detail_at_boundary = detail_now(*clock, *record);
    }
    // A tick late by several intervals (a long wait) owes a line for each.
    while (clock->boundary_passed &&
           now >= clock->next_boundary_us + grace_us(*clock)) {
      add_line(clock, record, clock->next_boundary_us, clock->bytes_at_boundary,
               clock->detail_at_boundary);
      clock->next_boundary_us += clock->interval_us;
      clock->boundary_passed = now >= clock->next_boundary_us;
      clock->bytes_at_boundary = before;
      if (clock->boundary_passed) {
        clock->detail_at_boundary = detail_now(*clock, *record);
      }
    }
  }
  return clock->deadline_us == 0 || now < clock->deadline_us;
}

// The end of the omitted seconds at now: their last lines, then every
// figure of the record starts again, the clock's too. The connection's
// retransmits so far are kept, to be taken off its count at the end.
static void end_omission(PhaseClock* clock, TestRecord* record,
                         std::int64_t now) {
  // A boundary passed within its grace: the line takes the short tail,
  // as at the end of a phase.
  if (clock->interval_us != 0 && now > clock->line_start_us) {
    add_line(clock, record, now, record->totals.bytes_moved,
             detail_now(*clock, *record));
  }
  RunTotals& totals = record->totals;
  totals.bytes_moved = 0;
  totals.io_calls = 0;
  totals.datagrams_sent = 0;
  totals.tallies_dropped = 0;
  restart_seq_count(&totals.seq);
  if (clock->path_socket != net::no_socket) {
    net::PathFigures path;
    if (net::read_path_figures(clock->path_socket, &path) &&
        path.retransmits != net::path_figure_absent) {
      totals.retransmits_omitted = path.retransmits;
    }
  }
  timer_start(record);
  clock->omit_end_us = -1;  // ended: the reopened clock omits no more
  phase_clock_start(clock, record);
}

bool phase_clock_tick(PhaseClock* clock, TestRecord* record) {
  const std::int64_t now = net::monotonic_microseconds() - clock->opened_at_us;
  if (!advance(clock, record, now)) {
    return false;
  }
  if (clock->omitting && now >= clock->omit_end_us) {
    end_omission(clock, record, now);
  }
  return true;
}

std::int64_t phase_time_left_us(const PhaseClock& clock) {
  return clock.deadline_us - clock.last_tick_us;
}

std::int64_t phase_deadline_at_us(const PhaseClock& clock) {
  return clock.deadline_us == 0 ? 0 : clock.opened_at_us + clock.deadline_us;
}

void phase_clock_finish(PhaseClock* clock, TestRecord* record) {
  if (clock->interval_us == 0) {
    return;
  }
  const std::int64_t now = net::monotonic_microseconds() - clock->opened_at_us;
  advance(clock, record, now);
  // A boundary passed within its grace: the line not yet printed takes
  // the short tail (now is past the line's start).
  const double bytes = record->totals.bytes_moved;
  if (now > clock->line_start_us || bytes > clock->bytes_at_line_start) {
    add_line(clock, record, now, bytes, detail_now(*clock, *record));
  }
}
