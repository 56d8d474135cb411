// --parallel: several streams of one test at once, each on a thread of its
// own with its own record, buffer and sockets.
#pragma once

#include <vector>

#include "measure/record.h"

// Runs the test as settings.streams streams: set-up of each in turn (the
// listening side takes them from one address, and goes on with fewer when
// the rest do not come within 5 s of the one before; over UDP each stream
// has a port of its own, -p and the ones after it), then the data
// phases at once, today's loop on each thread, then a report block per
// stream and one for their sum. An interrupt ends every stream. Returns the
// exit status as run_once does; a stream that failed fails the test, and
// so do fewer streams than asked, or more (a further connection from the
// transmitter's address while they run). Numbered test_number under
// --serve, with *came as run_set_up_test says (run/run.h).
int run_streams(int test_number, bool* came);

// The streams' sum of the records (at least one): their bytes and calls,
// over the time from the first one's start to the last one's end, with
// the CPU clocks read there, their interval lines added up and, when every
// one has them, the other side's figures summed the same way; numbered
// sum_of_streams.
TestRecord sum_stream_records(const std::vector<const TestRecord*>& records);
