// The data phase and the end of the run's transfer: the pattern goes out,
// the receiver counts what arrives.
#pragma once

#include "platform/platform.h"
#include "setup/socket.h"
#include "transfer/zerocopy.h"

enum class TransferEnd {
  complete,
  failed,       // a socket call of the data phase failed
  interrupted,  // SIGINT or SIGTERM cut the phase short
};

// The measured interval and what it holds. With -s, the transmitter sends
// up to nbuf buffers or for --time seconds (UDP between a start and an end
// marker) and the receiver reads until the stream ends or, over UDP, the
// second marker. After the interval the transmitter ends its stream (TCP)
// or sends four more end markers (UDP), an interrupted one too; a TCP
// transmitter that was not interrupted then waits up to 10 s for the
// receiver's end of the connection, and a reset or no end at all fails the
// run. On failure error is the failing call's. With --zerocopy each write
// sends from pattern's file, which set-up made.
TransferEnd run_transfer(const RunSockets& sockets, net::NetError* error,
                         const PatternFile& pattern = PatternFile{});

// After the report: the closing one-second pause, then the receiving side
// of the connection is shut.
void close_transfer(const RunSockets& sockets);
