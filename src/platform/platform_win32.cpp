// What Windows needs of its own under the tool's socket calls: Windows
// Sockets report a failure only through WSAGetLastError, while the tool
// reads errno after a failed call (the "IO" check, fatal_error's report).
// Each wrapper makes the one system call; only when it fails is the last
// error read, mapped and stored in errno. The last error itself is left in
// place, so the tool's own WSAGetLastError still sees it.
//
// The text in a report is the C library's for that errno. The mingw-w64
// build runs on msvcrt.dll, whose table ends at 42 (EILSEQ): the socket
// numbers, 100 and up in the Windows errno.h, all read "Unknown error",
// and the number on the second line names the cause. A refused connection
// prints
//     wrex-t: connect: Unknown error
//     errno=107
// (ECONNREFUSED), and a receiver whose port is in use prints
//     bind: 10048 is the error
//     bind: Unknown error
// (EADDRINUSE, 100). A Visual Studio build runs on the Universal CRT, whose
// table has texts for these numbers too ("connection refused", "address in
// use"). Standard error is written with CRLF line ends either way.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>

namespace {

// A redirected stderr gets a full buffer from the C library, while perror
// writes around that buffer: the fatal report's "wrex-t: " would come out
// after the line it begins. Unbuffered, as standard error is meant to be,
// every piece lands in the order it was written. Runs before main; this
// file is always linked, as it holds every socket call.
[[maybe_unused]] const int stderr_unbuffered =
    std::setvbuf(stderr, nullptr, _IONBF, 0);

struct WsaErrno {
  int wsa_code;
  int errno_value;
};

// Windows Sockets code to the C library's errno. WSAESHUTDOWN, a write
// after the receive or send side was shut, reads as EPIPE, as a write to a
// closed connection does on POSIX.
const WsaErrno wsa_errnos[] = {
  { WSAEINTR, EINTR },
  { WSAEBADF, EBADF },
  { WSAEACCES, EACCES },
  { WSAEFAULT, EFAULT },
  { WSAEINVAL, EINVAL },
  { WSAEMFILE, EMFILE },
  { WSAEWOULDBLOCK, EWOULDBLOCK },
  { WSAEINPROGRESS, EINPROGRESS },
  { WSAEALREADY, EALREADY },
  { WSAENOTSOCK, ENOTSOCK },
  { WSAEDESTADDRREQ, EDESTADDRREQ },
  { WSAEMSGSIZE, EMSGSIZE },
  { WSAEPROTOTYPE, EPROTOTYPE },
  { WSAENOPROTOOPT, ENOPROTOOPT },
  { WSAEPROTONOSUPPORT, EPROTONOSUPPORT },
  { WSAEOPNOTSUPP, EOPNOTSUPP },
  { WSAEAFNOSUPPORT, EAFNOSUPPORT },
  { WSAEADDRINUSE, EADDRINUSE },
  { WSAEADDRNOTAVAIL, EADDRNOTAVAIL },
  { WSAENETDOWN, ENETDOWN },
  { WSAENETUNREACH, ENETUNREACH },
  { WSAENETRESET, ENETRESET },
  { WSAECONNABORTED, ECONNABORTED },
  { WSAECONNRESET, ECONNRESET },
  { WSAENOBUFS, ENOBUFS },
  { WSAEISCONN, EISCONN },
  { WSAENOTCONN, ENOTCONN },
  { WSAESHUTDOWN, EPIPE },
  { WSAETIMEDOUT, ETIMEDOUT },
  { WSAECONNREFUSED, ECONNREFUSED },
  { WSAELOOP, ELOOP },
  { WSAENAMETOOLONG, ENAMETOOLONG },
  { WSAEHOSTUNREACH, EHOSTUNREACH },
};

// A code with no errno of its own (WSANOTINITIALISED, WSAEHOSTDOWN, ...)
// is stored as itself, so the report still shows it and errno never reads
// as success after a failure.
int errno_for(int wsa_code) {
  if (wsa_code == 0) {
    return WSASYSCALLFAILURE;
  }
  for (const WsaErrno& entry : wsa_errnos) {
    if (entry.wsa_code == wsa_code) {
      return entry.errno_value;
    }
  }
  return wsa_code;
}

int fail(int result) {
  errno = errno_for(WSAGetLastError());
  return result;
}

SOCKET fail_socket() {
  errno = errno_for(WSAGetLastError());
  return INVALID_SOCKET;
}

bool holds_sockets(const fd_set* set) {
  return set != nullptr && set->fd_count != 0;
}

}  // namespace

