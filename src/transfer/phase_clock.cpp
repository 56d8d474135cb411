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
  *clock = PhaseClock();
  clock->opened_at_us = net::monotonic_microseconds();
  clock->deadline_us =
      settings.run_seconds > 0 ? microseconds(settings.run_seconds) : 0;
  clock->interval_us = settings.interval_seconds > 0
                           ? microseconds(settings.interval_seconds)
                           : 0;
  clock->next_boundary_us = clock->interval_us;
  clock->bytes_at_line_start = record->totals.bytes_moved;
}

static void add_line(PhaseClock* clock, TestRecord* record, std::int64_t end_us,
                     double bytes_at_end) {
  IntervalFigures line;
  line.start_seconds = static_cast<double>(clock->line_start_us) / 1e6;
  line.end_seconds = static_cast<double>(end_us) / 1e6;
  line.bytes = bytes_at_end - clock->bytes_at_line_start;
  record->intervals.push_back(line);
  print_interval(line, record->stream);
  clock->line_start_us = end_us;
  clock->bytes_at_line_start = bytes_at_end;
}

// The lines due at now; false once the run's time is up.
static bool advance(PhaseClock* clock, TestRecord* record, std::int64_t now) {
  const double bytes = record->totals.bytes_moved;
  if (clock->interval_us != 0) {
    if (!clock->boundary_passed && now >= clock->next_boundary_us) {
      clock->boundary_passed = true;
      clock->bytes_at_boundary = bytes;
    }
    // A tick late by several intervals (a long wait) owes a line for each.
    while (clock->boundary_passed &&
           now >= clock->next_boundary_us + grace_us(*clock)) {
      add_line(clock, record, clock->next_boundary_us,
               clock->bytes_at_boundary);
      clock->next_boundary_us += clock->interval_us;
      clock->boundary_passed = now >= clock->next_boundary_us;
      clock->bytes_at_boundary = bytes;
    }
  }
  return clock->deadline_us == 0 || now < clock->deadline_us;
}

bool phase_clock_tick(PhaseClock* clock, TestRecord* record) {
  return advance(clock, record,
                 net::monotonic_microseconds() - clock->opened_at_us);
}

void phase_clock_finish(PhaseClock* clock, TestRecord* record) {
  if (clock->interval_us == 0) {
    return;
  }
  const std::int64_t now = net::monotonic_microseconds() - clock->opened_at_us;
  advance(clock, record, now);
  const double bytes = record->totals.bytes_moved;
  if (clock->boundary_passed &&
      now < clock->next_boundary_us + grace_us(*clock)) {
    add_line(clock, record, now, bytes);  // the short tail folded in
    return;
  }
  if (now > clock->line_start_us || bytes > clock->bytes_at_line_start) {
    add_line(clock, record, now, bytes);
  }
}
