// What platform_posix.cpp and platform_win32.cpp compute the same way,
// over the names both systems' socket headers share: the interrupt flag
// and the repeat-signal rule, endpoints as system addresses, the option
// table, the host look-up's steps, threads and the lock. Private to
// src/platform/.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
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

#ifdef _WIN32
using AddressLength = int;
#else
using AddressLength = socklen_t;
#endif

// An endpoint as the system's address, for bind, connect and sendto.
struct SystemAddress {
  sockaddr_storage storage;
  AddressLength length;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};
// AF_INET or AF_INET6; AF_UNSPEC, which the system refuses, for a family
// the tool does not know.
int system_family(int family);
SystemAddress to_system(const Endpoint& endpoint);
// A family other than the two the tool uses leaves family 0, which matches
// no flow.
Endpoint from_system(const sockaddr_storage& address);

#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif
inline NativeSocket native(Socket s) {
  return static_cast<NativeSocket>(s);
}

// Each system's failure of the socket call that just returned (errno,
// WSAGetLastError), and of an option it lacks (10042); both always false,
// so a failure path reads "return fail_last_call(error);".
bool fail_last_call(NetError* error);
bool fail_missing_option(NetError* error);

// What each system does to a socket it just made (Windows ties it to its
// event; false, the socket closed, when it cannot), and to a socket about
// to be bound (POSIX lets a listener take a port in TIME_WAIT).
bool adopt_socket(Socket s, NetError* error);
bool prepare_bind(Socket s, NetError* error);

// The level and name of an option both systems set alike; false for the
// UDP offloads, which each system sets its own way (set_offload_option).
bool option_name(Option option, int* level, int* name);
bool set_offload_option(Socket s, Option option, int value, NetError* error);
// Each system's answer for option_missing (platform.h).
const char* option_missing_here(Option option);

// Each system's reading of a failed look-up, for look_up_host: after
// gethostbyname gave no entry; after getaddrinfo gave result (not 0); and
// the resolver's code for a name known without an address of the family.
NetError host_lookup_error();
NetError address_lookup_error(int result);
NetError resolver_error(int code);

}  // namespace common
}  // namespace net
