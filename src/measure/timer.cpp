#include "measure/timer.h"

#include "measure/clock.h"
#include "measure/record.h"

void timer_start() {
  RunTotals& totals = current_test().totals;
  sample_wall_clock(&totals.wall_start);
  sample_cpu_usage(&totals.cpu_start);
}

void timer_stop() {
  RunTotals& totals = current_test().totals;
  sample_cpu_usage(&totals.cpu_end);
  sample_wall_clock(&totals.wall_end);
}
