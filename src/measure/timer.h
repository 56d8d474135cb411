// The measured interval: the two readings of each clock in totals.
#pragma once

// Opens (or reopens) the interval: wall clock first, CPU clock second.
void timer_start();

// Closes the interval: CPU clock first, wall clock second, so the CPU
// readings lie inside the wall-clock interval.
void timer_stop();
