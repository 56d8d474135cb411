#include "transfer/phase_clock.h"

#include "platform/platform.h"
#include "report/intervals.h"
#include "settings/settings.h"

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

bool phase_clock_watched() {
  return settings.run_seconds > 0 || settings.interval_seconds > 0;
}

std::int64_t phase_wake_microseconds() {
  if (!(settings.interval_seconds > 0)) {
    return 0;
  }
  std::int64_t wake = microseconds(settings.interval_seconds) / 10;
  return wake > 1000 ? wake : 1000;
}

void phase_clock_start(PhaseClock* clock, TestRecord* record) {
  record->intervals.clear();  // the UDP receiver reopens at its marker
  if (!phase_clock_watched()) {
    return;
  }
  const net::Socket path_socket = clock->path_socket;
  *clock = PhaseClock();
  clock->path_socket = path_socket;
  clock->opened_at_us = net::monotonic_microseconds();
  clock->deadline_us =
      settings.run_seconds > 0 ? microseconds(settings.run_seconds) : 0;
  clock->interval_us = settings.interval_seconds > 0
                           ? microseconds(settings.interval_seconds)
                           : 0;
  clock->next_boundary_us = clock->interval_us;
  clock->bytes_at_line_start = record->totals.bytes_moved;
  if (clock->interval_us != 0) {
    clock->detail_at_line_start = detail_now(*clock, *record);
  }
  clock->bytes_at_last_tick = record->totals.bytes_moved;
}

static void add_line(PhaseClock* clock, TestRecord* record, std::int64_t end_us,
                     double bytes_at_end, const DetailFigures& detail_at_end) {
  IntervalFigures line;
  line.start_seconds = static_cast<double>(clock->line_start_us) / 1e6;
  line.end_seconds = static_cast<double>(end_us) / 1e6;
  line.bytes = bytes_at_end - clock->bytes_at_line_start;
  line.detail = detail_figures_since(detail_at_end, clock->detail_at_line_start);
  record->intervals.push_back(line);
  print_interval(line, record->stream);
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

bool phase_clock_tick(PhaseClock* clock, TestRecord* record) {
  return advance(clock, record,
                 net::monotonic_microseconds() - clock->opened_at_us);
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
