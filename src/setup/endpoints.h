// The run's two IPv4 endpoints.
#pragma once

#include "platform/platform.h"

extern net::sockaddr_in local_endpoint;  // what the socket is bound to
extern net::sockaddr_in remote_endpoint;  // the receiver, for the transmitter
extern const char* host_argument;  // the transmitter's host, as typed

// Takes the usage exit when the transmitter has no host argument, and ends
// the run through "bad hostname" when its name cannot be resolved.
void prepare_endpoints(int argc, char* const argv[]);
