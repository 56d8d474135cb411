// One test on sockets already set up, and its end: what a one-shot run, a
// server's loop and each stream of --parallel all call.
#pragma once

#include "measure/outcome.h"
#include "measure/record.h"
#include "setup/endpoints.h"
#include "setup/resources.h"
#include "setup/socket.h"

// The test's data phase and its end-of-phase handshake on sockets, with
// the buffer and pattern file of resources; adds what it measured to record and returns
// how it ended. Prints nothing but the data phase's own lines.
TestOutcome run_test(const RunSockets& sockets,
                     const TestResources& resources,
                     const RunEndpoints& endpoints, TestRecord* record);

// The end of a test as outcome says, numbered test_number (0 for none).
// A failure: its lines on standard error, the stream's label from the
// record, and, with --json, its document as its last word; status 1. Else
// the idle or max-time line if one of them ended it, then the text report
// (the buffer at buffer_start, for -v) or, with --json, the document: 0
// for a complete test; 1 for one cut short by an interrupt, --idle or
// --max-time, or whose report did not reach standard output.
int finish_test(const TestRecord& record, const TestOutcome& outcome,
                const void* buffer_start, int test_number);
