// The platform layer over Windows Sockets 2 and the Win32 process services.
//
// Every call that reaches the network is one Windows Sockets call, so the
// tool's counts of socket calls are counts of what the system did. A failed
// call reports WSAGetLastError as both numbers of its NetError: the code is
// the tool's vocabulary as it is, and the system's number on Windows is the
// same code. Its text is the system's own, from its message table.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Set by the first Ctrl-C or Ctrl-Break once watch_interrupts has run; the
// handler runs on a thread of its own.
volatile std::sig_atomic_t interrupted = 0;

// The sockets the handler closes, so a blocking call on one of them
// returns. A few suffice: the tool watches its data sockets.
constexpr int most_watched = 8;
SOCKET watched[most_watched];
int watched_count = 0;

net::NetError windows_sockets_error(int code) {
  net::NetError error;
  error.code = code;
  error.system = code;
  return error;
}

// Fills error from the last failed Windows Sockets call; always false, so a
// failure path reads "return fail(error);". Once the handler has closed the
// watched sockets, whatever a failing call says (WSAENOTSOCK, WSAEINTR,
// an aborted operation, by version) comes of the interrupt, and says so.
bool fail(net::NetError* error) {
  int code = interrupted ? WSAEINTR : WSAGetLastError();
  if (error != nullptr) {
    *error = windows_sockets_error(code);
  }
  return false;
}

// The first Ctrl-C or Ctrl-Break closes the watched sockets, which ends a
// blocking call on any of them; the second is left to the next handler,
// the system's, which ends the process. A console's closing or the end of
// a session is left to it at once.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  if (interrupted) {
    return FALSE;
  }
  interrupted = 1;
  for (int i = 0; i < watched_count; ++i) {
    closesocket(watched[i]);
  }
  return TRUE;
}

SOCKET system_socket(net::Socket s) {
  return static_cast<SOCKET>(s);
}

// AF_UNSPEC for a family the tool does not know: the system refuses it.
int system_family(int family) {
  if (family == net::family_ipv4) {
    return AF_INET;
  }
  if (family == net::family_ipv6) {
    return AF_INET6;
  }
  return AF_UNSPEC;
}

// The system's address for an endpoint; gives its length.
int to_system(const net::Endpoint& endpoint, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (endpoint.family == net::family_ipv6) {
    sockaddr_in6* address = reinterpret_cast<sockaddr_in6*>(out);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(endpoint.port);
    std::memcpy(&address->sin6_addr, endpoint.address,
                sizeof address->sin6_addr);
    address->sin6_scope_id = endpoint.scope_id;
    return static_cast<int>(sizeof *address);
  }
  sockaddr_in* address = reinterpret_cast<sockaddr_in*>(out);
  address->sin_family = static_cast<decltype(address->sin_family)>(
      system_family(endpoint.family));
  address->sin_port = htons(endpoint.port);
  std::memcpy(&address->sin_addr, endpoint.address, sizeof address->sin_addr);
  return static_cast<int>(sizeof *address);
}

// The endpoint of a system address; a family other than the two the tool
// uses leaves an empty endpoint, which matches no flow.
void from_system(const sockaddr* address, net::Endpoint* out) {
  *out = net::Endpoint();
  if (address->sa_family == AF_INET6) {
    const sockaddr_in6* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
    out->family = net::family_ipv6;
    out->port = ntohs(ipv6->sin6_port);
    std::memcpy(out->address, &ipv6->sin6_addr, sizeof ipv6->sin6_addr);
    out->scope_id = ipv6->sin6_scope_id;
  } else if (address->sa_family == AF_INET) {
    const sockaddr_in* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    out->port = ntohs(ipv4->sin_port);
    std::memcpy(out->address, &ipv4->sin_addr, sizeof ipv4->sin_addr);
  } else {
    out->family = 0;
  }
}

sockaddr* as_sockaddr(sockaddr_storage* address) {
  return reinterpret_cast<sockaddr*>(address);
}

std::int64_t filetime_microseconds(const FILETIME& time) {
  ULARGE_INTEGER units;  // of 100 ns
  units.LowPart = time.dwLowDateTime;
  units.HighPart = time.dwHighDateTime;
  return static_cast<std::int64_t>(units.QuadPart / 10);
}

}  // namespace

namespace net {

// The message table has texts for most Windows Sockets codes; where it has
// none (wine lacks several, 10048 among them) the code itself is named,
// except for the missing option the layer reports for the offloads, which
// gets the text POSIX gives it. A C library failure has code 0 and the C
// library's text.
const char* error_text(const NetError& error) {
  static char text[512];
  if (error.code == 0) {
    return std::strerror(error.system);
  }
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error.code), 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ')) {
    --length;
  }
  if (length == 0 && error.code == WSAENOPROTOOPT) {
    std::snprintf(text, sizeof text, "Protocol not available");
  } else if (length == 0) {
    std::snprintf(text, sizeof text, "Windows Sockets error %d", error.code);
  } else {
    text[length] = '\0';
  }
  return text;
}

