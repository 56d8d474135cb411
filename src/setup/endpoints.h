// Where the transmitter sends.
#pragma once

#include "platform/platform.h"

extern net::Endpoint remote_endpoint;  // the receiver, for the transmitter
extern const char* host_argument;      // the transmitter's host, as typed

// Takes the usage exit when the transmitter has no host argument, and ends
// the run through "bad hostname" when its name cannot be resolved.
void prepare_endpoints(int argc, char* const argv[]);

// The number rule, then a look-up by name: fills found (port 0) or error.
bool resolve_host(const char* host, net::Endpoint* found, net::NetError* error);
