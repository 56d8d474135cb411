// The platform layer over Windows Sockets 2 and the Win32 process services.
//
// Every call that reaches the network is one Windows Sockets transfer, made
// again only after a wait when it would block, so the tool's counts of
// socket calls are counts of what the system moved. A failed
// call reports WSAGetLastError as both numbers of its NetError: the code is
// the tool's vocabulary as it is, and the system's number on Windows is the
// same code. Its text is the system's own, from its message table.
//
// Every socket is tied to an event of its own (WSAEventSelect, which makes
// it non-blocking): a call that would block waits on that event and the
// interrupt event at once, so Ctrl-C ends the wait and the socket lives on,
// and a receive's timeout is the wait's own, never the system's 10060.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <bcrypt.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Set by the first Ctrl-C or Ctrl-Break once catch_interrupts has run; the
// handler runs on a thread of its own. Which of the two it was and when
// (GetTickCount64) tell a repeat from a new request.
volatile LONG interrupted = 0;
DWORD first_event = 0;
ULONGLONG first_event_ms = 0;
constexpr ULONGLONG repeat_window_ms = 1000;

// Signalled by the handler; auto-reset, so the one wait it ends, or the
// next one if none was on, is cut short and later ones wait as before.
HANDLE interrupt_event = nullptr;

void make_interrupt_event() {
  if (interrupt_event == nullptr) {
    interrupt_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
}

// Each socket the tool waits on and its event; the accepted connection
// takes a slot of its own. A receive's timeout lives here, in whole
// milliseconds (INFINITE: none). Threads that run tests at once share the
// table: a slot is taken and given back under table_lock, at a socket's
// first use and its close, while the lookup each send and receive makes
// reads the socket field alone, without the lock. Each socket is used by
// one thread at a time, so only its own slot's other fields are read.
struct Watched {
  std::atomic<SOCKET> socket{ INVALID_SOCKET };
  WSAEVENT event = WSA_INVALID_EVENT;
  DWORD receive_timeout_ms = INFINITE;
  DWORD send_timeout_ms = INFINITE;
};
// Room for 128 streams, each with its socket, and the listeners beside.
constexpr int most_watched = 128 + 16;
Watched watched[most_watched];
SRWLOCK table_lock = SRWLOCK_INIT;

net::NetError windows_sockets_error(int code) {
  net::NetError error;
  error.code = code;
  error.system = code;
  return error;
}

// Fills error from the last failed Windows Sockets call; always false, so a
// failure path reads "return fail(error);".
bool fail(net::NetError* error) {
  if (error != nullptr) {
    *error = windows_sockets_error(WSAGetLastError());
  }
  return false;
}

bool fail_with(int code, net::NetError* error) {
  if (error != nullptr) {
    *error = windows_sockets_error(code);
  }
  return false;
}

// The first Ctrl-C or Ctrl-Break sets the flag and wakes the wait in
// progress; the same one within a second is that request again. Any later
// one is left to the next handler, the system's, which ends the process,
// as are a console's closing and the end of a session.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  const ULONGLONG now = GetTickCount64();
  if (!interrupted) {
    first_event = event;
    first_event_ms = now;
    InterlockedExchange(&interrupted, 1);
    SetEvent(interrupt_event);
    return TRUE;
  }
  return event == first_event && now - first_event_ms < repeat_window_ms
             ? TRUE
             : FALSE;
}

Watched* find_slot(SOCKET s) {
  for (Watched& w : watched) {
    if (w.socket.load(std::memory_order_acquire) == s) {
      return &w;
    }
  }
  return nullptr;
}

// A free slot tied to s's new event; called holding table_lock.
Watched* claim_slot(SOCKET s, net::NetError* error) {
  Watched* free_slot = nullptr;
  for (Watched& w : watched) {
    if (w.socket.load(std::memory_order_relaxed) == INVALID_SOCKET) {
      free_slot = &w;
      break;
    }
  }
  if (free_slot == nullptr) {
    fail_with(WSAENOBUFS, error);
    return nullptr;
  }
  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    fail(error);
    return nullptr;
  }
  if (WSAEventSelect(s, event,
                     FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE) ==
      SOCKET_ERROR) {
    fail(error);
    WSACloseEvent(event);
    return nullptr;
  }
  free_slot->event = event;
  free_slot->receive_timeout_ms = INFINITE;
  free_slot->socket.store(s, std::memory_order_release);
  return free_slot;
}