// A failed start is not tested here: every later socket call then fails
// with WSANOTINITIALISED, and the first one to fail reports it.
void start_platform() {
  // A redirected stderr gets a full buffer from msvcrt, so a line would
  // wait there until exit, and anything written around that buffer (as
  // perror does) would come out ahead of it. Unbuffered, as standard error
  // is meant to be, every piece lands when and in the order it is written.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

Socket open_socket(int family, bool datagram, NetError* error) {
  SOCKET s =
      socket(system_family(family), datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    fail(error);
    return no_socket;
  }
  // Windows makes IPv6 sockets IPv6-only by default today, but says so
  // nowhere that binds it; the tool's IPv4 socket owns IPv4.
  if (family == family_ipv6) {
    DWORD only = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY,
                   reinterpret_cast<const char*>(&only),
                   static_cast<int>(sizeof only)) == SOCKET_ERROR) {
      fail(error);
      closesocket(s);
      return no_socket;
    }
  }
  return static_cast<Socket>(s);
}

bool bind_port(Socket s, int family, std::uint16_t port, NetError* error) {
  // An all-zero address is INADDR_ANY and in6addr_any.
  Endpoint any;
  any.family = family;
  any.port = port;
  sockaddr_storage address;
  int length = to_system(any, &address);
  if (bind(system_socket(s), as_sockaddr(&address), length) == SOCKET_ERROR) {
    return fail(error);
  }
  return true;
}

bool set_option(Socket s, Option option, int value, NetError* error) {
  int level = SOL_SOCKET;
  int name = 0;
  switch (option) {
  // The segmentation offloads of Windows (UDP_SEND_MSG_SIZE and its
  // receiving half) work otherwise and wine has neither; the tool offers
  // them where they work as it expects.
  case Option::udp_segment:
  case Option::udp_receive_offload:
    if (error != nullptr) {
      *error = windows_sockets_error(WSAENOPROTOOPT);
    }
    return false;
  case Option::send_buffer:
    name = SO_SNDBUF;
    break;
  case Option::receive_buffer:
    name = SO_RCVBUF;
    break;
  case Option::debug:
    name = SO_DEBUG;
    break;
  case Option::no_delay:
    level = IPPROTO_TCP;
    name = TCP_NODELAY;
    break;
  }
  if (setsockopt(system_socket(s), level, name,
                 reinterpret_cast<const char*>(&value),
                 static_cast<int>(sizeof value)) == SOCKET_ERROR) {
    return fail(error);
  }
  return true;
}

bool set_pacing_rate(Socket, std::uint64_t, NetError* error) {
  if (error != nullptr) {
    *error = windows_sockets_error(WSAENOPROTOOPT);
  }
  return false;
}

// SO_RCVTIMEO counts milliseconds; rounding up keeps the wait at least as
// long as asked, and a small timeout from becoming none. The system's
// documents call a socket whose receive timed out indeterminate; wine's
// read on as before, and the check under it shows so for datagrams.
bool set_receive_timeout(Socket s, std::int64_t microseconds, NetError* error) {
  std::int64_t milliseconds =
      microseconds <= 0 ? 0 : microseconds / 1000 + (microseconds % 1000 != 0);
  const std::int64_t longest = static_cast<std::int64_t>(INFINITE) - 1;
  DWORD limit =
      static_cast<DWORD>(milliseconds > longest ? longest : milliseconds);
  if (setsockopt(system_socket(s), SOL_SOCKET, SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&limit),
                 static_cast<int>(sizeof limit)) == SOCKET_ERROR) {
    return fail(error);
  }
  return true;
}

// recv and recvfrom report a timeout that ran out as WSAETIMEDOUT.
NetError timed_out_error() {
  NetError error;
  error.code = WSAETIMEDOUT;
  error.system = WSAETIMEDOUT;
  return error;
}

bool receive_timed_out(const NetError& error) {
  return error.code == WSAETIMEDOUT;
}

bool connect_to(Socket s, const Endpoint& to, NetError* error) {
  sockaddr_storage address;
  int length = to_system(to, &address);
  if (connect(system_socket(s), as_sockaddr(&address), length) ==
      SOCKET_ERROR) {
    return fail(error);
  }
  return true;
}

