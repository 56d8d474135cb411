/*
 * Fills a record's totals with the interval's clock readings; timer_start leaves measured as it
 * was, and timer_stop sets it after both closing samples.
 */
#include "measure/timer.h"

#include "measure/clock.h"
#include "measure/record.h"

void timer_start(TestRecord* record) {
  RunTotals& totals = record->totals;
  sample_wall_clock(&totals.wall_start, &totals.exact_start);
  sample_cpu_usage(&totals.cpu_start, &totals.exact_start);
}

void timer_stop(TestRecord* record) {
  RunTotals& totals = record->totals;
  sample_cpu_usage(&totals.cpu_end, &totals.exact_end);
  sample_wall_clock(&totals.wall_end, &totals.exact_end);
  record->measured = true;
}
