#include "measure/timer.h"

#include "measure/clock.h"
#include "measure/totals.h"

void timer_start() {
  sample_wall_clock(&totals.wall_start);
  sample_cpu_usage(&totals.cpu_start);
}

void timer_stop() {
  sample_cpu_usage(&totals.cpu_end);
  sample_wall_clock(&totals.wall_end);
}