// The socket's slot, tied to its event on first use; nullptr (error
// filled) when the table is full or the system refuses.
Watched* watch(SOCKET s, net::NetError* error) {
  Watched* slot = find_slot(s);
  if (slot != nullptr) {
    return slot;
  }
  AcquireSRWLockExclusive(&table_lock);
  slot = claim_slot(s, error);
  ReleaseSRWLockExclusive(&table_lock);
  return slot;
}

void forget(SOCKET s) {
  AcquireSRWLockExclusive(&table_lock);
  for (Watched& w : watched) {
    if (w.socket.load(std::memory_order_relaxed) == s) {
      WSACloseEvent(w.event);
      w.event = WSA_INVALID_EVENT;
      w.receive_timeout_ms = INFINITE;
      w.socket.store(INVALID_SOCKET, std::memory_order_release);
    }
  }
  ReleaseSRWLockExclusive(&table_lock);
}

constexpr int waited_ready = 0;
constexpr int waited_out = -2;

// Waits for the event of one of count slots, the interrupt, or the time
// (INFINITE: none). Gives the index of the slot whose event came (its
// network events in *seen, and their record cleared), waited_out, or -1
// with error filled: 10004 for the interrupt.
int wait_events(Watched* const* slots, int count, DWORD timeout_ms,
                WSANETWORKEVENTS* seen, net::NetError* error) {
  WSAEVENT handles[WSA_MAXIMUM_WAIT_EVENTS];
  for (int i = 0; i < count; ++i) {
    handles[i] = slots[i]->event;
  }
  handles[count] = interrupt_event;
  DWORD result = WSAWaitForMultipleEvents(static_cast<DWORD>(count + 1),
                                          handles, FALSE, timeout_ms, FALSE);
  if (result == WSA_WAIT_TIMEOUT) {
    return waited_out;
  }
  if (result == WSA_WAIT_FAILED) {
    fail(error);
    return -1;
  }
  const int index = static_cast<int>(result - WSA_WAIT_EVENT_0);
  if (index == count) {
    fail_with(WSAEINTR, error);
    return -1;
  }
  if (WSAEnumNetworkEvents(slots[index]->socket, slots[index]->event, seen) ==
      SOCKET_ERROR) {
    fail(error);
    return -1;
  }
  return index;
}

// After a call on s would block: waits until something happened on it, so
// the call can be made again. waited_out when timeout_ms passed first
// (the time is counted from deadline_ms, a GetTickCount64 reading).
int wait_socket(Watched* slot, DWORD timeout_ms, ULONGLONG deadline_ms,
                WSANETWORKEVENTS* seen, net::NetError* error) {
  DWORD left = timeout_ms;
  if (timeout_ms != INFINITE) {
    const ULONGLONG now = GetTickCount64();
    left = now >= deadline_ms ? 0 : static_cast<DWORD>(deadline_ms - now);
  }
  Watched* slots[1] = { slot };
  int result = wait_events(slots, 1, left, seen, error);
  return result < 0 ? result : waited_ready;
}

bool would_block() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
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
  make_interrupt_event();
}

