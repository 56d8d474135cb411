// The data phase and the end of the run's transfer: the pattern goes out,
// the receiver counts what arrives.
#pragma once

#include "measure/outcome.h"
#include "measure/record.h"
#include "platform/platform.h"
#include "setup/endpoints.h"
#include "setup/resources.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"


// The measured interval and what it holds. With -s, the transmitter sends
// up to nbuf buffers or for --time seconds (UDP between a start and an end
// marker) and the receiver reads until the stream ends or, over UDP, the
// second marker. After the interval the transmitter ends its stream (TCP)
// or sends four more end markers (UDP), an interrupted one too; a TCP
// transmitter that was not interrupted then waits up to 10 s for the
// receiver's end of the connection, and a reset or no end at all fails the
// run. Every send and receive uses buffer, but a TCP send comes from
// pattern's file when it has one (--zerocopy); the UDP transmitter sends to
// endpoints.remote. Adds what it measured to record and returns how the
// phase ended; a failed one's failure is the "IO" failure with the failing
// call's error. With --idle the receiver
// ends the phase once no data came for that long (a TCP connection from its
// accept on, a UDP flow from its first datagram), within a tenth more. A
// UDP receiver takes no datagram of sockets.previous_sender into a new
// flow: those are the test before's late ones.
//
// With --exchange the receiver that saw the transmitter's end sends its
// figures back, and the transmitter takes them into record in its wait for
// the receiver's end (TCP) or within a second after its markers (UDP); see
// transfer/exchange.h.
TestOutcome run_transfer(const RunSockets& sockets,
                         const TransferBuffer& buffer,
                         const PatternFile& pattern,
                         const RunEndpoints& endpoints, TestRecord* record);

// After the report: the closing one-second pause, then the receiving side
// of the connection is shut.
void close_transfer(const RunSockets& sockets);
