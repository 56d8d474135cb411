// The walk over the bytes received (the pattern sent is the buffer's, in
// setup/transfer_buffer.h).
#pragma once

#include <cstdint>

// Reads every byte of buffer, so received data is really taken in.
void touch_bytes(const char* buffer, std::int32_t length);
