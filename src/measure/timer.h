// The measured interval and the one-line usage summary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measure/totals.h"

// Opens (or reopens) the interval: wall clock first, CPU clock second.
void timer_start();

// Closes the interval: CPU clock first, wall clock second, so the CPU
// readings lie inside the wall-clock interval. Writes real_seconds,
// cpu_seconds and the summary into destination.
void timer_stop(char* destination, std::size_t capacity);

// "%Uuser %Ssys %Ereal %P" filled from two CPU and two wall-clock samples,
// cut to fit size bytes (size of 1 or more).
void format_usage_summary(const CpuUsage& r0, const CpuUsage& r1,
                          const TimeValue& e, const TimeValue& b, char* out,
                          std::size_t size);

// m:ss below an hour, h:mm:ss from an hour on.
void format_elapsed(std::int64_t seconds, char* out, std::size_t size);
