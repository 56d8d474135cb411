#include "transfer/pattern.h"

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
