// The lines of --interval: one per interval of the measured interval, on
// standard output at once, and kept for the JSON report.
#pragma once

#include <vector>

struct IntervalFigures {
  double start_seconds;  // since the measured interval opened
  double end_seconds;
  double bytes;
};

// Prints "wrex-t: 1.00-2.00 sec 1181220864 bytes 1126.50 MB/sec" (nothing
// with --json) and keeps the figures.
void report_interval(const IntervalFigures& interval);

// Every interval reported so far, in order.
const std::vector<IntervalFigures>& reported_intervals();

// Forgets them: the UDP receiver's interval reopens at the start marker.
void forget_intervals();