void read_monotonic_clock(ClockReading* reading) {
  // Neither call fails on any Windows that runs this program.
  LARGE_INTEGER ticks;
  LARGE_INTEGER ticks_per_second;
  QueryPerformanceCounter(&ticks);
  QueryPerformanceFrequency(&ticks_per_second);
  std::int64_t rate = ticks_per_second.QuadPart;
  reading->seconds = ticks.QuadPart / rate;
  reading->milliseconds =
      static_cast<unsigned short>(ticks.QuadPart % rate * 1000 / rate);
}

namespace net {

SOCKET socket(int af, int type, int protocol) {
  SOCKET s = ::socket(af, type, protocol);
  return s == INVALID_SOCKET ? fail_socket() : s;
}

int bind(SOCKET s, const sockaddr* name, int length) {
  int result = ::bind(s, name, length);
  return result == SOCKET_ERROR ? fail(result) : result;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  int result = ::setsockopt(s, level, name, value, length);
  return result == SOCKET_ERROR ? fail(result) : result;
}

int connect(SOCKET s, const sockaddr* name, int length) {
  int result = ::connect(s, name, length);
  return result == SOCKET_ERROR ? fail(result) : result;
}

int listen(SOCKET s, int backlog) {
  int result = ::listen(s, backlog);
  return result == SOCKET_ERROR ? fail(result) : result;
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  SOCKET accepted = ::accept(s, address, length);
  return accepted == INVALID_SOCKET ? fail_socket() : accepted;
}

int getpeername(SOCKET s, sockaddr* name, int* length) {
  int result = ::getpeername(s, name, length);
  return result == SOCKET_ERROR ? fail(result) : result;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  int result = ::recv(s, buffer, length, flags);
  return result == SOCKET_ERROR ? fail(result) : result;
}

// A datagram longer than the buffer fails here with WSAEMSGSIZE, so it
// never passes for a shorter one.
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from,
             int* from_length) {
  int result = ::recvfrom(s, buffer, length, flags, from, from_length);
  return result == SOCKET_ERROR ? fail(result) : result;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  int result = ::send(s, buffer, length, flags);
  return result == SOCKET_ERROR ? fail(result) : result;
}

int sendto(SOCKET s, const char* buffer, int length, int flags,
           const sockaddr* to, int to_length) {
  int result = ::sendto(s, buffer, length, flags, to, to_length);
  return result == SOCKET_ERROR ? fail(result) : result;
}

// The tool's only select is the pause before a UDP write is tried again,
// with all three sets empty; Windows Sockets refuse that with WSAEINVAL
// and would not wait at all. Such a call sleeps instead, rounded up to
// whole milliseconds, as a select without sockets does on POSIX.
int select(int count, fd_set* read_set, fd_set* write_set, fd_set* except_set,
           const timeval* timeout) {
  if (!holds_sockets(read_set) && !holds_sockets(write_set) &&
      !holds_sockets(except_set)) {
    if (timeout == nullptr || timeout->tv_sec < 0 || timeout->tv_usec < 0) {
      errno = EINVAL;
      return SOCKET_ERROR;
    }
    Sleep(static_cast<DWORD>(timeout->tv_sec) * 1000 +
          static_cast<DWORD>((timeout->tv_usec + 999) / 1000));
    return 0;
  }
  // The system's select takes a non-const timeout but does not change it.
  int result = ::select(count, read_set, write_set, except_set,
                        const_cast<timeval*>(timeout));
  return result == SOCKET_ERROR ? fail(result) : result;
}

int shutdown(SOCKET s, int how) {
  int result = ::shutdown(s, how);
  return result == SOCKET_ERROR ? fail(result) : result;
}

// As on POSIX: a look-up that may succeed later is EAGAIN, any other
// failure EINVAL.
hostent* gethostbyname(const char* name) {
  hostent* entry = ::gethostbyname(name);
  if (entry == nullptr) {
    errno = WSAGetLastError() == WSATRY_AGAIN ? EAGAIN : EINVAL;
  }
  return entry;
}

}  // namespace net
