// --svg: a standalone picture of one test, drawn from its record: the rate
// of each interval for each stream and their sum, in decimal Mbit/s, and
// with --detail the loss or retransmits per interval on a second axis.
#pragma once

#include <string>
#include <vector>

#include "measure/record.h"

// The whole document. whole is the test's record (under --parallel the
// sum, drawn thicker); streams are --parallel's records, none otherwise.
// Each line is a <polyline> with its values in data attributes ("data-end"
// seconds, "data-mbits" or "data-count"), and the plot's <g> gives the
// scale ("data-x0", "data-x-per-second", "data-y0", "data-y-per-mbit",
// "data-y-per-count") that turns its points back into them.
std::string format_svg(const TestRecord& whole,
                       const std::vector<const TestRecord*>& streams);

// The file of test number (from 1) under --serve: the number before the
// extension ("run.svg", 3: "run-3.svg"; "run": "run-3"); path itself for
// 0, the one test of a run.
std::string svg_file_name(const char* path, int test_number);

// Writes the test's picture to its file; false, with a line on standard
// error, when it cannot be written. Nothing (true) without --svg or for a
// test that measured nothing.
bool write_svg(const TestRecord& whole,
               const std::vector<const TestRecord*>& streams, int test_number);
