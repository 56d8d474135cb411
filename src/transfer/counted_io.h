// Every socket read and write of the transfer, each call counted, failed
// ones too. A failure returns -1 and fills error.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The UDP flow belongs to the sender of the first datagram taken.
struct FlowSender {
  bool known = false;
  net::Endpoint sender;
};

// One stream read: bytes placed in buffer, 0 when the peer closed.
std::int32_t counted_read(net::Socket s, char* buffer, std::int32_t length,
                          net::NetError* error);
// A whole block of length bytes from a stream, less if the peer closed
// first.
std::int32_t counted_block_read(net::Socket s, char* buffer,
                                std::int32_t length, net::NetError* error);
// One datagram from the flow's sender; a datagram from anyone else is read
// and dropped, whatever its size.
std::int32_t counted_datagram_read(net::Socket s, char* buffer,
                                   std::int32_t length, FlowSender* flow,
                                   net::NetError* error);
// The flow's first datagram, from whichever of count sockets it comes to
// (each wait is for the next datagram on any of them), and the socket it
// came to, where the rest of the flow will come.
std::int32_t counted_first_datagram(const net::Socket* sockets, int count,
                                    char* buffer, std::int32_t length,
                                    FlowSender* flow, net::Socket* flow_socket,
                                    net::NetError* error);

// One stream write.
std::int32_t counted_write(net::Socket s, const char* buffer,
                           std::int32_t length, net::NetError* error);
// One datagram to to; a buffer shortage is waited out 18 ms at a time, for
// as long as it lasts.
std::int32_t counted_datagram_write(net::Socket s, const char* buffer,
                                    std::int32_t length,
                                    const net::Endpoint& to,
                                    net::NetError* error);

// Reads every byte of buffer, so received data is really taken in.
void touch_bytes(const char* buffer, std::int32_t length);