bool listen_for(Socket s, int backlog, NetError* error) {
  if (listen(system_socket(s), backlog) == SOCKET_ERROR) {
    return fail(error);
  }
  return true;
}

Socket accept_one(Socket listener, Endpoint* peer, NetError* error) {
  sockaddr_storage address;
  int length = static_cast<int>(sizeof address);
  SOCKET s = accept(system_socket(listener), as_sockaddr(&address), &length);
  if (s == INVALID_SOCKET) {
    fail(error);
    return no_socket;
  }
  if (peer != nullptr) {
    from_system(as_sockaddr(&address), peer);
  }
  return static_cast<Socket>(s);
}

void close_socket(Socket s) {
  closesocket(system_socket(s));
}

int wait_readable(const Socket* sockets, int count, NetError* error) {
  return wait_readable_for(sockets, count, -1, error);
}

int wait_readable_for(const Socket* sockets, int count,
                      std::int64_t timeout_microseconds, NetError* error) {
  // An empty set would not wait at all (select refuses it, and wine does
  // so without a code).
  if (count < 1 || count > 8) {
    if (error != nullptr) {
      *error = windows_sockets_error(code_invalid_argument);
    }
    return -1;
  }
  fd_set readable;
  FD_ZERO(&readable);
  for (int i = 0; i < count; ++i) {
    FD_SET(system_socket(sockets[i]), &readable);
  }
  timeval limit;
  timeval* bound = nullptr;
  if (timeout_microseconds >= 0) {
    // timeval holds a 32-bit long here: 68 years of seconds.
    std::int64_t seconds = timeout_microseconds / 1000000;
    limit.tv_sec =
        static_cast<long>(seconds > 0x7fffffff ? 0x7fffffff : seconds);
    limit.tv_usec = static_cast<long>(timeout_microseconds % 1000000);
    bound = &limit;
  }
  // The count argument is ignored by Windows Sockets.
  int n = select(0, &readable, nullptr, nullptr, bound);
  if (n == SOCKET_ERROR || interrupted) {
    fail(error);
    return -1;
  }
  if (n == 0) {
    return wait_timed_out;
  }
  for (int i = 0; i < count; ++i) {
    if (FD_ISSET(system_socket(sockets[i]), &readable)) {
      return i;
    }
  }
  // select returns a positive count only with a socket ready.
  if (error != nullptr) {
    *error = windows_sockets_error(code_system_failure);
  }
  return -1;
}

bool shut_sending(Socket s, NetError* error) {
  if (shutdown(system_socket(s), SD_SEND) == SOCKET_ERROR) {
    return fail(error);
  }
  return true;
}

bool shut_receiving(Socket s, NetError* error) {
  if (shutdown(system_socket(s), SD_RECEIVE) == SOCKET_ERROR) {
    return fail(error);
  }
  return true;
}

// A blocking send takes the whole buffer or fails, so one call is the
// whole write; one the interrupt cuts short fails, whatever it had sent.
std::int32_t send_bytes(Socket s, const char* data, std::int32_t length,
                        NetError* error) {
  int sent = send(system_socket(s), data, length, 0);
  if (sent == SOCKET_ERROR) {
    fail(error);
    return -1;
  }
  return sent;
}

std::int32_t receive_bytes(Socket s, char* buffer, std::int32_t length,
                           NetError* error) {
  int received = recv(system_socket(s), buffer, length, 0);
  if (received == SOCKET_ERROR) {
    fail(error);
    return -1;
  }
  return received;
}

std::int32_t send_datagram(Socket s, const char* data, std::int32_t length,
                           const Endpoint& to, NetError* error) {
  sockaddr_storage address;
  int address_length = to_system(to, &address);
  int sent = sendto(system_socket(s), data, length, 0, as_sockaddr(&address),
                    address_length);
  if (sent == SOCKET_ERROR) {
    fail(error);
    return -1;
  }
  return sent;
}

// A datagram longer than the buffer fails with WSAEMSGSIZE, so it never
// passes for a shorter one; the system has filled in its sender all the
// same, and the tool needs it to tell the flow's datagram from a stranger's.
std::int32_t receive_datagram(Socket s, char* buffer, std::int32_t length,
                              Endpoint* sender, NetError* error) {
  sockaddr_storage address;
  address.ss_family = AF_UNSPEC;
  int address_length = static_cast<int>(sizeof address);
  int received = recvfrom(system_socket(s), buffer, length, 0,
                          as_sockaddr(&address), &address_length);
  if (received == SOCKET_ERROR) {
    int code = WSAGetLastError();
    fail(error);
    if (code == WSAEMSGSIZE && sender != nullptr) {
      from_system(as_sockaddr(&address), sender);
    }
    return -1;
  }
  if (sender != nullptr) {
    from_system(as_sockaddr(&address), sender);
  }
  return received;
}

