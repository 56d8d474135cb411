// The Windows-shaped socket, process-time and clock calls over POSIX.
//
// Every call here is one system call, so the tool's counts of socket calls
// are counts of what the kernel did. A failed call returns the Windows
// failure value with errno as the system set it; WSAGetLastError maps that
// errno to the Windows Sockets code.
#include "platform/platform.h"

// From here on the system's constants are meant, not the Windows ones.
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
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

static_assert(sizeof(net::sockaddr_in) == sizeof(::sockaddr_in), "layout");
static_assert(offsetof(net::sockaddr_in, sin_port) ==
                  offsetof(::sockaddr_in, sin_port),
              "layout");
static_assert(offsetof(net::sockaddr_in, sin_addr) ==
                  offsetof(::sockaddr_in, sin_addr),
              "layout");
static_assert(sizeof(net::sockaddr) == sizeof(::sockaddr), "layout");

namespace {

constexpr int win_sol_socket = 0xffff;
constexpr int win_so_debug = 0x0001;
constexpr int win_so_sndbuf = 0x1001;
constexpr int win_so_rcvbuf = 0x1002;
constexpr int win_tcp_nodelay = 0x0001;

// errno of the last failed socket call; the C library may change errno
// before the caller asks for the Windows Sockets code.
int last_socket_errno = 0;

struct ErrnoCode {
  int errno_value;
  int wsa_code;
};

// errno to Windows Sockets code. An errno not listed maps to
// WSASYSCALLFAILURE (10107). EPIPE, a write after the peer closed, is what
// Windows reports as WSAESHUTDOWN; ENOMEM is a shortage like ENOBUFS.
const ErrnoCode errno_codes[] = {
  { EINTR, WSAEINTR },
  { EBADF, WSAEBADF },
  { EACCES, WSAEACCES },
  { EPERM, WSAEACCES },
  { EFAULT, WSAEFAULT },
  { EINVAL, WSAEINVAL },
  { EMFILE, WSAEMFILE },
  { ENFILE, WSAEMFILE },
  { EWOULDBLOCK, WSAEWOULDBLOCK },
  { EINPROGRESS, WSAEINPROGRESS },
  { EALREADY, WSAEALREADY },
  { ENOTSOCK, WSAENOTSOCK },
  { EDESTADDRREQ, WSAEDESTADDRREQ },
  { EMSGSIZE, WSAEMSGSIZE },
  { EPROTOTYPE, WSAEPROTOTYPE },
  { ENOPROTOOPT, WSAENOPROTOOPT },
  { EPROTONOSUPPORT, WSAEPROTONOSUPPORT },
  { ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT },
  { EOPNOTSUPP, WSAEOPNOTSUPP },
  { EPFNOSUPPORT, WSAEPFNOSUPPORT },
  { EAFNOSUPPORT, WSAEAFNOSUPPORT },
  { EADDRINUSE, WSAEADDRINUSE },
  { EADDRNOTAVAIL, WSAEADDRNOTAVAIL },
  { ENETDOWN, WSAENETDOWN },
  { ENETUNREACH, WSAENETUNREACH },
  { ENETRESET, WSAENETRESET },
  { ECONNABORTED, WSAECONNABORTED },
  { ECONNRESET, WSAECONNRESET },
  { ENOBUFS, WSAENOBUFS },
  { ENOMEM, WSAENOBUFS },
  { EISCONN, WSAEISCONN },
  { ENOTCONN, WSAENOTCONN },
  { EPIPE, WSAESHUTDOWN },
  { ESHUTDOWN, WSAESHUTDOWN },
  { ETOOMANYREFS, WSAETOOMANYREFS },
  { ETIMEDOUT, WSAETIMEDOUT },
  { ECONNREFUSED, WSAECONNREFUSED },
  { ELOOP, WSAELOOP },
  { ENAMETOOLONG, WSAENAMETOOLONG },
  { EHOSTDOWN, WSAEHOSTDOWN },
  { EHOSTUNREACH, WSAEHOSTUNREACH },
};

int fail(int result) {
  last_socket_errno = errno;
  return result;
}

// Windows Sockets refuse a negative length; handed to the system it would
// become a huge size_t.
int refuse_negative_length() {
  errno = EINVAL;
  return fail(SOCKET_ERROR);
}

int system_fd(SOCKET s) {
  return static_cast<int>(s);
}

const ::sockaddr* system_address(const net::sockaddr* address) {
  return reinterpret_cast<const ::sockaddr*>(address);
}

::sockaddr* system_address(net::sockaddr* address) {
  return reinterpret_cast<::sockaddr*>(address);
}

// Windows socket-level and TCP option names to the system's; false when the
// option has no POSIX counterpart.
bool translate_option(int level, int name, int* system_level,
                      int* system_name) {
  if (level == win_sol_socket) {
    *system_level = SOL_SOCKET;
    switch (name) {
    case win_so_debug:
      *system_name = SO_DEBUG;
      return true;
    case win_so_sndbuf:
      *system_name = SO_SNDBUF;
      return true;
    case win_so_rcvbuf:
      *system_name = SO_RCVBUF;
      return true;
    default:
      return false;
    }
  }
  if (level == IPPROTO_TCP && name == win_tcp_nodelay) {
    *system_level = IPPROTO_TCP;
    *system_name = TCP_NODELAY;
    return true;
  }
  return false;
}

}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
  if (data != nullptr) {
    *data = WSADATA();
    data->wVersion = version;
    data->wHighVersion = version;
  }
  return 0;
}

