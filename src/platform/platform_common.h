// What platform_posix.cpp and platform_win32.cpp compute the same way,
// over the names both systems' socket headers share: the interrupt flag
// and the repeat-signal rule, endpoints as system addresses, the option
// table, the host look-up's steps. Private to src/platform/.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace net {
namespace common {

// Set by the first interrupt once catch_interrupts has run, and read by
// every thread and by the handler: lock-free, so a handler may touch it.
extern std::atomic<bool> interrupted;
static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler sets the interrupt flag");

enum class Interrupt {
  first,         // sets the flag: the run ends with its report
  repeat,        // the same request again within a second: nothing
  ends_process,  // a later one or another kind: the system's own action
};
// The rule for an interrupt of kind (the signal's number, the console
// event's) at now_ms on a clock that never steps; safe in a handler.
Interrupt take_interrupt(int kind, std::int64_t now_ms);

}  // namespace common
}  // namespace net