// No train ever comes: the offload that makes one is refused above.
std::int32_t receive_datagram_train(Socket s, char* buffer, std::int32_t length,
                                    Endpoint* sender,
                                    std::int32_t* segment_size,
                                    NetError* error) {
  std::int32_t received = receive_datagram(s, buffer, length, sender, error);
  if (received >= 0) {
    *segment_size = received;
  }
  return received;
}

// --zerocopy and --skip-rx-copy: refused. TransmitFile could send a file
// without a copy, but a Windows receive has no way to drop bytes in the
// system, and neither is built yet.
static NetError not_supported_error() {
  NetError error;
  error.code = code_not_supported;
  error.system = WSAEOPNOTSUPP;
  return error;
}

File open_memory_file(const char*, std::int32_t, NetError* error) {
  *error = not_supported_error();
  return no_file;
}

std::int32_t send_file_bytes(Socket, File, std::int32_t, NetError* error) {
  *error = not_supported_error();
  return -1;
}

std::int32_t discard_bytes(Socket, std::int32_t, NetError* error) {
  *error = not_supported_error();
  return -1;
}

std::int32_t receive_datagram_head(Socket, char*, std::int32_t, std::int32_t,
                                   Endpoint*, std::int32_t*, NetError* error) {
  *error = not_supported_error();
  return -1;
}

bool discarding_receive_supported(NetError* error) {
  *error = not_supported_error();
  return false;
}

// A handler set from a second call replaces nothing: the first one stays,
// with the sockets it was last given.
void watch_interrupts(const Socket* sockets, int count) {
  static bool handler_set = false;
  watched_count = 0;
  for (int i = 0; i < count && i < most_watched; ++i) {
    watched[i] = system_socket(sockets[i]);
  }
  watched_count = count < most_watched ? count : most_watched;
  if (!handler_set) {
    handler_set = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  }
}

bool interrupt_requested() {
  return interrupted != 0;
}

// Sleep counts whole milliseconds; rounding up keeps the pause at least as
// long as asked.
void pause_microseconds(std::int64_t microseconds) {
  if (microseconds <= 0) {
    return;
  }
  std::int64_t milliseconds =
      microseconds / 1000 + (microseconds % 1000 != 0 ? 1 : 0);
  // INFINITE (all ones) would never end.
  const std::int64_t longest = static_cast<std::int64_t>(INFINITE) - 1;
  if (milliseconds > longest) {
    milliseconds = longest;
  }
  Sleep(static_cast<DWORD>(milliseconds));
}

// Neither call fails on any Windows that runs this program.
std::int64_t monotonic_microseconds() {
  LARGE_INTEGER ticks;
  LARGE_INTEGER ticks_per_second;
  QueryPerformanceCounter(&ticks);
  QueryPerformanceFrequency(&ticks_per_second);
  std::int64_t rate = ticks_per_second.QuadPart;
  // Whole seconds apart from the rest, so the product cannot overflow.
  return ticks.QuadPart / rate * 1000000 +
         ticks.QuadPart % rate * 1000000 / rate;
}

bool process_cpu_times(std::int64_t* user_microseconds,
                       std::int64_t* system_microseconds) {
  FILETIME creation;
  FILETIME exit;
  FILETIME kernel;
  FILETIME user;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
    return false;
  }
  *user_microseconds = filetime_microseconds(user);
  *system_microseconds = filetime_microseconds(kernel);
  return true;
}

bool look_up_host(const char* name, int family, Endpoint* found,
                  NetError* error) {
  if (family == family_ipv4) {
    hostent* entry = gethostbyname(name);
    if (entry == nullptr) {
      return fail(error);
    }
    if (entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list[0] == nullptr) {
      // A name the system knows, but not with an IPv4 address.
      if (error != nullptr) {
        *error = windows_sockets_error(WSANO_DATA);
      }
      return false;
    }
    *found = Endpoint();
    std::memcpy(found->address, entry->h_addr_list[0], 4);
    return true;
  }

  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = system_family(family);
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The result is the Windows Sockets code that WSAGetLastError gives too.
  int code = getaddrinfo(name, nullptr, &hints, &list);
  if (code != 0) {
    if (error != nullptr) {
      *error = windows_sockets_error(code);
    }
    return false;
  }
  from_system(list->ai_addr, found);
  found->port = 0;
  freeaddrinfo(list);
  return true;
}

void address_text(const Endpoint& address, char out[address_text_size]) {
  if (inet_ntop(system_family(address.family), address.address, out,
                address_text_size) == nullptr) {
    out[0] = '\0';
  }
}

}  // namespace net
