// Where the transmitter sends.
#pragma once

#include "platform/platform.h"

extern net::Endpoint remote_endpoint;  // the receiver, for the transmitter

// The transmitter's host resolved, at the chosen port; a host that cannot
// be resolved ends the run through "bad hostname". Nothing for the
// receiver.
void prepare_endpoints();
