// Rates and the result report.
#pragma once

// A rate as the report prints it, held by value.
struct RateText {
  char text[64];
};

// The rate in the unit the -f letter unit selects: "%.2f" and the unit's
// name, in kilobytes for any letter without a unit of its own.
RateText format_rate(char unit, double bytes_per_second);

// Three lines on standard output, five with -v.
void print_report();
