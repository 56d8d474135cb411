// The platform layer over BSD sockets. Each data call is one system call,
// except that send_bytes calls again to finish a write cut short, so the
// tool's counts of socket calls are counts of what the kernel did.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#endif
#include <sys/time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <cerrno>
#include <cstddef>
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

// Set by the first SIGINT or SIGTERM once catch_interrupts has run, with
// which of the two it was and when (CLOCK_MONOTONIC, in milliseconds).
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t first_signal = 0;
volatile long first_signal_ms = 0;

// A second signal this soon after the first, and of its kind, is the same
// request sent twice (timeout(1) signals the child and then its group;
// a key held down repeats): it changes nothing.
constexpr long repeat_window_ms = 1000;

long signal_clock_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a handler
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The first signal only marks the run cut short. A later one ends the
// process as if no one had caught it: the default action, raised again
// and delivered once the handler returns.
void on_interrupt(int number) {
  const long now = signal_clock_ms();
  if (!interrupted) {
    first_signal = number;
    first_signal_ms = now;
    interrupted = 1;
    return;
  }
  if (number == first_signal && now - first_signal_ms < repeat_window_ms) {
    return;
  }
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(number, &default_action, nullptr);
  raise(number);
}

// A blocking call the interrupt came before: it must not start.
bool cut_short(NetError* error) {
  if (!interrupted) {
    return false;
  }
  errno = EINTR;
  fail(error);
  return true;
}

// A call that failed with EINTR for a signal that was not the interrupt
// (a stop and continue cuts short a receive with a timeout): made again.
// A repeat of the interrupt finds the flag set and fails the call.
bool retry(long result) {
  return result < 0 && errno == EINTR && !interrupted;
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

namespace {

// An option the system lacks: the headers have no constant for it, or the
// kernel refuses it with one of three numbers depending on its age and the
// protocol. All read as the one missing option, except that a kernel that
// knows UDP_SEGMENT refuses a size it cannot take with EINVAL, which is
// then that.
bool fail_missing_option(NetError* error) {
  error->code = code_no_protocol_option;
  error->system = ENOPROTOOPT;
  return false;
}

bool set_offload_option(Socket s, int name, int value, bool invalid_is_real,
                        NetError* error) {
  if (setsockopt(fd(s), SOL_UDP, name, &value, sizeof value) == 0) {
    return true;
  }
  if (errno == ENOPROTOOPT || errno == EOPNOTSUPP ||
      (errno == EINVAL && !invalid_is_real)) {
    return fail_missing_option(error);
  }
  return fail(error);
}

}  // namespace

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
  case Option::udp_segment:
#ifdef UDP_SEGMENT
    return set_offload_option(s, UDP_SEGMENT, value, true, error);
#else
    return fail_missing_option(error);
#endif
  case Option::udp_receive_offload:
#ifdef UDP_GRO
    return set_offload_option(s, UDP_GRO, value, false, error);
#else
    return fail_missing_option(error);
#endif
  }
  if (setsockopt(fd(s), level, name, &value, sizeof value) != 0) {
    return fail(error);
  }
  return true;
}

bool path_mtu(const Endpoint& to, std::int32_t* mtu, NetError* error) {
#if defined(IP_MTU) && defined(IPV6_MTU)
  const bool ipv6 = to.family == family_ipv6;
  const int s = socket(system_family(to.family), SOCK_DGRAM, 0);
  if (s < 0) {
    return fail(error);
  }
  sockaddr_storage address;
  socklen_t length = to_system(to, &address);
  int value = 0;
  socklen_t size = sizeof value;
  const bool known =
      connect(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockopt(s, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_MTU : IP_MTU,
                 &value, &size) == 0;
  if (!known) {
    fail(error);
  }
  close(s);
  *mtu = value;
  return known;
#else
  (void)to;
  (void)mtu;
  return fail_missing_option(error);
#endif
}

bool read_buffer_size(Socket s, Option option, BufferSize* size,
                      NetError* error) {
  if (option != Option::send_buffer && option != Option::receive_buffer) {
    return fail_missing_option(error);
  }
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd(s), SOL_SOCKET,
                 option == Option::send_buffer ? SO_SNDBUF : SO_RCVBUF, &value,
                 &length) != 0) {
    return fail(error);
  }
  size->reported = value;
