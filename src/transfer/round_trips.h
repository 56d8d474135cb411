// --rr: the request/response test, the data phase of its own. The
// transmitter sends requests of buflen bytes, up to --burst at once, and
// times each from its send to the arrival of the whole response; the
// receiver answers each whole request at once with response_length bytes.
// Every request and response begins with the --seq header
// (transfer/seq_header.h), the response echoing its request's number and
// send time, then the pattern. The transmitter's first bytes (TCP) or
// datagram (UDP) are the hello of setup/hello.h.
#pragma once

#include "measure/outcome.h"
#include "measure/record.h"
#include "setup/endpoints.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"

// The test's data phase and end on sockets: -n transactions (or --time's,
// or until an interrupt), their figures into record->round_trips, its
// bytes (the requests') and calls into record->totals as a bulk test's.
// TCP: a transaction that makes no progress for --rr-timeout ends the test
// with its line. UDP: a response that has not come within --rr-timeout is
// counted lost and never taken after; the transmitter ends with four end
// markers, at which the receiver ends.
TestOutcome run_round_trips(const RunSockets& sockets,
                            const TransferBuffer& buffer,
                            const RunEndpoints& endpoints, TestRecord* record);
