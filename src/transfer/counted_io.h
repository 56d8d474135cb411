// Every socket read and write of the transfer goes through these, and each
// call is counted in totals.io_calls, a failed one too. A failure returns
// -1 and fills error. They count and nothing else: what a result means is
// the transfer's business.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// One stream read: bytes placed in buffer, 0 when the peer closed.
std::int32_t counted_read(net::Socket s, char* buffer, std::int32_t length,
                          net::NetError* error);
// A whole block of length bytes from a stream, in as many reads as it
// takes; less if the peer closed first. A receive timeout fails it only
// before its first byte.
std::int32_t counted_block_read(net::Socket s, char* buffer,
                                std::int32_t length, net::NetError* error);
// One datagram and its sender (filled also when it was too long).
std::int32_t counted_datagram_read(net::Socket s, char* buffer,
                                   std::int32_t length, net::Endpoint* sender,
                                   net::NetError* error);

// One stream write.
std::int32_t counted_write(net::Socket s, const char* buffer,
                           std::int32_t length, net::NetError* error);
// One datagram to to.
std::int32_t counted_datagram_write(net::Socket s, const char* buffer,
                                    std::int32_t length,
                                    const net::Endpoint& to,
                                    net::NetError* error);
