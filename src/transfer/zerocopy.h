// Moving the bytes without copying them through the process: the
// transmitter's --zerocopy sends the pattern from a memory file (made at
// set-up, setup/resources.h), the receiver's --skip-rx-copy has the kernel
// count and drop what arrives.
#pragma once

#include <cstdint>

// The bytes of each datagram --skip-rx-copy still places in the buffer: a
// marker and a "too long" are judged by the length alone, which comes back
// whole, so none. A header the receiver must read goes here.
constexpr std::int32_t received_head_length = 0;
