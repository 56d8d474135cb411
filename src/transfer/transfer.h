// The data phase: the pattern goes out, the receiver counts what arrives.
#pragma once

#include "platform/platform.h"

// Transmitter: up to nbuf buffers (UDP between a start and an end marker).
// Receiver: reads until the stream ends or, over UDP, the second marker.
// False, with the failing call's error, when a socket call failed.
bool run_transfer(net::NetError* error);

// The UDP transmitter's four markers after its timer has stopped, in case
// the first end marker was lost.
void send_extra_end_markers();
