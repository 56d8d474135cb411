// The data phase's own clock: the end of a run bounded in time (--time) and
// the lines of --interval. Without either option nothing here reads the
// clock, and the loops never call it.
#pragma once

#include <cstdint>

// Whether the loops must tick at each buffer.
bool phase_clock_watched();

// Opens (or, at the UDP start marker, reopens) the clock with the
// measured interval.
void phase_clock_start();

// At a buffer boundary or a wake-up: prints the interval lines that are
// due; false once the run's time is up.
bool phase_clock_tick();

// At the end of the phase: the last, partial interval. One shorter than a
// tenth of an interval is folded into the line before it, so a run of 2 s
// in lines of 0.5 s gives four lines on both sides.
void phase_clock_finish();

// How long a receiver waiting for data may sleep before it ticks: a tenth
// of an interval; 0 without --interval.
std::int64_t phase_wake_microseconds();
