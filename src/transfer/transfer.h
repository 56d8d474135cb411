// The data phase and the end of the run's transfer: the pattern goes out,
// the receiver counts what arrives.
#pragma once

#include "platform/platform.h"
#include "setup/socket.h"

// The measured interval and what it holds. With -s, the transmitter sends
// up to nbuf buffers (UDP between a start and an end marker) and the
// receiver reads until the stream ends or, over UDP, the second marker.
// After the interval the transmitter ends its stream (TCP) or sends four
// more end markers (UDP). False, with the failing call's error, when a
// socket call of the data phase failed.
bool run_transfer(const RunSockets& sockets, net::NetError* error);

// After the report: the closing one-second pause, then the receiving side
// of the connection is shut.
void close_transfer(const RunSockets& sockets);
