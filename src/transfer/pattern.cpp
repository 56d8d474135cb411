#include "transfer/pattern.h"

void fill_pattern(char* buffer, std::int32_t length) {
  unsigned char c = 0;  // wraps from 255 to 0, keeping the 128-step cycle
  for (std::int32_t i = 0; i < length; ++i) {
    while ((c & 0x7F) < 0x20 || (c & 0x7F) == 0x7F) {
      ++c;
    }
    buffer[i] = static_cast<char>(c & 0x7F);
    ++c;
  }
}

// Stored where the compiler must assume it is read, so the walk over the
// received bytes cannot be optimised away; one per thread, so streams that
// touch their bytes at once never share it.
static thread_local volatile std::uint32_t touch_sum;

void touch_bytes(const char* buffer, std::int32_t length) {
  std::uint32_t sum = 0;  // unsigned: a long block must wrap, not overflow
  for (std::int32_t i = 0; i < length; ++i) {
    sum += static_cast<std::uint32_t>(static_cast<signed char>(buffer[i]));
  }
  touch_sum = sum;
}
