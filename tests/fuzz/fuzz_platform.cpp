// The few platform calls the command line and the set-up before the socket
// reach, without a network: one host name is known, every other fails as a
// failed look-up does, and no resolver is ever asked.
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace net {

ErrorText error_text(const NetError& error) {
  ErrorText out;
  std::snprintf(out.text, sizeof out.text, "%s", std::strerror(error.system));
  return out;
}

bool look_up_host(const char* name, int family, Endpoint* found,
                  NetError* error) {
  if (family != family_ipv4 || std::strcmp(name, "localhost") != 0) {
    error->code = code_host_not_found;
    error->system = 0;
    return false;
  }
  *found = Endpoint();
  const unsigned char loopback[4] = { 127, 0, 0, 1 };
  std::memcpy(found->address, loopback, 4);
  return true;
}

// Linked in with what prints and measures; never reached before a socket.
void address_text(const Endpoint&, char out[address_text_size]) {
  out[0] = '\0';
}

std::int64_t monotonic_microseconds() {
  return 0;
}

std::int64_t monotonic_nanoseconds() {
  return 0;
}

std::int64_t monotonic_resolution_nanoseconds() {
  return 1;
}

bool process_cpu_times(std::int64_t*, std::int64_t*) {
  return false;
}

// A failure names whether an interrupt came; none comes here.
bool interrupt_requested() {
  return false;
}

// The output lock: the fuzzer runs one thread, so holding it is nothing.
struct Lock {};

Lock* make_lock() {
  static Lock lock;
  return &lock;
}

void take_lock(Lock*) {}

void give_back_lock(Lock*) {}

// The JSON error object names the error; the command line's have none.
const char* error_name(const NetError&) {
  return nullptr;
}

// --congestion is tried on a socket of its own, which never opens here:
// the option reader then leaves the verdict to the test's socket.
const char* option_missing(Option) {
  return nullptr;
}

Socket open_socket(int, bool, NetError* error) {
  error->code = code_system_failure;
  error->system = 0;
  return no_socket;
}

bool set_congestion(Socket, const char*, NetError*) {
  return false;
}

void close_socket(Socket) {}

}  // namespace net
