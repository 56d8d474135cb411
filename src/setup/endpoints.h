// Where the transmitter sends.
#pragma once

#include "measure/record.h"
#include "platform/platform.h"

struct RunEndpoints {
  net::Endpoint remote;  // the receiver, for the transmitter
};

// The transmitter's host resolved, at the chosen port, and noted in record
// as the address reached and the peer; a host that cannot be resolved
// ends the run through "bad hostname". Nothing for the receiver.
RunEndpoints prepare_endpoints(TestRecord* record);
