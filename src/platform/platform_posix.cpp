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
#include "platform/platform_common.h"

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

struct ErrnoName {
  int number;
  const char* name;
};

// errno's symbolic names, for the document's error object. Where two names
// share a number (EWOULDBLOCK, ENOTSUP on Linux) the first here is told.
const ErrnoName errno_names[] = {
  { EPERM, "EPERM" },
  { ENOENT, "ENOENT" },
  { ESRCH, "ESRCH" },
  { EINTR, "EINTR" },
  { EIO, "EIO" },
  { ENXIO, "ENXIO" },
  { E2BIG, "E2BIG" },
  { ENOEXEC, "ENOEXEC" },
  { EBADF, "EBADF" },
  { ECHILD, "ECHILD" },
  { EAGAIN, "EAGAIN" },
  { ENOMEM, "ENOMEM" },
  { EACCES, "EACCES" },
  { EFAULT, "EFAULT" },
  { EBUSY, "EBUSY" },
  { EEXIST, "EEXIST" },
  { EXDEV, "EXDEV" },
  { ENODEV, "ENODEV" },
  { ENOTDIR, "ENOTDIR" },
  { EISDIR, "EISDIR" },
  { EINVAL, "EINVAL" },
  { ENFILE, "ENFILE" },
  { EMFILE, "EMFILE" },
  { ENOTTY, "ENOTTY" },
  { ETXTBSY, "ETXTBSY" },
  { EFBIG, "EFBIG" },
  { ENOSPC, "ENOSPC" },
  { ESPIPE, "ESPIPE" },
  { EROFS, "EROFS" },
  { EMLINK, "EMLINK" },
  { EPIPE, "EPIPE" },
  { EDOM, "EDOM" },
  { ERANGE, "ERANGE" },
  { EDEADLK, "EDEADLK" },
  { ENAMETOOLONG, "ENAMETOOLONG" },
  { ENOLCK, "ENOLCK" },
  { ENOSYS, "ENOSYS" },
  { ENOTEMPTY, "ENOTEMPTY" },
  { ELOOP, "ELOOP" },
  { ENOMSG, "ENOMSG" },
  { EIDRM, "EIDRM" },
  { ENOSTR, "ENOSTR" },
  { ENODATA, "ENODATA" },
  { ETIME, "ETIME" },
  { ENOSR, "ENOSR" },
  { EREMOTE, "EREMOTE" },
  { ENOLINK, "ENOLINK" },
  { EPROTO, "EPROTO" },
  { EMULTIHOP, "EMULTIHOP" },
  { EBADMSG, "EBADMSG" },
  { EOVERFLOW, "EOVERFLOW" },
  { EILSEQ, "EILSEQ" },
  { EUSERS, "EUSERS" },
  { ENOTSOCK, "ENOTSOCK" },
  { EDESTADDRREQ, "EDESTADDRREQ" },
  { EMSGSIZE, "EMSGSIZE" },
  { EPROTOTYPE, "EPROTOTYPE" },
  { ENOPROTOOPT, "ENOPROTOOPT" },
  { EPROTONOSUPPORT, "EPROTONOSUPPORT" },
  { ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT" },
  { EOPNOTSUPP, "EOPNOTSUPP" },
  { EPFNOSUPPORT, "EPFNOSUPPORT" },
  { EAFNOSUPPORT, "EAFNOSUPPORT" },
  { EADDRINUSE, "EADDRINUSE" },
  { EADDRNOTAVAIL, "EADDRNOTAVAIL" },
  { ENETDOWN, "ENETDOWN" },
  { ENETUNREACH, "ENETUNREACH" },
  { ENETRESET, "ENETRESET" },
  { ECONNABORTED, "ECONNABORTED" },
  { ECONNRESET, "ECONNRESET" },
  { ENOBUFS, "ENOBUFS" },
  { EISCONN, "EISCONN" },
  { ENOTCONN, "ENOTCONN" },
  { ESHUTDOWN, "ESHUTDOWN" },
  { ETOOMANYREFS, "ETOOMANYREFS" },
  { ETIMEDOUT, "ETIMEDOUT" },
  { ECONNREFUSED, "ECONNREFUSED" },
  { EHOSTDOWN, "EHOSTDOWN" },
  { EHOSTUNREACH, "EHOSTUNREACH" },
  { EALREADY, "EALREADY" },
  { EINPROGRESS, "EINPROGRESS" },
  { ESTALE, "ESTALE" },
  { EDQUOT, "EDQUOT" },
  { ECANCELED, "ECANCELED" },
  { EOWNERDEAD, "EOWNERDEAD" },
  { ENOTRECOVERABLE, "ENOTRECOVERABLE" },
};

// The entry of table whose number (by_code false) or code (true) is key;
// fallback when there is none.
template <std::size_t size>
const SystemCode& find(const SystemCode (&table)[size], int key, bool by_code,
                       const SystemCode& fallback) {
  for (const SystemCode& entry : table) {
    if ((by_code ? entry.code : entry.number) == key) {
      return entry;
    }
  }
  return fallback;
}

int code_for(int errno_value) {
  return find(errno_codes, errno_value, false, { 0, code_system_failure }).code;
}

// errno_value with the code the tool speaks for it.
NetError errno_error(int errno_value) {
  NetError error;
  error.system = errno_value;
  error.code = code_for(errno_value);
  return error;
}

// The failure of the call that just returned, from errno.
bool fail(NetError* error) {
  *error = errno_error(errno);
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
  return find(resolver_codes, code, true, { NO_DATA, 0 }).number;
}

int code_for_resolver(int h_errno_value) {
  return find(resolver_codes, h_errno_value, false, { 0, code_no_data }).code;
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

using common::interrupted;

long signal_clock_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a handler
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The first signal only marks the run cut short. A later one ends the
// process as if no one had caught it: the default action, raised again
// and delivered once the handler returns. errno is the interrupted code's
// and is given back as it was.
void on_interrupt(int number) {
  const int saved_errno = errno;
  if (common::take_interrupt(number, signal_clock_ms()) ==
      common::Interrupt::ends_process) {
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(number, &default_action, nullptr);
    raise(number);
  }
  errno = saved_errno;
}

// A blocking call the interrupt came before: it must not start.
bool cut_short(NetError* error) {
  if (!interrupted) {
    return false;
  }
  *error = errno_error(EINTR);
  return true;
}

// A call that failed with EINTR for a signal that was not the interrupt
// (a stop and continue cuts short a receive with a timeout): made again.
// A repeat of the interrupt finds the flag set and fails the call.
bool retry(long result) {
  return result < 0 && errno == EINTR && !interrupted;
}

using common::system_family;
using common::to_system;
using common::from_system;

int fd(Socket s) {
  return static_cast<int>(s);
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

// hstrerror's texts are constants; glibc's strerror gives a constant for
// every errno it knows, and copying it at once keeps the value whole.
ErrorText error_text(const NetError& error) {
  ErrorText out;
  std::snprintf(out.text, sizeof out.text, "%s",
                error.code >= code_host_not_found && error.code <= code_no_data
                    ? hstrerror(resolver_number(error.code))
                    : std::strerror(error.system));
  return out;
}

const char* error_name(const NetError& error) {
  for (const ErrnoName& entry : errno_names) {
    if (entry.number == error.system && error.system != 0) {
      return entry.name;
    }
  }
  return nullptr;
}

void start_platform() {
  open_closed_standard_descriptors();
  // The tool reports a failed write to standard output itself; a closed
  // pipe there or on standard error must not end the run unreported.
  signal(SIGPIPE, SIG_IGN);
}

namespace common {

bool adopt_socket(Socket, NetError*) {
  return true;
}

// A stream socket may take a port that a closed connection still holds in
// TIME_WAIT, so a receiver starts again at once after a test; a listener
// on the port still refuses it. Never a datagram socket: on Linux that
// would let a second receiver share its port.
bool prepare_bind(Socket s, NetError* error) {
  int type = 0;
  socklen_t type_length = sizeof type;
  int one = 1;
  if (getsockopt(fd(s), SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 &&
      type == SOCK_STREAM &&
      setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(error);
  }
  return true;
}

}  // namespace common

namespace {

using common::fail_missing_option;

// An option the system lacks: the headers have no constant for it, or the
// kernel refuses it with one of three numbers depending on its age and the
// protocol. All read as the one missing option, except that a kernel that
// knows UDP_SEGMENT refuses a size it cannot take with EINVAL, which is
// then that.
bool set_udp_option(Socket s, int name, int value, bool invalid_is_real,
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

namespace common {

bool fail_last_call(NetError* error) {
  return fail(error);
}

bool fail_missing_option(NetError* error) {
  *error = errno_error(ENOPROTOOPT);
  return false;
}

const char* option_missing_here(Option option) {
#ifndef TCP_CONGESTION
  if (option == Option::congestion) {
    return "the system has no TCP_CONGESTION";
  }
#endif
#ifndef TCP_MAXSEG
  if (option == Option::max_segment) {
    return "the system has no TCP_MAXSEG";
  }
#endif
  (void)option;
  return nullptr;
}

bool set_offload_option(Socket s, Option option, int value, NetError* error) {
#ifdef UDP_SEGMENT
  if (option == Option::udp_segment) {
    return set_udp_option(s, UDP_SEGMENT, value, true, error);
  }
#endif
#ifdef UDP_GRO
  if (option == Option::udp_receive_offload) {
    return set_udp_option(s, UDP_GRO, value, false, error);
  }
#endif
  (void)s;
  (void)option;
  (void)value;
  return fail_missing_option(error);
}

}  // namespace common

bool set_congestion(Socket s, const char* name, NetError* error) {
#ifdef TCP_CONGESTION
  if (setsockopt(fd(s), IPPROTO_TCP, TCP_CONGESTION, name,
                 static_cast<socklen_t>(std::strlen(name))) != 0) {
    return fail(error);
  }
  return true;
#else
  (void)s;
  (void)name;
  return fail_missing_option(error);
#endif
}

bool read_congestion(Socket s, char name[congestion_name_size],
                     NetError* error) {
#ifdef TCP_CONGESTION
  char read[congestion_name_size + 1] = {};
  socklen_t length = congestion_name_size;
  if (getsockopt(fd(s), IPPROTO_TCP, TCP_CONGESTION, read, &length) != 0) {
    return fail(error);
  }
  // The kernel pads with zeros but need not end with one.
  read[congestion_name_size - 1] = '\0';
  std::memcpy(name, read, congestion_name_size);
  return true;
#else
  (void)s;
  name[0] = '\0';
  return fail_missing_option(error);
#endif
}

bool path_mtu(const Endpoint& to, std::int32_t* mtu, NetError* error) {
#if defined(IP_MTU) && defined(IPV6_MTU)
  const bool ipv6 = to.family == family_ipv6;
  const int s = socket(system_family(to.family), SOCK_DGRAM, 0);
  if (s < 0) {
    return fail(error);
  }
  common::SystemAddress address = to_system(to);
  int value = 0;
  socklen_t size = sizeof value;
  const bool known =
      connect(s, address.get(), address.length) == 0 &&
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
  return errno_error(ETIMEDOUT);
}

NetError message_too_long_error() {
  return errno_error(EMSGSIZE);
}

bool receive_timed_out(const NetError& error) {
#if EAGAIN != EWOULDBLOCK
  if (error.system == EWOULDBLOCK) {
    return true;
  }
#endif
  return error.system == EAGAIN;
}

namespace {

// poll for at most timeout_us (negative: without end). poll counts whole
// milliseconds: rounding up keeps the wait at least as long as asked, and
// a bound under a millisecond from waiting not at all. A signal restarts it
// for the time still left, unless it was the interrupt (EINTR). Gives
// poll's count, 0 once the time ran out, or -1 with errno.
int poll_within(pollfd* waits, int count, std::int64_t timeout_us) {
  const std::int64_t deadline = monotonic_microseconds() + timeout_us;
  std::int64_t left = timeout_us;
  for (;;) {
    const std::int64_t rounded = left < 0 ? -1 : (left + 999) / 1000;
    const bool capped = rounded > INT_MAX;
    const int n = poll(waits, static_cast<nfds_t>(count),
                       capped ? INT_MAX : static_cast<int>(rounded));
    if (n > 0 || (n < 0 && !retry(n)) || (n == 0 && !capped)) {
      return n;
    }
    if (timeout_us >= 0) {
      left = deadline - monotonic_microseconds();
      left = left < 0 ? 0 : left;
    }
  }
}

// The end of a connect that was in progress on socket_fd: 0 once made,
// else its errno.
int connect_result(int socket_fd) {
  int result = 0;
  socklen_t length = sizeof result;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
    return errno;
  }
  return result;
}

bool fail_with_errno(int result, NetError* error) {
  *error = errno_error(result);
  return false;
}

}  // namespace

// A connect cut short by another signal goes on in the kernel; its end is
// waited for instead of asked again, which would fail with EALREADY.
bool connect_to(Socket s, const Endpoint& to, NetError* error) {
  if (cut_short(error)) {
    return false;
  }
  common::SystemAddress address = to_system(to);
  if (connect(fd(s), address.get(), address.length) == 0) {
    return true;
  }
  if (!retry(-1)) {
    return fail(error);
  }
  pollfd wait = { fd(s), POLLOUT, 0 };
  const int result =
      poll_within(&wait, 1, -1) < 0 ? errno : connect_result(fd(s));
  return result == 0 || fail_with_errno(result, error);
}

// The connect is made without blocking and its end waited for, within the
// bound (ETIMEDOUT once it passed).
bool connect_within(Socket s, const Endpoint& to,
                    std::int64_t timeout_microseconds, NetError* error) {
  if (cut_short(error)) {
    return false;
  }
  const int flags = fcntl(fd(s), F_GETFL);
  if (flags < 0 || fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(error);
  }
  common::SystemAddress address = to_system(to);
  int result = 0;
  if (connect(fd(s), address.get(), address.length) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      pollfd wait = { fd(s), POLLOUT, 0 };
      const int n = poll_within(&wait, 1, timeout_microseconds);
      result = n > 0 ? connect_result(fd(s)) : (n == 0 ? ETIMEDOUT : errno);
    }
  }
  if (fcntl(fd(s), F_SETFL, flags) != 0 && result == 0) {
    result = errno;
  }
  return result == 0 || fail_with_errno(result, error);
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

// The wait is poll_within's.
int wait_readable_for(const Socket* sockets, int count,
                      std::int64_t timeout_microseconds, NetError* error) {
  constexpr int most = 8;
  pollfd waits[most];
  if (count < 1 || count > most) {
    fail_with_errno(EINVAL, error);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    waits[i] = { fd(sockets[i]), POLLIN, 0 };
  }
  if (cut_short(error)) {
    return -1;
  }
  const int n = poll_within(waits, count, timeout_microseconds);
  if (n < 0) {
    fail(error);
    return -1;
  }
  int ready = 0;
  while (n > 0 && ready < count - 1 && waits[ready].revents == 0) {
    ++ready;
  }
  return n == 0 ? wait_timed_out : ready;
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

// The length bytes from the start, by call(sent), which sends from byte
// sent on and gives what the system call gave. A blocking send that the
// connection's end cuts short keeps the cause for the next call; sending
// the rest brings the cause out as the failure, as a blocking Windows send
// takes all or fails, instead of a short count that reads as a clean stop.
// The interrupt the tool watches for cuts a send short too: then what was
// sent is the answer; so does a send timeout that ran out, which the
// kernel reports as a short send, and calling again would wait a whole
// timeout more.
template <typename Call>
std::int32_t send_in_calls(Socket s, std::int32_t length, NetError* error,
                           Call call) {
  std::int32_t sent = 0;
  do {
    if (sent > 0 && interrupted) {
      break;
    }
    const ssize_t n = call(sent);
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

// The call, made again while a signal other than the interrupt cuts it
// short: its count, or -1 with error filled.
template <typename Call>
std::int32_t count_of(NetError* error, Call call) {
  ssize_t n;
  do {
    n = call();
  } while (retry(n));
  if (n < 0) {
    fail(error);
    return -1;
  }
  return static_cast<std::int32_t>(n);
}

}  // namespace

// MSG_NOSIGNAL: a write to a closed connection fails with EPIPE instead of
// killing the process.
std::int32_t send_bytes(Socket s, const char* data, std::int32_t length,
                        NetError* error) {
  return send_in_calls(s, length, error, [&](std::int32_t sent) {
    return send(fd(s), data + sent, static_cast<size_t>(length - sent),
                MSG_NOSIGNAL);
  });
}

std::int32_t receive_bytes(Socket s, char* buffer, std::int32_t length,
                           NetError* error) {
  return count_of(error, [&] {
    return recv(fd(s), buffer, static_cast<size_t>(length), 0);
  });
}

std::int32_t send_datagram(Socket s, const char* data, std::int32_t length,
                           const Endpoint& to, NetError* error) {
  common::SystemAddress address = to_system(to);
  return count_of(error, [&] {
    return sendto(fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                  address.get(), address.length);
  });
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
    *error = message_too_long_error();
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

// The calls that move bytes without a copy; platform_common.cpp refuses
// them where the system lacks a way.
#ifdef __linux__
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
  return count_of(error, [&] {
    return recv(fd(s), nullptr, static_cast<size_t>(length), MSG_TRUNC);
  });
}

bool discarding_receive_supported(NetError*) {
  return true;
}

File open_memory_file(const char* data, std::int32_t length, NetError* error) {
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
}

void close_memory_file(File file) {
  close(static_cast<int>(file));
}

// As send_bytes, over sendfile from the offset the bytes sent so far reach.
std::int32_t send_file_bytes(Socket s, File file, std::int32_t length,
                             NetError* error) {
  return send_in_calls(s, length, error, [&](std::int32_t sent) {
    off_t offset = sent;
    return sendfile(fd(s), static_cast<int>(file), &offset,
                    static_cast<size_t>(length - sent));
  });
}
#endif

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

std::int64_t monotonic_nanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{ now.tv_sec } * 1000000000 + now.tv_nsec;
}

// A system that cannot say is taken at its unit, one nanosecond.
std::int64_t monotonic_resolution_nanoseconds() {
  timespec step;
  if (clock_getres(CLOCK_MONOTONIC, &step) != 0) {
    return 1;
  }
  const std::int64_t ns = std::int64_t{ step.tv_sec } * 1000000000 + step.tv_nsec;
  return ns > 0 ? ns : 1;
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

namespace common {

NetError host_lookup_error() {
  NetError error;
  if (h_errno == NETDB_INTERNAL) {
    fail(&error);  // a failure of the system, given in errno
    return error;
  }
  // Any other failure is the resolver's own, whatever errno was left.
  return resolver_error(code_for_resolver(h_errno));
}

NetError address_lookup_error(int result) {
  NetError error;
  if (result == EAI_SYSTEM) {
    fail(&error);
    return error;
  }
  return resolver_error(code_for_lookup(result));
}

// The resolver's failure has no errno.
NetError resolver_error(int code) {
  NetError error;
  error.code = code;
  return error;
}

}  // namespace common

}  // namespace net
