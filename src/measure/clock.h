// The two clocks of a measurement and the arithmetic on their readings.
#pragma once

#include "measure/totals.h"

void sample_wall_clock(TimeValue* now);
// Four zeros when the process times cannot be read.
void sample_cpu_usage(CpuUsage* usage);

// result = a + b, with one carry only when the microseconds exceed 1000000.
void time_add(TimeValue* result, const TimeValue& a, const TimeValue& b);
// result = a - b, with one borrow when the microseconds go negative.
void time_subtract(TimeValue* result, const TimeValue& a, const TimeValue& b);
