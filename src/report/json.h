// One test as one JSON document on standard output, for --json: the
// settings in force, the record's peer and address, every figure of the
// text report as numbers in base units, the intervals and, on failure, the
// error. Key names are stable; the manual lists each.
#pragma once

#include <vector>

#include "measure/outcome.h"
#include "measure/record.h"
#include "platform/platform.h"

// How the run ended, for the document's last keys.
struct RunEnd {
  int exit_status = 0;
  bool interrupted = false;  // cut short by SIGINT or SIGTERM
  Failure failure;  // none on success
  // The command line was refused before any test: the document has no
  // settings or role, and its error is "usage" with usage_text, the
  // refusal's line (null where the usage message stood alone).
  bool usage = false;
  const char* usage_text = nullptr;
  int test_number = 0;  // the test's number under --serve; 0: no "test" key
};

// The whole document, then a line break, on standard output.
void print_json_report(const TestRecord& record, const RunEnd& end);

// Under --parallel: the document of sum, the streams' sum, with a
// "streams" array before "interrupted": each stream's number, peer,
// report and intervals, and its error (null when it had none).
struct StreamEnd {
  const TestRecord* record;
  Failure failure;  // none when the stream did not fail
};
void print_json_streams_report(const TestRecord& sum,
                               const std::vector<StreamEnd>& streams,
                               const RunEnd& end);
