// The platform layer over BSD sockets. Each data call is one system call,
// so the tool's counts of socket calls are counts of what the kernel did.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace net {

namespace {

struct SystemCode {
  int number;  // errno, or the resolver's h_errno
  int code;
};

// errno to the Windows Sockets number the tool speaks. EPIPE, a write after
// the peer closed, is what Windows reports as WSAESHUTDOWN. Only ENOBUFS is
// a shortage of buffer space: ENOMEM, the kernel out of memory, is no
// state a retry waits out, and like anything else not here it is
// code_system_failure.
const SystemCode errno_codes[] = {
  { EINTR, 10004 },
  { EBADF, 10009 },
  { EACCES, code_access_denied },
  { EPERM, code_access_denied },
  { EFAULT, 10014 },
  { EINVAL, code_invalid_argument },
  { EMFILE, 10024 },
  { ENFILE, 10024 },
  { EWOULDBLOCK, 10035 },
  { EINPROGRESS, 10036 },
  { EALREADY, 10037 },
  { ENOTSOCK, 10038 },
  { EDESTADDRREQ, 10039 },
  { EMSGSIZE, code_message_too_long },
  { EPROTOTYPE, 10041 },
  { ENOPROTOOPT, 10042 },
  { EPROTONOSUPPORT, 10043 },
  { ESOCKTNOSUPPORT, 10044 },
  { EOPNOTSUPP, 10045 },
  { EPFNOSUPPORT, 10046 },
  { EAFNOSUPPORT, 10047 },
  { EADDRINUSE, code_address_in_use },
  { EADDRNOTAVAIL, 10049 },
  { ENETDOWN, 10050 },
  { ENETUNREACH, 10051 },
  { ENETRESET, 10052 },
  { ECONNABORTED, 10053 },
  { ECONNRESET, 10054 },
  { ENOBUFS, code_no_buffer_space },
  { EISCONN, 10056 },
  { ENOTCONN, 10057 },
  { EPIPE, 10058 },
  { ESHUTDOWN, 10058 },
  { ETOOMANYREFS, 10059 },
  { ETIMEDOUT, 10060 },
  { ECONNREFUSED, 10061 },
  { ELOOP, 10062 },
  { ENAMETOOLONG, 10063 },
  { EHOSTDOWN, 10064 },
  { EHOSTUNREACH, 10065 },
};

int code_for(int errno_value) {
  for (const SystemCode& entry : errno_codes) {
    if (entry.number == errno_value) {
      return entry.code;
    }
  }
  return code_system_failure;
}

// The failure of the call that just returned, from errno.
bool fail(NetError* error) {
  error->system = errno;
  error->code = code_for(errno);
  return false;
}

// The resolver's numbers (h_errno) and the look-up codes they stand for,
// read both ways: the code is the tool's, the text the resolver's.
const SystemCode resolver_codes[] = {
  { HOST_NOT_FOUND, code_host_not_found },
  { TRY_AGAIN, code_try_again },
  { NO_RECOVERY, code_no_recovery },
  { NO_DATA, code_no_data },
};

int resolver_number(int code) {
  for (const SystemCode& entry : resolver_codes) {
    if (entry.code == code) {
      return entry.number;
    }
  }
  return NO_DATA;
}

int code_for_resolver(int h_errno_value) {
  for (const SystemCode& entry : resolver_codes) {
    if (entry.number == h_errno_value) {
      return entry.code;
    }
  }
  return code_no_data;
}

int code_for_lookup(int gai_result) {
  switch (gai_result) {
  case EAI_AGAIN:
    return code_try_again;
  case EAI_FAIL:
    return code_no_recovery;
  case EAI_NONAME:
#ifdef EAI_NODATA
  case EAI_NODATA:
#endif
  case EAI_ADDRFAMILY:
    return code_host_not_found;
  default:
    return code_no_data;
  }
}

int system_family(int family) {
  return family == family_ipv6 ? AF_INET6 : AF_INET;
}

int fd(Socket s) {
  return static_cast<int>(s);
}

// The endpoint as a system address; its length is returned.
socklen_t to_system(const Endpoint& endpoint, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (endpoint.family == family_ipv6) {
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port);
    std::memcpy(&in6->sin6_addr, endpoint.address, 16);
    in6->sin6_scope_id = endpoint.scope_id;
    return sizeof *in6;
  }
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(out);
  in->sin_family = AF_INET;
  in->sin_port = htons(endpoint.port);
  std::memcpy(&in->sin_addr, endpoint.address, 4);
  return sizeof *in;
}