Socket open_socket(int family, bool datagram, NetError* error) {
  SOCKET s =
      socket(system_family(family), datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    fail(error);
    return no_socket;
  }
  if (watch(s, error) == nullptr) {
    closesocket(s);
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
      close_socket(static_cast<Socket>(s));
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

// No call of every version Windows and wine run reads it.
bool path_mtu(const Endpoint&, std::int32_t*, NetError* error) {
  if (error != nullptr) {
    *error = windows_sockets_error(WSAENOPROTOOPT);
  }
  return false;
}

// The system keeps no count of them that a program can read on every
// version Windows and wine run.
bool unacknowledged_bytes(Socket, std::int64_t*, NetError* error) {
  if (error != nullptr) {
    *error = windows_sockets_error(WSAENOPROTOOPT);
  }
  return false;
}

// Windows reads back the value set, whatever it holds for the socket.
bool read_buffer_size(Socket s, Option option, BufferSize* size,
                      NetError* error) {
  if (option != Option::send_buffer && option != Option::receive_buffer) {
    return fail_with(WSAENOPROTOOPT, error);
  }
  int value = 0;
  int length = static_cast<int>(sizeof value);
  if (getsockopt(system_socket(s), SOL_SOCKET,
                 option == Option::send_buffer ? SO_SNDBUF : SO_RCVBUF,
                 reinterpret_cast<char*>(&value), &length) == SOCKET_ERROR) {
    return fail(error);
  }
  size->reported = value;
  size->granted = value;
  return true;
}

bool set_pacing_rate(Socket, std::uint64_t, NetError* error) {
  if (error != nullptr) {
    *error = windows_sockets_error(WSAENOPROTOOPT);
  }
  return false;
}

// SIO_TCP_INFO and its version 0 record, as Windows 10 1703 and later
// define them; spelled out here because older SDK headers, mingw's among
// them, hide them behind the target version. A system without it refuses
// the call, and the figures are absent.
namespace {

constexpr DWORD sio_tcp_info = IOC_INOUT | IOC_VENDOR | 39;

struct TcpInfoVersion0 {
  int State;  // TCPSTATE
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};

}  // namespace

// Windows gives no variation of the round trip, and counts retransmitted
// bytes rather than segments.
bool read_path_figures(Socket s, PathFigures* figures) {
  *figures = PathFigures();
  DWORD version = 0;
  TcpInfoVersion0 info;
  std::memset(&info, 0, sizeof info);
  DWORD returned = 0;
  if (WSAIoctl(system_socket(s), sio_tcp_info, &version, sizeof version, &info,
               sizeof info, &returned, nullptr, nullptr) == SOCKET_ERROR ||
      returned < sizeof info) {
    return false;
  }
  if (info.Mss != 0) {
    figures->retransmits =
        (std::int64_t{ info.BytesRetrans } + info.Mss - 1) / info.Mss;
  }
  figures->rtt_us = info.RttUs;
  figures->cwnd_bytes = info.Cwnd;
  return true;
}

// The waits count milliseconds; rounding up keeps the wait at least as
// long as asked, and a small timeout from becoming none.
static DWORD timeout_milliseconds(std::int64_t microseconds) {
  std::int64_t milliseconds =
      microseconds <= 0 ? 0 : microseconds / 1000 + (microseconds % 1000 != 0);
  const std::int64_t longest = static_cast<std::int64_t>(INFINITE) - 1;
  return milliseconds == 0
             ? INFINITE
             : static_cast<DWORD>(milliseconds > longest ? longest
                                                         : milliseconds);
}

bool set_receive_timeout(Socket s, std::int64_t microseconds, NetError* error) {
  Watched* slot = watch(system_socket(s), error);
  if (slot == nullptr) {
    return false;
  }
  slot->receive_timeout_ms = timeout_milliseconds(microseconds);
  return true;
}

bool set_send_timeout(Socket s, std::int64_t microseconds, NetError* error) {
  Watched* slot = watch(system_socket(s), error);
  if (slot == nullptr) {
    return false;
  }
  slot->send_timeout_ms = timeout_milliseconds(microseconds);
  return true;
}

// The tool's own waits that ran out; the system's number for it.
NetError timed_out_error() {
  NetError error;
  error.code = WSAETIMEDOUT;
  error.system = WSAETIMEDOUT;
  return error;
}

NetError message_too_long_error() {
  return windows_sockets_error(WSAEMSGSIZE);
}

// A receive whose own timeout ran out says "would block", as POSIX's
// EAGAIN does; a 10060 from the system is a failure like any other.
bool receive_timed_out(const NetError& error) {
  return error.code == WSAEWOULDBLOCK;
}

namespace {

// The socket is non-blocking once watched: the connect is started, then its
// end waited for on the socket's event, for timeout_ms at most (INFINITE:
// without end); a connect not made by then fails as the system's own
// timeout does.
bool connect_until(Socket s, const Endpoint& to, DWORD timeout_ms,
                   NetError* error) {
  Watched* slot = watch(system_socket(s), error);
  if (slot == nullptr) {
    return false;
  }
  if (interrupted) {
    return fail_with(WSAEINTR, error);
  }
  sockaddr_storage address;
  int length = to_system(to, &address);
  if (connect(system_socket(s), as_sockaddr(&address), length) == 0) {
    return true;
  }
  if (!would_block()) {
    return fail(error);
  }
  const ULONGLONG deadline_ms = GetTickCount64() + timeout_ms;
  for (;;) {
    WSANETWORKEVENTS seen;
    const int waited = wait_socket(slot, timeout_ms, deadline_ms, &seen, error);
    if (waited == waited_out) {
      return fail_with(WSAETIMEDOUT, error);
    }
    if (waited < 0) {
      return false;
    }
    if (seen.lNetworkEvents & FD_CONNECT) {
      const int code = seen.iErrorCode[FD_CONNECT_BIT];
      return code == 0 || fail_with(code, error);
    }
  }
}

}  // namespace

bool connect_to(Socket s, const Endpoint& to, NetError* error) {
  return connect_until(s, to, INFINITE, error);
}

// Whole milliseconds, rounded up, below INFINITE (which means no bound).
bool connect_within(Socket s, const Endpoint& to,
                    std::int64_t timeout_microseconds, NetError* error) {
  const std::int64_t most = static_cast<std::int64_t>(INFINITE) - 1;
  std::int64_t ms = (timeout_microseconds + 999) / 1000;
  ms = ms < 0 ? 0 : (ms > most ? most : ms);
  return connect_until(s, to, static_cast<DWORD>(ms), error);
}

bool listen_for(Socket s, int backlog, NetError* error) {
  if (listen(system_socket(s), backlog) == SOCKET_ERROR) {
    return fail(error);
  }
  return true;
}

// The connection starts tied to the listener's event; it gets its own
// before the listener, and its event, are closed.
Socket accept_one(Socket listener, Endpoint* peer, NetError* error) {
  Watched* slot = watch(system_socket(listener), error);
  if (slot == nullptr) {
    return no_socket;
  }
  sockaddr_storage address;
  SOCKET s;
  for (;;) {
    if (interrupted) {
      fail_with(WSAEINTR, error);
      return no_socket;
    }
    int length = static_cast<int>(sizeof address);
    s = accept(system_socket(listener), as_sockaddr(&address), &length);
    if (s != INVALID_SOCKET) {
      break;
    }
    WSANETWORKEVENTS seen;
    if (!would_block()) {
      fail(error);
      return no_socket;
    }
    if (wait_socket(slot, INFINITE, 0, &seen, error) < 0) {
      return no_socket;
    }
  }
  if (watch(s, error) == nullptr) {
    closesocket(s);
    return no_socket;
  }
  if (peer != nullptr) {
    from_system(as_sockaddr(&address), peer);
  }
  return static_cast<Socket>(s);
}

void close_socket(Socket s) {
  closesocket(system_socket(s));
  forget(system_socket(s));
}

void close_with_reset(Socket s) {
  linger now;
  now.l_onoff = 1;
  now.l_linger = 0;
  setsockopt(system_socket(s), SOL_SOCKET, SO_LINGER,
             reinterpret_cast<const char*>(&now), sizeof now);
  close_socket(s);
}

int wait_readable(const Socket* sockets, int count, NetError* error) {
  return wait_readable_for(sockets, count, -1, error);
}

// select, with no time, tells which socket is ready; the events only wake
// the wait, since one may have been taken by an earlier call on the socket.
int wait_readable_for(const Socket* sockets, int count,
                      std::int64_t timeout_microseconds, NetError* error) {
  // An empty set would not wait at all.
  if (count < 1 || count > 8) {
    fail_with(code_invalid_argument, error);
    return -1;
  }
  if (interrupted) {
    fail_with(WSAEINTR, error);
    return -1;
  }
  Watched* slots[8];
  for (int i = 0; i < count; ++i) {
    slots[i] = watch(system_socket(sockets[i]), error);
    if (slots[i] == nullptr) {
      return -1;
    }
  }
  const std::int64_t longest = static_cast<std::int64_t>(INFINITE) - 1;
  std::int64_t milliseconds =
      timeout_microseconds / 1000 + (timeout_microseconds % 1000 != 0 ? 1 : 0);
  milliseconds = milliseconds > longest ? longest : milliseconds;
  const ULONGLONG deadline =
      GetTickCount64() +
      static_cast<ULONGLONG>(milliseconds < 0 ? 0 : milliseconds);
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; ++i) {
      FD_SET(system_socket(sockets[i]), &readable);
    }
    timeval now_only = { 0, 0 };
    // The count argument is ignored by Windows Sockets.
    int n = select(0, &readable, nullptr, nullptr, &now_only);
    if (n == SOCKET_ERROR) {
      fail(error);
      return -1;
    }
    for (int i = 0; n > 0 && i < count; ++i) {
      if (FD_ISSET(system_socket(sockets[i]), &readable)) {
        return i;
      }
    }
    DWORD left = INFINITE;
    if (timeout_microseconds >= 0) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) {
        return wait_timed_out;
      }
      left = static_cast<DWORD>(deadline - now);
    }
    WSANETWORKEVENTS seen;
    int result = wait_events(slots, count, left, &seen, error);
    if (result == waited_out) {
      return wait_timed_out;
    }
    if (result < 0) {
      return -1;
    }
  }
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

