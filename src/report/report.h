// The banner and the result report: the run's settings and figures as the
// text report gives them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measure/record.h"
#include "settings/plan.h"

// A rate as the report prints it, held by value.
struct RateText {
  char text[64];
};

// The rate in the unit the -f letter unit selects: "%.2f" and the unit's
// name, in kilobytes for any letter without a unit of its own. Units are
// powers of 1024; with decimal (--si), those of bits (k, m, g) are 10^3,
// 10^6 and 10^9 bits.
RateText format_rate(char unit, double bytes_per_second, bool decimal);

// "1.2user 0.2sys 0:08real 17%": user and system time, elapsed time and CPU
// share of the interval, each difference truncated to what it shows.
struct UsageText {
  char text[128];
};
UsageText format_usage_summary(const RunTotals& t);

// m:ss below an hour, h:mm:ss from an hour on, cut to fit size bytes.
void format_elapsed(std::int64_t seconds, char* out, std::size_t size);

// One line on standard output with the settings in force.
void print_banner(const TestPlan& plan);

// Three lines on standard output, five with -v, the last of which gives
// the address of the transfer buffer's first byte. Under --parallel each
// line has the record's stream label after the tag.
void print_report(const TestRecord& record, const void* buffer_start);

// --detail: the line of the path's figures after the report, where the
// side has any.
void print_detail_report(const TestRecord& record);
// --exchange, on the transmitter, after its own report: the receiver's
// figures as the lines of figures of its report, each tagged "receiver:"
// (none with --json, whose document holds them), or the line on standard
// error saying that none, or none usable, came.
void print_receiver_report(const TestRecord& record);
