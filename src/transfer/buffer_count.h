// The transmitter's count of what it sends: -n buffers, or under --rr
// transactions, compared with 0 before each decrement, so a negative count
// runs until a write falls short or the 32-bit count wraps back to 0. With
// --time and no -n there is none.
#pragma once

#include <cstdint>

#include "settings/plan.h"

struct BufferCount {
  bool limited;
  std::uint32_t left;
};

inline BufferCount buffer_count(const TestPlan& plan) {
  return { !(plan.run_seconds > 0) || plan.nbuf_given,
           static_cast<std::uint32_t>(plan.nbuf) };
}

inline bool take_buffer(BufferCount* count) {
  if (!count->limited) {
    return true;
  }
  if (count->left == 0) {
    return false;
  }
  --count->left;
  return true;
}