#ifdef __linux__
  size->granted = value / 2;  // socket(7): the value set is doubled
#else
  size->granted = value;
#endif
  return true;
}

// All ones is no cap. A rate that fits in 32 bits goes as 32 bits, which
// every kernel with the option reads; a higher one as 64, which a 64-bit
// kernel reads (since 4.20; an older one would take its low half).
bool set_pacing_rate(Socket s, std::uint64_t bytes_per_second,
                     NetError* error) {
#ifdef SO_MAX_PACING_RATE
  int result;
  if (bytes_per_second == 0 || bytes_per_second < UINT_MAX) {
    unsigned int rate = bytes_per_second == 0
                            ? UINT_MAX
                            : static_cast<unsigned int>(bytes_per_second);
    result =
        setsockopt(fd(s), SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate);
  } else {
    std::uint64_t rate = bytes_per_second;
    result =
        setsockopt(fd(s), SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate);
  }
  if (result != 0) {
    return errno == ENOPROTOOPT ? fail_missing_option(error) : fail(error);
  }
  return true;
#else
  (void)s;
  (void)bytes_per_second;
  return fail_missing_option(error);
#endif
}

// An older kernel fills less of struct tcp_info than the headers know:
// a figure past what it gave stays absent.
bool read_path_figures(Socket s, PathFigures* figures) {
  *figures = PathFigures();
#if defined(__linux__) && defined(TCP_INFO)
  tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t length = sizeof info;
  if (getsockopt(fd(s), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return false;
  }
  const auto holds = [length](std::size_t offset, std::size_t size) {
    return offset + size <= static_cast<std::size_t>(length);
  };
  if (holds(offsetof(tcp_info, tcpi_total_retrans),
            sizeof info.tcpi_total_retrans)) {
    figures->retransmits = info.tcpi_total_retrans;
  }
  if (holds(offsetof(tcp_info, tcpi_rtt), sizeof info.tcpi_rtt)) {
    figures->rtt_us = info.tcpi_rtt;
  }
  if (holds(offsetof(tcp_info, tcpi_rttvar), sizeof info.tcpi_rttvar)) {
    figures->rtt_var_us = info.tcpi_rttvar;
  }
  if (holds(offsetof(tcp_info, tcpi_snd_cwnd), sizeof info.tcpi_snd_cwnd) &&
      holds(offsetof(tcp_info, tcpi_snd_mss), sizeof info.tcpi_snd_mss)) {
    figures->cwnd_bytes = std::int64_t{ info.tcpi_snd_cwnd } *
                          std::int64_t{ info.tcpi_snd_mss };
  }
  return true;
#else
  (void)s;
  return false;
#endif
}

static bool set_timeout(Socket s, int name, std::int64_t microseconds,
                        NetError* error) {
  timeval limit;
  limit.tv_sec = static_cast<time_t>(microseconds / 1000000);
  limit.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
  if (setsockopt(fd(s), SOL_SOCKET, name, &limit, sizeof limit) != 0) {
    return fail(error);
  }
  return true;
}

bool set_receive_timeout(Socket s, std::int64_t microseconds, NetError* error) {
  return set_timeout(s, SO_RCVTIMEO, microseconds, error);
}

// The kernel counts SO_SNDTIMEO across all the waits of one send.
bool set_send_timeout(Socket s, std::int64_t microseconds, NetError* error) {
  return set_timeout(s, SO_SNDTIMEO, microseconds, error);
}

// A receive on a blocking socket fails with EAGAIN only when its timeout
// ran out.
NetError timed_out_error() {
  NetError error;
  error.system = ETIMEDOUT;
  error.code = code_for(ETIMEDOUT);
  return error;
}

NetError message_too_long_error() {
  NetError error;
  error.system = EMSGSIZE;
  error.code = code_message_too_long;
  return error;
}

bool receive_timed_out(const NetError& error) {
#if EAGAIN != EWOULDBLOCK
  if (error.system == EWOULDBLOCK) {
    return true;
  }
#endif
  return error.system == EAGAIN;
}

// A connect cut short by another signal goes on in the kernel; its end is
// waited for instead of asked again, which would fail with EALREADY.
bool connect_to(Socket s, const Endpoint& to, NetError* error) {
  if (cut_short(error)) {
    return false;
  }
  sockaddr_storage address;
  socklen_t length = to_system(to, &address);
  if (connect(fd(s), reinterpret_cast<sockaddr*>(&address), length) == 0) {
    return true;
  }
  if (!retry(-1)) {
    return fail(error);
  }
  pollfd wait;
  wait.fd = fd(s);
  wait.events = POLLOUT;
  wait.revents = 0;
  int n;
  do {
    n = poll(&wait, 1, -1);
  } while (retry(n));
  if (n < 0) {
    return fail(error);
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
    return fail(error);
  }
  if (pending != 0) {
    errno = pending;
    return fail(error);
  }
  return true;
}

// The end of a connect in progress on fd: 0 once made, else its errno
// (ETIMEDOUT when the time runs out). poll counts whole milliseconds:
// rounding up keeps the wait at least as long as asked, and a signal
// restarts it for the time still left.
static int await_connect(int socket_fd, std::int64_t timeout_microseconds) {
  pollfd wait = { socket_fd, POLLOUT, 0 };
  const std::int64_t deadline = monotonic_microseconds() + timeout_microseconds;
  std::int64_t left = timeout_microseconds;
  for (;;) {
    const std::int64_t rounded = (left + 999) / 1000;
    const bool capped = rounded > INT_MAX;
    const int n = poll(&wait, 1, capped ? INT_MAX : static_cast<int>(rounded));
    if (n > 0) {
      int result = 0;
      socklen_t length = sizeof result;
      if (getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
        return errno;
      }
      return result;
    }
    if (n < 0 && errno != EINTR) {
      return errno;
    }
    if (n == 0 && !capped) {
      return ETIMEDOUT;
    }
    left = deadline - monotonic_microseconds();
    left = left < 0 ? 0 : left;
  }
}

bool connect_within(Socket s, const Endpoint& to,
                    std::int64_t timeout_microseconds, NetError* error) {
  const int flags = fcntl(fd(s), F_GETFL);
  if (flags < 0 || fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(error);
  }
  sockaddr_storage address;
  socklen_t length = to_system(to, &address);
  int result = 0;
  if (connect(fd(s), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      result = await_connect(fd(s), timeout_microseconds);
    }
  }
  if (fcntl(fd(s), F_SETFL, flags) != 0 && result == 0) {
    result = errno;
  }
  if (result != 0) {
    errno = result;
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
  int s;
  do {
    if (cut_short(error)) {
      return no_socket;
    }
    socklen_t length = sizeof address;
    s = accept(fd(listener), reinterpret_cast<sockaddr*>(&address), &length);
  } while (retry(s));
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

void close_with_reset(Socket s) {
  linger now;
  now.l_onoff = 1;
  now.l_linger = 0;
  setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd(s));
}

int wait_readable(const Socket* sockets, int count, NetError* error) {
  return wait_readable_for(sockets, count, -1, error);
}

// poll counts whole milliseconds: rounding up keeps the wait at least as
// long as asked. A signal restarts the wait for the time still left, unless
// it was the interrupt the tool asked to hear of.
int wait_readable_for(const Socket* sockets, int count,
                      std::int64_t timeout_microseconds, NetError* error) {
  constexpr int most = 8;
  pollfd waits[most];
  if (count < 1 || count > most) {
    errno = EINVAL;
    fail(error);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    waits[i].fd = fd(sockets[i]);
    waits[i].events = POLLIN;
    waits[i].revents = 0;
  }
  if (cut_short(error)) {
    return -1;
  }
  std::int64_t deadline = 0;
  if (timeout_microseconds >= 0) {
    deadline = monotonic_microseconds() + timeout_microseconds;
  }
  std::int64_t left = timeout_microseconds;
  for (;;) {
    int milliseconds = -1;  // without end
    bool capped = false;
    if (timeout_microseconds >= 0) {
      std::int64_t rounded = (left + 999) / 1000;
      capped = rounded > INT_MAX;
      milliseconds = capped ? INT_MAX : static_cast<int>(rounded);
    }
    int n = poll(waits, static_cast<nfds_t>(count), milliseconds);
    if (n > 0) {
      for (int i = 0; i < count; ++i) {
        if (waits[i].revents != 0) {
          return i;
        }
      }
    }
    if (n < 0 && (errno != EINTR || interrupted)) {
      fail(error);
      return -1;
    }
    if (n == 0 && !capped) {
      return wait_timed_out;
    }
    if (timeout_microseconds >= 0) {
      left = deadline - monotonic_microseconds();
      left = left < 0 ? 0 : left;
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

bool unacknowledged_bytes(Socket s, std::int64_t* bytes, NetError* error) {
#ifdef SIOCOUTQ
  int queued = 0;
  if (ioctl(fd(s), SIOCOUTQ, &queued) != 0) {
    return fail(error);
  }
  *bytes = queued;
  return true;
#else
  (void)s;
  (void)bytes;
  return fail_missing_option(error);
#endif
}

namespace {

// Whether a send timeout is set on s: read only after a short send, which
// on a blocking socket is rare.
bool send_timeout_set(Socket s) {
  timeval limit = {};
  socklen_t size = sizeof limit;
  return getsockopt(fd(s), SOL_SOCKET, SO_SNDTIMEO, &limit, &size) == 0 &&
         (limit.tv_sec != 0 || limit.tv_usec != 0);
}

}  // namespace

// MSG_NOSIGNAL: a write to a closed connection fails with EPIPE instead of
// killing the process. A blocking send that the connection's end cuts short
// keeps the cause for the next call; sending the rest brings the cause out
// as the failure, as a blocking Windows send takes all or fails, instead
// of a short count that reads as a clean stop. The interrupt the tool
// watches for cuts a send short too: then what was sent is the answer; so
// does a send timeout that ran out, which the kernel reports as a short
// send, and calling again would wait a whole timeout more.
std::int32_t send_bytes(Socket s, const char* data, std::int32_t length,
                        NetError* error) {
  std::int32_t sent = 0;
  do {
    if (sent > 0 && interrupted) {
      break;
    }
    ssize_t n = send(fd(s), data + sent, static_cast<size_t>(length - sent),
                     MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && !interrupted) {
      continue;  // another handler ran, and nothing was sent
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) &&
        sent > 0) {
      break;  // the interrupt or the send timeout: what was sent
    }
    if (n < 0) {
      fail(error);
      return -1;
    }
    if (n == 0) {
      break;
    }
    sent += static_cast<std::int32_t>(n);
    if (sent < length && send_timeout_set(s)) {
      break;
    }
  } while (sent < length);
  return sent;
}

std::int32_t receive_bytes(Socket s, char* buffer, std::int32_t length,
                           NetError* error) {
  ssize_t n;
  do {
    n = recv(fd(s), buffer, static_cast<size_t>(length), 0);
  } while (retry(n));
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
  ssize_t n;
  do {
    n = sendto(fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&address), address_length);
  } while (retry(n));
  if (n < 0) {
    fail(error);
    return -1;
  }
  return static_cast<std::int32_t>(n);
}

// A datagram receive's count (MSG_TRUNC: the datagram's real length) as
// the layer gives it: the sender, and a datagram longer than length as a
// failure instead of a shorter one.
static std::int32_t datagram_result(ssize_t n, std::int32_t length,
                                    const sockaddr_storage& address,
                                    Endpoint* sender, NetError* error) {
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

// MSG_TRUNC makes the kernel report a datagram's real length, so one that
// did not fit fails instead of passing for a shorter one.
std::int32_t receive_datagram(Socket s, char* buffer, std::int32_t length,
                              Endpoint* sender, NetError* error) {
  sockaddr_storage address;
  ssize_t n;
  do {
    socklen_t address_length = sizeof address;
    n = recvfrom(fd(s), buffer, static_cast<size_t>(length), MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&address), &address_length);
  } while (retry(n));
  return datagram_result(n, length, address, sender, error);
}

std::int32_t peek_datagram(Socket s, char* buffer, std::int32_t length,
                           Endpoint* sender, NetError* error) {
  sockaddr_storage address;
  ssize_t n;
  do {
    socklen_t address_length = sizeof address;
    n = recvfrom(fd(s), buffer, static_cast<size_t>(length),
                 MSG_TRUNC | MSG_PEEK, reinterpret_cast<sockaddr*>(&address),
                 &address_length);
  } while (retry(n));
  return datagram_result(n, length, address, sender, error);
}

// One recvmsg, MSG_TRUNC as in receive_datagram, into room bytes of
// buffer, a datagram longer than length failing. With UDP_GRO on, the
// kernel adds a control message to a train: the size of its datagrams.
static std::int32_t receive_message(Socket s, char* buffer, std::int32_t room,
                                    std::int32_t length, Endpoint* sender,
                                    std::int32_t* segment_size,
                                    NetError* error) {
  sockaddr_storage address;
  iovec part;
  part.iov_base = buffer;
  part.iov_len = static_cast<size_t>(room);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (segment_size != nullptr) {
    message.msg_control = control;
  }
  ssize_t n;
  do {
    message.msg_namelen = sizeof address;
    message.msg_controllen = segment_size != nullptr ? sizeof control : 0;
    n = recvmsg(fd(s), &message, MSG_TRUNC);
  } while (retry(n));
  if (datagram_result(n, length, address, sender, error) < 0) {
    return -1;
  }
  if (segment_size == nullptr) {
    return static_cast<std::int32_t>(n);
  }
  *segment_size = static_cast<std::int32_t>(n);
#ifdef UDP_GRO
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      *segment_size = size;
    }
  }
#endif
  return static_cast<std::int32_t>(n);
}

std::int32_t receive_datagram_train(Socket s, char* buffer, std::int32_t length,
                                    Endpoint* sender,
                                    std::int32_t* segment_size,
                                    NetError* error) {
  return receive_message(s, buffer, length, length, sender, segment_size,
                         error);
}

std::int32_t receive_datagram_head(Socket s, char* head,
                                   std::int32_t head_length,
                                   std::int32_t length, Endpoint* sender,
                                   std::int32_t* segment_size,
                                   NetError* error) {
  return receive_message(s, head, head_length, length, sender, segment_size,
                         error);
}

// For a TCP socket MSG_TRUNC drops the bytes in the kernel instead of
// copying them out; the count is what was dropped.
std::int32_t discard_bytes(Socket s, std::int32_t length, NetError* error) {
  ssize_t n;
  do {
    n = recv(fd(s), nullptr, static_cast<size_t>(length), MSG_TRUNC);
  } while (retry(n));
  if (n < 0) {
    fail(error);
    return -1;
  }
  return static_cast<std::int32_t>(n);
}

bool discarding_receive_supported(NetError* error) {
#ifdef __linux__
  (void)error;
  return true;
#else
  error->code = code_not_supported;
  error->system = EOPNOTSUPP;
  return false;
#endif
}

File open_memory_file(const char* data, std::int32_t length, NetError* error) {
#ifdef __linux__
  int file = memfd_create("wrex-pattern", MFD_CLOEXEC);
  if (file < 0) {
    fail(error);
    return no_file;
  }
  std::int32_t written = 0;
  while (written < length) {
    ssize_t n =
        write(file, data + written, static_cast<size_t>(length - written));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      fail(error);
      close(file);
      return no_file;
    }
    written += static_cast<std::int32_t>(n);
  }
  return file;
#else
  (void)data;
  (void)length;
  error->code = code_not_supported;
  error->system = EOPNOTSUPP;
  return no_file;
#endif
}

