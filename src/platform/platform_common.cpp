// The parts of the platform layer written once for both systems; see
// platform_common.h.
#include "platform/platform_common.h"

namespace net {
namespace common {

std::atomic<bool> interrupted{ false };

namespace {

// Which interrupt came first and when, for the repeat rule.
std::atomic<int> first_kind{ 0 };
std::atomic<std::int64_t> first_ms{ 0 };
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "a signal handler sets the first interrupt's kind and time");

// A second interrupt this soon after the first, and of its kind, is the
// same request sent twice (timeout(1) signals the child and then its
// group; a key held down repeats): it changes nothing.
constexpr std::int64_t repeat_window_ms = 1000;

}  // namespace

Interrupt take_interrupt(int kind, std::int64_t now_ms) {
  if (!interrupted.load()) {
    first_kind.store(kind);
    first_ms.store(now_ms);
    interrupted.store(true);
    return Interrupt::first;
  }
  return kind == first_kind.load() && now_ms - first_ms.load() < repeat_window_ms
             ? Interrupt::repeat
             : Interrupt::ends_process;
}

}  // namespace common

bool interrupt_requested() {
  return common::interrupted.load();
}

}  // namespace net
