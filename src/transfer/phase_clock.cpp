#include "transfer/phase_clock.h"

#include "measure/record.h"
#include "platform/platform.h"
#include "report/intervals.h"
#include "run/settings.h"

// Times in microseconds since the clock opened, unless named otherwise.
static std::int64_t opened_at_us;
static std::int64_t deadline_us;  // 0 for none
static std::int64_t interval_us;  // 0 for none
static std::int64_t next_boundary_us;  // end of the interval not yet printed
static std::int64_t line_start_us;  // start of that interval
static double bytes_at_line_start;
// The interval's line waits a tenth of an interval after its boundary, so a
// phase that ends in that time folds its tail into it; the bytes at the
// boundary are taken at the first tick past it.
static bool boundary_passed;
static double bytes_at_boundary;

static std::int64_t microseconds(double seconds) {
  return static_cast<std::int64_t>(seconds * 1e6 + 0.5);
}

static std::int64_t grace_us() {
  return interval_us / 10;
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

void phase_clock_start() {
  current_test().intervals.clear();  // the UDP receiver reopens at its marker
  if (!phase_clock_watched()) {
    return;
  }
  opened_at_us = net::monotonic_microseconds();
  deadline_us = settings.run_seconds > 0 ? microseconds(settings.run_seconds)
                                         : 0;
  interval_us = settings.interval_seconds > 0
                    ? microseconds(settings.interval_seconds)
                    : 0;
  next_boundary_us = interval_us;
  line_start_us = 0;
  bytes_at_line_start = current_test().totals.bytes_moved;
  boundary_passed = false;
}

static void print_line(std::int64_t end_us, double bytes_at_end) {
  report_interval({ static_cast<double>(line_start_us) / 1e6,
                    static_cast<double>(end_us) / 1e6,
                    bytes_at_end - bytes_at_line_start });
  line_start_us = end_us;
  bytes_at_line_start = bytes_at_end;
}

// The lines due at now; false once the run's time is up.
static bool advance(std::int64_t now) {
  if (interval_us != 0) {
    if (!boundary_passed && now >= next_boundary_us) {
      boundary_passed = true;
      bytes_at_boundary = current_test().totals.bytes_moved;
    }
    // A tick late by several intervals (a long wait) owes a line for each.
    while (boundary_passed && now >= next_boundary_us + grace_us()) {
      print_line(next_boundary_us, bytes_at_boundary);
      next_boundary_us += interval_us;
      boundary_passed = now >= next_boundary_us;
      bytes_at_boundary = current_test().totals.bytes_moved;
    }
  }
  return deadline_us == 0 || now < deadline_us;
}

bool phase_clock_tick() {
  return advance(net::monotonic_microseconds() - opened_at_us);
}

void phase_clock_finish() {
  if (interval_us == 0) {
    return;
  }
  const std::int64_t now = net::monotonic_microseconds() - opened_at_us;
  advance(now);
  if (boundary_passed && now < next_boundary_us + grace_us()) {
    print_line(now, current_test().totals.bytes_moved);  // the short tail folded in
    return;
  }
  if (now > line_start_us || current_test().totals.bytes_moved > bytes_at_line_start) {
    print_line(now, current_test().totals.bytes_moved);
  }
}