int WSAGetLastError() {
  if (last_socket_errno == 0) {
    return 0;
  }
  for (const ErrnoCode& code : errno_codes) {
    if (code.errno_value == last_socket_errno) {
      return code.wsa_code;
    }
  }
  return WSASYSCALLFAILURE;
}

HANDLE GetCurrentProcess() {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

static void to_filetime(const struct ::timeval& tv, FILETIME* out) {
  std::uint64_t units = static_cast<std::uint64_t>(tv.tv_sec) * 10000000u +
                        static_cast<std::uint64_t>(tv.tv_usec) * 10u;
  out->dwLowDateTime = static_cast<DWORD>(units);
  out->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit,
                     FILETIME* kernel, FILETIME* user) {
  if (process != GetCurrentProcess()) {
    return 0;
  }
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    return 0;
  }
  *creation = FILETIME();
  *exit = FILETIME();
  to_filetime(usage.ru_stime, kernel);
  to_filetime(usage.ru_utime, user);
  return 1;
}

void Sleep(DWORD milliseconds) {
  struct timespec pause;
  pause.tv_sec = static_cast<time_t>(milliseconds / 1000);
  pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void read_monotonic_clock(ClockReading* reading) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  reading->seconds = static_cast<std::int64_t>(now.tv_sec);
  reading->milliseconds = static_cast<unsigned short>(now.tv_nsec / 1000000);
}

static bool to_system_set(const net::fd_set* set, ::fd_set* system_set,
                          int* highest) {
  FD_ZERO(system_set);
  if (set == nullptr) {
    return false;
  }
  for (unsigned int i = 0; i < set->fd_count && i < 64; ++i) {
    int fd = system_fd(set->fd_array[i]);
    if (fd >= 0 && fd < FD_SETSIZE) {
      FD_SET(fd, system_set);
      if (fd > *highest) {
        *highest = fd;
      }
    }
  }
  return true;
}

static void from_system_set(const ::fd_set* system_set, net::fd_set* set) {
  unsigned int kept = 0;
  for (unsigned int i = 0; i < set->fd_count && i < 64; ++i) {
    int fd = system_fd(set->fd_array[i]);
    if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, system_set)) {
      set->fd_array[kept++] = set->fd_array[i];
    }
  }
  set->fd_count = kept;
}