Endpoint from_system(const sockaddr_storage& address) {
  Endpoint endpoint;
  if (address.ss_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    endpoint.family = family_ipv6;
    endpoint.port = ntohs(in6->sin6_port);
    std::memcpy(endpoint.address, &in6->sin6_addr, 16);
    endpoint.scope_id = in6->sin6_scope_id;
  } else {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&address);
    endpoint.family = family_ipv4;
    endpoint.port = ntohs(in->sin_port);
    std::memcpy(endpoint.address, &in->sin_addr, 4);
  }
  return endpoint;
}

// A descriptor of 0, 1 or 2 that is closed takes /dev/null, so the tool's
// socket can never be the one its report or errors are written to.
void open_closed_standard_descriptors() {
  for (int d = 0; d <= 2; ++d) {
    if (fcntl(d, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", d == 0 ? O_RDONLY : O_WRONLY);
      if (opened != d && opened >= 0) {
        close(opened);  // 0 to 2 are taken in order; not reached
      }
    }
  }
}

}  // namespace

const char* error_text(const NetError& error) {
  if (error.code >= code_host_not_found && error.code <= code_no_data) {
    return hstrerror(resolver_number(error.code));
  }
  return std::strerror(error.system);
}

void start_platform() {
  open_closed_standard_descriptors();
  // The tool reports a failed write to standard output itself; a closed
  // pipe there or on standard error must not end the run unreported.
  signal(SIGPIPE, SIG_IGN);
}

Socket open_socket(int family, bool datagram, NetError* error) {
  int s = socket(system_family(family), datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (s < 0) {
    fail(error);
    return no_socket;
  }
  if (family == family_ipv6) {
    int one = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      fail(error);
      close(s);
      return no_socket;
    }
  }
  return s;
}

bool bind_port(Socket s, int family, std::uint16_t port, NetError* error) {
  Endpoint any;
  any.family = family;
  any.port = port;
  sockaddr_storage address;
  socklen_t length = to_system(any, &address);
  if (bind(fd(s), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return fail(error);
  }
  return true;
}

bool set_option(Socket s, Option option, int value, NetError* error) {
  int level = SOL_SOCKET;
  int name = SO_DEBUG;
  switch (option) {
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
  if (setsockopt(fd(s), level, name, &value, sizeof value) != 0) {
    return fail(error);
  }
  return true;
}

bool connect_to(Socket s, const Endpoint& to, NetError* error) {
  sockaddr_storage address;
  socklen_t length = to_system(to, &address);
  if (connect(fd(s), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return fail(error);
  }
  return true;
}

bool listen_for(Socket s, int backlog, NetError* error) {
  if (listen(fd(s), backlog) != 0) {
    return fail(error);
  }
  return true;
}

Socket accept_one(Socket listener, Endpoint* peer, NetError* error) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  int s = accept(fd(listener), reinterpret_cast<sockaddr*>(&address), &length);
  if (s < 0) {
    fail(error);
    return no_socket;
  }
  *peer = from_system(address);
  return s;
}

void close_socket(Socket s) {
  close(fd(s));
}

int wait_readable(const Socket* sockets, int count, NetError* error) {
  pollfd waits[2];
  if (count < 1 || count > 2) {
    errno = EINVAL;
    fail(error);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    waits[i].fd = fd(sockets[i]);
    waits[i].events = POLLIN;
    waits[i].revents = 0;
  }
  for (;;) {
    int n = poll(waits, static_cast<nfds_t>(count), -1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fail(error);
      return -1;
    }
    for (int i = 0; i < count; ++i) {
      if (waits[i].revents != 0) {
        return i;
      }
    }
  }
}

bool shut_sending(Socket s, NetError* error) {
  if (shutdown(fd(s), SHUT_WR) != 0) {
    return fail(error);
  }
  return true;
}

bool shut_receiving(Socket s, NetError* error) {
  if (shutdown(fd(s), SHUT_RD) != 0) {
    return fail(error);
  }
  return true;
}

// MSG_NOSIGNAL: a write to a closed connection fails with EPIPE instead of
// killing the process. A blocking send that the connection's end cuts short
// keeps the cause for the next call; sending the rest brings the cause out
// as the failure, as a blocking Windows send takes all or fails, instead
// of a short count that reads as a clean stop.
std::int32_t send_bytes(Socket s, const char* data, std::int32_t length,
                        NetError* error) {
  std::int32_t sent = 0;
  do {
    ssize_t n = send(fd(s), data + sent, static_cast<size_t>(length - sent),
                     MSG_NOSIGNAL);
    if (n < 0) {
      fail(error);
      return -1;
    }
    if (n == 0) {
      break;
    }
    sent += static_cast<std::int32_t>(n);
  } while (sent < length);
  return sent;
}

std::int32_t receive_bytes(Socket s, char* buffer, std::int32_t length,
                           NetError* error) {
  ssize_t n = recv(fd(s), buffer, static_cast<size_t>(length), 0);
  if (n < 0) {
    fail(error);
    return -1;
  }
  return static_cast<std::int32_t>(n);
}

std::int32_t send_datagram(Socket s, const char* data, std::int32_t length,
                           const Endpoint& to, NetError* error) {
  sockaddr_storage address;
  socklen_t address_length = to_system(to, &address);
  ssize_t n = sendto(fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&address), address_length);
  if (n < 0) {
    fail(error);
    return -1;
  }
  return static_cast<std::int32_t>(n);
}

// MSG_TRUNC makes the kernel report a datagram's real length, so one that
// did not fit fails instead of passing for a shorter one.
std::int32_t receive_datagram(Socket s, char* buffer, std::int32_t length,
                              Endpoint* sender, NetError* error) {
  sockaddr_storage address;
  socklen_t address_length = sizeof address;
  ssize_t n = recvfrom(fd(s), buffer, static_cast<size_t>(length), MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&address), &address_length);
  if (n < 0) {
    fail(error);
    return -1;
  }
  *sender = from_system(address);
  if (n > length) {
    errno = EMSGSIZE;
    fail(error);
    return -1;
  }
  return static_cast<std::int32_t>(n);
}

