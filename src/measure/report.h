// Rates and the result report.
#pragma once

// The rate in the unit settings.rate_format selects. The text lives in one
// static buffer, overwritten by the next call.
const char* format_rate(double bytes_per_second);

// Three lines on standard output, five with -v.
void print_report();
