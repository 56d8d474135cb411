// Where the transmitter sends.
#pragma once

#include "measure/record.h"
#include "platform/platform.h"
#include "report/failure.h"

struct RunEndpoints {
  net::Endpoint remote;  // the receiver, for the transmitter
};

// The transmitter's host resolved, at the chosen port, into endpoints and
// noted in record as the address reached and the peer; a host that cannot
// be resolved is the "bad hostname" failure. Nothing for the receiver.
Failure prepare_endpoints(TestRecord* record, RunEndpoints* endpoints);