// A send may take part of the buffer; the rest goes once there is room,
// so the whole write is one call of the tool's. One the interrupt cuts
// short gives what it sent, or fails if that was nothing.
std::int32_t send_bytes(Socket s, const char* data, std::int32_t length,
                        NetError* error) {
  Watched* slot = watch(system_socket(s), error);
  if (slot == nullptr) {
    return -1;
  }
  const DWORD timeout = slot->send_timeout_ms;
  const ULONGLONG deadline =
      timeout == INFINITE ? 0 : GetTickCount64() + timeout;
  std::int32_t sent = 0;
  do {
    int n = send(system_socket(s), data + sent, length - sent, 0);
    if (n != SOCKET_ERROR) {
      sent += n;
      continue;
    }
    if (!would_block()) {
      fail(error);
      return -1;
    }
    WSANETWORKEVENTS seen;
    const int result = wait_socket(slot, timeout, deadline, &seen, error);
    if (result == waited_out && sent == 0) {
      fail_with(WSAEWOULDBLOCK, error);  // as a receive's timeout
      return -1;
    }
    if (result < 0) {
      return sent > 0 ? sent : -1;
    }
  } while (sent < length);
  return sent;
}

// Waits, after a receive on slot would block, within its timeout from
// start_ms; false with error filled: would-block for the timeout.
static bool wait_to_receive(Watched* slot, ULONGLONG start_ms,
                            NetError* error) {
  const DWORD timeout = slot->receive_timeout_ms;
  const ULONGLONG deadline = timeout == INFINITE ? 0 : start_ms + timeout;
  WSANETWORKEVENTS seen;
  int result = wait_socket(slot, timeout, deadline, &seen, error);
  if (result == waited_out) {
    return fail_with(WSAEWOULDBLOCK, error);
  }
  return result >= 0;
}

