// --exchange: the receiver's figures go back to the transmitter at the end
// of a test, as the record of measure/figures_record.h. Each call takes one
// test's record and its socket or flow, so a receiver that serves test
// after test answers each transmitter with its own figures. None of these
// calls is counted among the test's I/O calls: the figures sent are the
// ones the receiver prints.
#pragma once

#include <cstdint>

#include "measure/record.h"
#include "platform/platform.h"

// The figures of this side's test as it sends them back: its totals and,
// on a --seq UDP receiver, its counts and jitter.
ExchangedFigures figures_to_send(const TestRecord& record);

// TCP receiver, once the transmitter's end of the stream was read: the
// record, then the end of this side's stream. Then it reads until the
// transmitter's end (at once, when that was read already), for at most
// bound_us, so this side never closes with data unread, which would reset
// the connection under the transmitter.
void send_figures_on_stream(const TestRecord& record, net::Socket s,
                            std::int64_t bound_us);

// UDP: whether a flow that moved this many bytes of data is answered. A
// flow's sender may be spoofed, so the three copies of the answer must not
// be larger than the flow (3 x 128 bytes, the longest record): a smaller
// one is not answered, and its transmitter does not wait for an answer.
bool flow_large_enough(double bytes);

// UDP receiver, answering the flow's end marker: the record to the flow's
// sender, three times a few milliseconds apart against loss, when the
// flow is large enough.
void send_figures_datagram(const TestRecord& record, net::Socket s,
                           const net::Endpoint& to);

// TCP transmitter, its stream ended and the socket readable: what the
// receiver sends before its end, at most figures_record_most bytes and one
// more, each further wait within bound_us, into record->receiver_answer;
// a record no receiver of this test could send is unusable (see
// figures_possible).
// False, with error, only when nothing came and the read or the wait
// failed: the receiver's end was not seen, as without --exchange.
bool read_figures_on_stream(net::Socket s, std::int64_t bound_us,
                            TestRecord* record, net::NetError* error);

// UDP transmitter, after its end markers: the first sound record from
// receiver (the address and port the datagrams went to) within bound_us,
// into record->receiver_answer. Datagrams from anyone else are dropped.
void read_figures_datagram(net::Socket s, const net::Endpoint& receiver,
                           std::int64_t bound_us, TestRecord* record);
