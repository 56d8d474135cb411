#include "measure/totals.h"

#include "measure/clock.h"

static double to_seconds(const TimeValue& t) {
  return t.microseconds / 1000000.0 + t.seconds;
}

double real_seconds(const RunTotals& t) {
  TimeValue d;
  time_subtract(&d, t.wall_end, t.wall_start);
  double seconds = to_seconds(d);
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