namespace net {

// AF_INET, SOCK_STREAM and SOCK_DGRAM have the same values on both sides.
SOCKET socket(int af, int type, int protocol) {
  int fd = ::socket(af, type, protocol);
  if (fd < 0) {
    fail(0);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int length) {
  if (::bind(system_fd(s), system_address(name),
             static_cast<socklen_t>(length)) != 0) {
    return fail(SOCKET_ERROR);
  }
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value,
               int length) {
  int system_level = 0;
  int system_name = 0;
  if (!translate_option(level, name, &system_level, &system_name)) {
    errno = ENOPROTOOPT;
    return fail(SOCKET_ERROR);
  }
  if (::setsockopt(system_fd(s), system_level, system_name, value,
                   static_cast<socklen_t>(length)) != 0) {
    return fail(SOCKET_ERROR);
  }
  return 0;
}

int connect(SOCKET s, const sockaddr* name, int length) {
  if (::connect(system_fd(s), system_address(name),
                static_cast<socklen_t>(length)) != 0) {
    return fail(SOCKET_ERROR);
  }
  return 0;
}

int listen(SOCKET s, int backlog) {
  if (::listen(system_fd(s), backlog) != 0) {
    return fail(SOCKET_ERROR);
  }
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  socklen_t system_length = static_cast<socklen_t>(*length);
  int fd = ::accept(system_fd(s), system_address(address), &system_length);
  if (fd < 0) {
    fail(0);
    return INVALID_SOCKET;
  }
  *length = static_cast<int>(system_length);
  return static_cast<SOCKET>(fd);
}

int getpeername(SOCKET s, sockaddr* name, int* length) {
  socklen_t system_length = static_cast<socklen_t>(*length);
  if (::getpeername(system_fd(s), system_address(name), &system_length) !=
      0) {
    return fail(SOCKET_ERROR);
  }
  *length = static_cast<int>(system_length);
  return 0;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  if (length < 0) {
    return refuse_negative_length();
  }
  ssize_t n = ::recv(system_fd(s), buffer, static_cast<size_t>(length), flags);
  if (n < 0) {
    return fail(SOCKET_ERROR);
  }
  return static_cast<int>(n);
}

// MSG_TRUNC makes the kernel report a datagram's real length, so one that
// did not fit fails as it does under Windows Sockets instead of passing for
// a shorter one.
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from,
             int* from_length) {
  if (length < 0) {
    return refuse_negative_length();
  }
  socklen_t system_length = static_cast<socklen_t>(*from_length);
  ssize_t n = ::recvfrom(system_fd(s), buffer, static_cast<size_t>(length),
                         flags | MSG_TRUNC, system_address(from),
                         &system_length);
  if (n < 0) {
    return fail(SOCKET_ERROR);
  }
  *from_length = static_cast<int>(system_length);
  if (n > length) {
    errno = EMSGSIZE;
    return fail(SOCKET_ERROR);
  }
  return static_cast<int>(n);
}

// MSG_NOSIGNAL: a write to a closed connection fails with EPIPE instead of
// killing the process. A blocking Windows send takes the whole buffer or
// fails, but a POSIX one stops part-way when the connection breaks and
// keeps the cause for the next call; sending the rest brings the cause out
// as the failure instead of a short count that reads as a clean stop.
int send(SOCKET s, const char* buffer, int length, int flags) {
  if (length < 0) {
    return refuse_negative_length();
  }
  int sent = 0;
  do {
    ssize_t n =
        ::send(system_fd(s), buffer + sent, static_cast<size_t>(length - sent),
               flags | MSG_NOSIGNAL);
    if (n < 0) {
      return fail(SOCKET_ERROR);
    }
    if (n == 0) {
      break;
    }
    sent += static_cast<int>(n);
  } while (sent < length);
  return sent;
}

int sendto(SOCKET s, const char* buffer, int length, int flags,
           const sockaddr* to, int to_length) {
  if (length < 0) {
    return refuse_negative_length();
  }
  ssize_t n = ::sendto(system_fd(s), buffer, static_cast<size_t>(length),
                       flags | MSG_NOSIGNAL, system_address(to),
                       static_cast<socklen_t>(to_length));
  if (n < 0) {
    return fail(SOCKET_ERROR);
  }
  return static_cast<int>(n);
}

// Windows ignores the count argument; the system needs the highest
// descriptor plus one, so it is derived from the sets.
int select(int /*count*/, fd_set* read_set, fd_set* write_set,
           fd_set* except_set, const timeval* timeout) {
  ::fd_set sets[3];
  fd_set* ours[3] = { read_set, write_set, except_set };
  bool used[3];
  int highest = -1;
  for (int i = 0; i < 3; ++i) {
    used[i] = to_system_set(ours[i], &sets[i], &highest);
  }
  struct ::timeval system_timeout;
  struct ::timeval* wait = nullptr;
  if (timeout != nullptr) {
    system_timeout.tv_sec = timeout->tv_sec;
    system_timeout.tv_usec = timeout->tv_usec;
    wait = &system_timeout;
  }
  int n = ::select(highest + 1, used[0] ? &sets[0] : nullptr,
                   used[1] ? &sets[1] : nullptr, used[2] ? &sets[2] : nullptr,
                   wait);
  if (n < 0) {
    return fail(SOCKET_ERROR);
  }
  for (int i = 0; i < 3; ++i) {
    if (used[i]) {
      from_system_set(&sets[i], ours[i]);
    }
  }
  return n;
}

int shutdown(SOCKET s, int how) {
  if (::shutdown(system_fd(s), how) != 0) {
    return fail(SOCKET_ERROR);
  }
  return 0;
}

// The entry lives in static storage until the next look-up, as the
// system's does.
hostent* gethostbyname(const char* name) {
  static hostent entry;
  ::hostent* found = ::gethostbyname(name);
  if (found == nullptr) {
    // The resolver reports through h_errno; errno must not read as success.
    errno = h_errno == TRY_AGAIN ? EAGAIN : EINVAL;
    return nullptr;
  }
  entry.h_name = found->h_name;
  entry.h_aliases = found->h_aliases;
  entry.h_addrtype = static_cast<short>(found->h_addrtype == AF_INET
                                            ? 2
                                            : found->h_addrtype);
  entry.h_length = static_cast<short>(found->h_length);
  entry.h_addr_list = found->h_addr_list;
  return &entry;
}

protoent* getprotobyname(const char* name) {
  static protoent entry;
  ::protoent* found = ::getprotobyname(name);
  if (found == nullptr) {
    return nullptr;
  }
  entry.p_name = found->p_name;
  entry.p_aliases = found->p_aliases;
  entry.p_proto = static_cast<short>(found->p_proto);
  return &entry;
}

unsigned long inet_addr(const char* text) {
  return static_cast<unsigned long>(::inet_addr(text));
}

char* inet_ntoa(in_addr address) {
  struct ::in_addr system_address;
  system_address.s_addr = address.s_addr;
  return ::inet_ntoa(system_address);
}

// Parenthesised: the C library may define htons as a macro.
std::uint16_t(htons)(std::uint16_t host_short) {
  return ::htons(host_short);
}

}  // namespace net