std::int32_t receive_bytes(Socket s, char* buffer, std::int32_t length,
                           NetError* error) {
  Watched* slot = watch(system_socket(s), error);
  if (slot == nullptr) {
    return -1;
  }
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    int received = recv(system_socket(s), buffer, length, 0);
    if (received != SOCKET_ERROR) {
      return received;
    }
    if (!would_block()) {
      fail(error);
      return -1;
    }
    if (!wait_to_receive(slot, start, error)) {
      return -1;
    }
  }
}

std::int32_t send_datagram(Socket s, const char* data, std::int32_t length,
                           const Endpoint& to, NetError* error) {
  Watched* slot = watch(system_socket(s), error);
  if (slot == nullptr) {
    return -1;
  }
  sockaddr_storage address;
  int address_length = to_system(to, &address);
  for (;;) {
    int sent = sendto(system_socket(s), data, length, 0, as_sockaddr(&address),
                      address_length);
    if (sent != SOCKET_ERROR) {
      return sent;
    }
    if (!would_block()) {
      fail(error);
      return -1;
    }
    WSANETWORKEVENTS seen;
    if (wait_socket(slot, INFINITE, 0, &seen, error) < 0) {
      return -1;
    }
  }
}

// A datagram longer than the buffer fails with WSAEMSGSIZE, so it never
// passes for a shorter one; the system has filled in its sender all the
// same, and the tool needs it to tell the flow's datagram from a stranger's.
std::int32_t receive_datagram(Socket s, char* buffer, std::int32_t length,
                              Endpoint* sender, NetError* error) {
  Watched* slot = watch(system_socket(s), error);
  if (slot == nullptr) {
    return -1;
  }
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    sockaddr_storage address;
    address.ss_family = AF_UNSPEC;
    int address_length = static_cast<int>(sizeof address);
    int received = recvfrom(system_socket(s), buffer, length, 0,
                            as_sockaddr(&address), &address_length);
    if (received != SOCKET_ERROR) {
      if (sender != nullptr) {
        from_system(as_sockaddr(&address), sender);
      }
      return received;
    }
    int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
      fail(error);
      if (code == WSAEMSGSIZE && sender != nullptr) {
        from_system(as_sockaddr(&address), sender);
      }
      return -1;
    }
    if (!wait_to_receive(slot, start, error)) {
      return -1;
    }
  }
}

