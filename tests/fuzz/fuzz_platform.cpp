// The few platform calls the command line and the set-up before the socket
// reach, without a network: one host name is known, every other fails as a
// failed look-up does, and no resolver is ever asked.
#include "platform/platform.h"

// The system's own constants below, not the Windows ones.
#undef AF_INET
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef SOL_SOCKET
#undef SO_DEBUG
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef IPPROTO_TCP
#undef TCP_NODELAY
#undef INADDR_ANY
#undef INADDR_NONE

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace net {

hostent* gethostbyname(const char* name) {
  static std::uint32_t loopback;
  static char* address_list[2] = { reinterpret_cast<char*>(&loopback),
                                   nullptr };
  static char host_name[] = "localhost";
  static hostent entry;
  if (std::strcmp(name, host_name) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  loopback = ::htonl(INADDR_LOOPBACK);
  entry.h_name = host_name;
  entry.h_addrtype = 2;  // the Windows AF_INET the tool expects
  entry.h_length = 4;
  entry.h_addr_list = address_list;
  return &entry;
}

// Pure text to number conversions: the C library's own serve.
unsigned long inet_addr(const char* text) {
  return static_cast<unsigned long>(::inet_addr(text));
}

std::uint16_t(htons)(std::uint16_t host_short) {
  return ::htons(host_short);
}

}  // namespace net
