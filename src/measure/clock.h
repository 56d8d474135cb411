// The two clocks of a measurement and the arithmetic on their readings.
#pragma once

#include "measure/totals.h"

// Each reading to the millisecond, as the text report takes it, and, when
// exact is not null, the same reading to the microsecond in exact.
void sample_wall_clock(TimeValue* now, ExactReading* exact = nullptr);
// Four zeros when the process times cannot be read.
void sample_cpu_usage(CpuUsage* usage, ExactReading* exact = nullptr);

// result = a + b, with one carry only when the microseconds exceed 1000000.
void time_add(TimeValue* result, const TimeValue& a, const TimeValue& b);
// result = a - b, with one borrow when the microseconds go negative.
void time_subtract(TimeValue* result, const TimeValue& a, const TimeValue& b);