// One recvfrom with MSG_PEEK, made once a wait found a datagram waiting;
// a datagram longer than length fails with WSAEMSGSIZE, as it does here.
std::int32_t peek_datagram(Socket s, char* buffer, std::int32_t length,
                           Endpoint* sender, NetError* error) {
  sockaddr_storage address;
  address.ss_family = AF_UNSPEC;
  int address_length = static_cast<int>(sizeof address);
  int received = recvfrom(system_socket(s), buffer, length, MSG_PEEK,
                          as_sockaddr(&address), &address_length);
  if (received == SOCKET_ERROR) {
    const int code = WSAGetLastError();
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

void close_memory_file(File) {}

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

void catch_interrupts() {
  static bool handler_set = false;
  make_interrupt_event();
  if (!handler_set) {
    handler_set = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  }
}

void watch_interrupts(const Socket*, int) {
  catch_interrupts();
}

bool interrupt_requested() {
  return interrupted != 0;
}

void leave_interrupts_to_other_threads() {}

struct Thread {
  HANDLE handle;
  void (*run)(void*);
  void* argument;
};

static DWORD WINAPI run_thread(LPVOID thread) {
  Thread* t = static_cast<Thread*>(thread);
  t->run(t->argument);
  return 0;
}

Thread* start_thread(void (*run)(void*), void* argument) {
  Thread* t = new Thread{ nullptr, run, argument };
  t->handle = CreateThread(nullptr, 0, run_thread, t, 0, nullptr);
  if (t->handle == nullptr) {
    delete t;
    return nullptr;
  }
  return t;
}

void join_thread(Thread* thread) {
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}

struct Lock {
  SRWLOCK lock;
};

Lock* make_lock() {
  Lock* lock = new Lock;
  InitializeSRWLock(&lock->lock);
  return lock;
}

void take_lock(Lock* lock) {
  AcquireSRWLockExclusive(&lock->lock);
}

void give_back_lock(Lock* lock) {
  ReleaseSRWLockExclusive(&lock->lock);
}

// The waits count whole milliseconds; rounding up keeps the pause at least
// as long as asked. The interrupt event ends it early.
void pause_microseconds(std::int64_t microseconds) {
  if (microseconds <= 0 || interrupted) {
    return;
  }
  std::int64_t milliseconds =
      microseconds / 1000 + (microseconds % 1000 != 0 ? 1 : 0);
  // INFINITE (all ones) would never end.
  const std::int64_t longest = static_cast<std::int64_t>(INFINITE) - 1;
  if (milliseconds > longest) {
    milliseconds = longest;
  }
  WaitForSingleObject(interrupt_event, static_cast<DWORD>(milliseconds));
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

// The system's preferred generator; a failure's NTSTATUS is the system's
// number beside the tool's code for a failure without one of its own.
bool random_bytes(unsigned char* out, std::int32_t length, NetError* error) {
  const NTSTATUS status =
      BCryptGenRandom(nullptr, out, static_cast<ULONG>(length),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    error->code = code_system_failure;
    error->system = static_cast<int>(status);
    return false;
  }
  return true;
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