void close_memory_file(File file) {
  close(static_cast<int>(file));
}

// As send_bytes, over sendfile: each call after a short one goes on from
// the offset where that one stopped.
std::int32_t send_file_bytes(Socket s, File file, std::int32_t length,
                             NetError* error) {
#ifdef __linux__
  off_t offset = 0;
  std::int32_t sent = 0;
  do {
    if (sent > 0 && interrupted) {
      break;
    }
    ssize_t n = sendfile(fd(s), static_cast<int>(file), &offset,
                         static_cast<size_t>(length - sent));
    if (n < 0 && errno == EINTR && !interrupted) {
      continue;
    }
    if (n < 0 && errno == EINTR && sent > 0) {
      break;
    }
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
#else
  (void)s;
  (void)file;
  (void)length;
  error->code = code_not_supported;
  error->system = EOPNOTSUPP;
  return -1;
#endif
}

// Without SA_RESTART, so a blocking call the signal comes in fails with
// EINTR and the tool can end the run; the handler's flag says why. SIGINT
// is caught even when the process started out ignoring it, as a shell's
// background job does: kill -INT is how a script stops such a job.
void catch_interrupts() {
  const int signals[] = { SIGINT, SIGTERM };
  for (int number : signals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    struct sigaction before;
    if (sigaction(number, nullptr, &before) == 0 &&
        (number == SIGINT || before.sa_handler != SIG_IGN)) {
      sigaction(number, &action, nullptr);
    }
  }
}

void watch_interrupts(const Socket*, int) {
  catch_interrupts();
}

bool interrupt_requested() {
  return interrupted != 0;
}

struct Thread {
  pthread_t thread;
  void (*run)(void*);
  void* argument;
};

static void* run_thread(void* thread) {
  Thread* t = static_cast<Thread*>(thread);
  t->run(t->argument);
  return nullptr;
}

Thread* start_thread(void (*run)(void*), void* argument) {
  Thread* t = new Thread{ pthread_t(), run, argument };
  if (pthread_create(&t->thread, nullptr, run_thread, t) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

void join_thread(Thread* thread) {
  pthread_join(thread->thread, nullptr);
  delete thread;
}

struct Lock {
  pthread_mutex_t mutex;
};

Lock* make_lock() {
  Lock* lock = new Lock;
  pthread_mutex_init(&lock->mutex, nullptr);
  return lock;
}

void take_lock(Lock* lock) {
  pthread_mutex_lock(&lock->mutex);
}

void give_back_lock(Lock* lock) {
  pthread_mutex_unlock(&lock->mutex);
}

void leave_interrupts_to_other_threads() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
}

// The two signals are blocked from the check of the flag until pselect
// waits with them let through, so one that comes in between still ends the
// pause instead of waiting for its end.
void pause_microseconds(std::int64_t microseconds) {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  const std::int64_t end = monotonic_microseconds() + microseconds;
  for (std::int64_t left = microseconds; left > 0 && !interrupted;
       left = end - monotonic_microseconds()) {
    timespec pause;
    pause.tv_sec = static_cast<time_t>(left / 1000000);
    pause.tv_nsec = static_cast<long>(left % 1000000) * 1000L;
    pselect(0, nullptr, nullptr, nullptr, &pause, &before);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::int64_t monotonic_microseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{ now.tv_sec } * 1000000 + now.tv_nsec / 1000;
}

// getrandom may return fewer bytes than asked for large requests, or be
// cut short by a signal before it gave any: it is asked again for the rest.
bool random_bytes(unsigned char* out, std::int32_t length, NetError* error) {
  std::int32_t have = 0;
  while (have < length) {
#ifdef __linux__
    const ssize_t n =
        getrandom(out + have, static_cast<size_t>(length - have), 0);
#else
    arc4random_buf(out + have, static_cast<size_t>(length - have));
    const ssize_t n = length - have;
#endif
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(error);
      return false;
    }
    have += static_cast<std::int32_t>(n);
  }
  return true;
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
