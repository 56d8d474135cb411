// Every socket read and write of the transfer, each call counted.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Bytes placed in buffer, 0 when a TCP peer closed, negative on failure.
// UDP: one datagram from the flow's sender; others are read and dropped.
std::int32_t counted_read(SOCKET s, char* buffer, std::int32_t length);

// The result of the last send or sendto. A UDP write that meets a buffer
// shortage waits 18 ms and tries again for as long as it lasts.
std::int32_t counted_write(SOCKET s, const char* buffer, std::int32_t length);

// A whole block of length bytes from a stream, less if the peer closed
// first; -1 after a failed read.
std::int32_t wrex_mread(SOCKET s, char* buffer, std::int32_t length);

int short_pause(std::int32_t microseconds);
