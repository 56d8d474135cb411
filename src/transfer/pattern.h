// The bytes of the transfer: the pattern sent, and the walk over what is
// received.
#pragma once

#include <cstdint>

// The printable test pattern: byte i holds 0x20 + i mod 95. A length of 0
// or less writes nothing.
void fill_pattern(char* buffer, std::int32_t length);

// Reads every byte of buffer, so received data is really taken in.
void touch_bytes(const char* buffer, std::int32_t length);