void pause_microseconds(std::int64_t microseconds) {
  timespec pause;
  pause.tv_sec = static_cast<time_t>(microseconds / 1000000);
  pause.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000L;
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::int64_t monotonic_microseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{ now.tv_sec } * 1000000 + now.tv_nsec / 1000;
}

bool process_cpu_times(std::int64_t* user_microseconds,
                       std::int64_t* system_microseconds) {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    return false;
  }
  *user_microseconds =
      std::int64_t{ usage.ru_utime.tv_sec } * 1000000 + usage.ru_utime.tv_usec;
  *system_microseconds =
      std::int64_t{ usage.ru_stime.tv_sec } * 1000000 + usage.ru_stime.tv_usec;
  return true;
}

bool parse_ipv4(const char* text, Endpoint* address) {
  in_addr parsed;
  if (inet_aton(text, &parsed) == 0) {
    return false;
  }
  *address = Endpoint();
  address->family = family_ipv4;
  std::memcpy(address->address, &parsed, 4);
  return true;
}

bool look_up_host(const char* name, int family, Endpoint* found,
                  NetError* error) {
  *found = Endpoint();
  if (family == family_ipv4) {
    hostent* entry = gethostbyname(name);
    if (entry == nullptr && h_errno == NETDB_INTERNAL) {
      fail(error);  // a failure of the system, given in errno
      return false;
    }
    // Any other failure is the resolver's own, whatever errno was left.
    if (entry == nullptr || entry->h_addrtype != AF_INET ||
        entry->h_addr_list[0] == nullptr) {
      error->system = 0;
      error->code = code_for_resolver(entry == nullptr ? h_errno : NO_DATA);
      return false;
    }
    found->family = family_ipv4;
    std::memcpy(found->address, entry->h_addr_list[0], 4);
    return true;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  addrinfo* list = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &list);
  if (result == EAI_SYSTEM) {
    fail(error);
    return false;
  }
  if (result != 0 || list == nullptr) {
    error->system = 0;  // the resolver's failure has no errno
    error->code = code_for_lookup(result);
    return false;
  }
  sockaddr_storage address;
  std::memset(&address, 0, sizeof address);
  std::memcpy(&address, list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  *found = from_system(address);
  found->port = 0;
  return true;
}

void address_text(const Endpoint& address, char out[address_text_size]) {
  int family = system_family(address.family);
  if (inet_ntop(family, address.address, out,
                static_cast<socklen_t>(address_text_size)) == nullptr) {
    std::snprintf(out, address_text_size, "?");
  }
}

}  // namespace net
