// Every socket read and write of the transfer goes through these, and each
// call is counted in the record's io_calls, a failed one too. A failure returns
// -1 and fills error. They count and nothing else: what a result means is
// the transfer's business.
#pragma once

#include <cstdint>

#include "measure/record.h"
#include "platform/platform.h"

// One stream read: bytes placed in buffer, 0 when the peer closed.
std::int32_t counted_read(TestRecord* record, net::Socket s, char* buffer,
                          std::int32_t length, net::NetError* error);
// A whole block of length bytes from a stream, in as many reads as it
// takes; less if the peer closed or an interrupt came first. A receive
// timeout fails it only before its first byte.
std::int32_t counted_block_read(TestRecord* record, net::Socket s, char* buffer,
                                std::int32_t length, net::NetError* error);
// One datagram and its sender (filled also when it was too long).
std::int32_t counted_datagram_read(TestRecord* record, net::Socket s,
                                   char* buffer, std::int32_t length,
                                   net::Endpoint* sender, net::NetError* error);
// One read of what may be a train of datagrams the kernel coalesced
// (--gro), its sender, and the size of each datagram but the last, which
// may be shorter (the length read when it was no train).
std::int32_t counted_datagram_train_read(TestRecord* record, net::Socket s,
                                         char* buffer, std::int32_t length,
                                         net::Endpoint* sender,
                                         std::int32_t* segment_size,
                                         net::NetError* error);

// One stream write.
std::int32_t counted_write(TestRecord* record, net::Socket s,
                           const char* buffer, std::int32_t length,
                           net::NetError* error);
// One datagram to to.
std::int32_t counted_datagram_write(TestRecord* record, net::Socket s,
                                    const char* buffer, std::int32_t length,
                                    const net::Endpoint& to,
                                    net::NetError* error);

// --zerocopy: one stream write of the first length bytes of file.
std::int32_t counted_file_write(TestRecord* record, net::Socket s,
                                net::File file, std::int32_t length,
                                net::NetError* error);
// --skip-rx-copy: one stream read whose bytes the kernel drops.
std::int32_t counted_discard_read(TestRecord* record, net::Socket s,
                                  std::int32_t length, net::NetError* error);
// --skip-rx-copy: counted_datagram_read, or with segment_size
// counted_datagram_train_read, placing only head_length bytes in head.
std::int32_t counted_datagram_head_read(TestRecord* record, net::Socket s,
                                        char* head, std::int32_t head_length,
                                        std::int32_t length,
                                        net::Endpoint* sender,
                                        std::int32_t* segment_size,
                                        net::NetError* error);
