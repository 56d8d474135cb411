// UDP segmentation offload: the transmitter hands the kernel many whole
// datagrams per send (--gso) and the receiver takes the trains the kernel
// coalesced (--gro), while every datagram on the wire and every judgement
// of one stays what it is without them.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "setup/socket.h"
#include "transfer/udp_flow.h"

// --gso: the pattern, buflen bytes from its start, repeated datagrams times
// one after another, so each datagram the kernel cuts from a send carries
// the same bytes as one sent alone.
void fill_datagram_batch(char* buffer, std::int32_t buflen,
                         std::int32_t datagrams);

// --gro: the last read train and how much of it has been handed on.
struct Train {
  std::int32_t length = 0;   // bytes read
  std::int32_t segment = 0;  // size of each datagram but the last
  std::int32_t taken = 0;    // bytes of it already judged
  net::Endpoint sender;
  net::Socket socket = net::no_socket;
};

// The flow's next datagram, as read_flow_datagram gives it: its length,
// -1 with error, or flow_read_timed_out. Each datagram of a coalesced train
// is judged on its own, in order, by its length against buflen and by its
// sender, exactly as a datagram read alone: a marker at the end of a train
// is a marker, a stranger's train is dropped, and one longer than buflen
// from the flow fails the read as too long. A new train is read into
// buffer, which holds gro_read_length(buflen) bytes, only when the last
// one is used up.
std::int32_t read_flow_segment(TestRecord* record, const RunSockets& sockets,
                               char* buffer, std::int32_t buflen, Train* train,
                               Flow* flow, std::int64_t wake_us,
                               net::NetError* error);
