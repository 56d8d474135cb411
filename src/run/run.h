// One test, from the settings to its end.
#pragma once

#include "measure/record.h"
#include "report/failure.h"
#include "transfer/transfer.h"

// Runs one test as the settings ask: set-up, the data phase, the report,
// and any failure on the way, printed here alone. Returns the exit status:
// 0 for a complete test, 1 for a failure, an interrupt or a report that
// never reached standard output.
int run_once();

// The end of a test that failed: its lines on standard error and, with
// --json, its document (numbered test_number, 0 for none) as its last
// word. Always status 1.
int end_with_failure(const TestRecord& record, const Failure& failure,
                     int test_number);

// The end of a test whose data phase ended as end says (never failed):
// the idle line if --idle ended it, then the text report or, with --json,
// the document. 0 for a complete test; 1 for one cut short by an
// interrupt or --idle, or whose report did not reach standard output.
int end_with_report(const TestRecord& record, TransferEnd end,
                    const void* buffer_start, int test_number);
