// The measured interval: the two readings of each clock in a record's
// totals.
#pragma once

#include "measure/record.h"

// Opens (or reopens) the interval: wall clock first, CPU clock second.
void timer_start(TestRecord* record);

// Closes the interval: CPU clock first, wall clock second, so the CPU
// readings lie inside the wall-clock interval.
void timer_stop(TestRecord* record);
