/*
 * Turns the start and end readings of a RunTotals into seconds without changing the record: the
 * millisecond fields go through to_seconds, the microsecond ones through exact_seconds.
 */
#include "measure/totals.h"

#include "measure/clock.h"

static double to_seconds(const TimeValue& t) {
  return t.microseconds / 1000000.0 + t.seconds;
}

double real_seconds(const RunTotals& t) {
  TimeValue d;
  time_subtract(&d, t.wall_end, t.wall_start);
  double seconds = to_seconds(d);
  // Zero or a negative difference becomes 0.001, so a rate divided by it stays finite.
  return seconds > 0 ? seconds : real_seconds_floor;
}

double cpu_seconds(const RunTotals& t) {
  TimeValue end, start, d;
  time_add(&end, t.cpu_end.user, t.cpu_end.system);
  time_add(&start, t.cpu_start.user, t.cpu_start.system);
  time_subtract(&d, end, start);
  double seconds = to_seconds(d);
  return seconds < cpu_seconds_floor ? cpu_seconds_floor : seconds;
}

double user_seconds(const RunTotals& t) {
  TimeValue d;
  time_subtract(&d, t.cpu_end.user, t.cpu_start.user);
  return to_seconds(d);
}

double system_seconds(const RunTotals& t) {
  TimeValue d;
  time_subtract(&d, t.cpu_end.system, t.cpu_start.system);
  return to_seconds(d);
}

ExactSeconds exact_seconds(const RunTotals& t) {
  const ExactReading& start = t.exact_start;
  const ExactReading& end = t.exact_end;
  ExactSeconds seconds;
  // Subtracted as integers, so no microsecond is lost to rounding before the division: 2500000 -
  // 1000000 gives 1.5.
  seconds.real = static_cast<double>(end.wall_us - start.wall_us) / 1e6;
  seconds.user = static_cast<double>(end.user_us - start.user_us) / 1e6;
  seconds.system = static_cast<double>(end.system_us - start.system_us) / 1e6;
  return seconds;
}
