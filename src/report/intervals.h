// The lines of --interval: one per interval of the measured interval, on
// standard output at once.
#pragma once

#include "measure/record.h"
#include "settings/plan.h"

// Prints "wrex-t: 1.00-2.00 sec 1181220864 bytes 1126.50 MB/sec" ("wrex-t:
// [2] 1.00-..." for stream 2, "[sum]" for the sum of streams, as
// record.h numbers them); nothing with --json, whose document gives the
// record's lines.
void print_interval(const TestPlan& plan, const IntervalFigures& interval,
                    int stream = 0);
