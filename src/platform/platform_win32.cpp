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

#include "platform/platform_common.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

using net::common::interrupted;

// Set by the handler and never reset, so every wait in progress, in any
// thread, ends. A send or receive begun after the interrupt leaves it out
// of its wait and runs as before, as on POSIX, so an interrupted UDP
// transmitter still sends its end markers; a wait, connect or accept
// begun after it fails at once.
HANDLE interrupt_event = nullptr;

void make_interrupt_event() {
  if (interrupt_event == nullptr) {
    interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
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
// The table grows a block at a time as sockets are made, and a block once
// made stays, so a lookup without the lock never meets a slot that moved.
// 64 blocks hold 4096 sockets: every stream of the most clients a serving
// receiver takes, each UDP stream with two, and the listeners beside.
constexpr int slots_per_block = 64;
constexpr int most_blocks = 64;
std::atomic<Watched*> blocks[most_blocks];
std::atomic<int> blocks_made{ 0 };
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

// The first Ctrl-C or Ctrl-Break sets the flag and wakes every wait in
// progress; the same one within a second is that request again. Any later
// one is left to the next handler, the system's, which ends the process,
// as are a console's closing and the end of a session.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  const net::common::Interrupt taken = net::common::take_interrupt(
      static_cast<int>(event), static_cast<std::int64_t>(GetTickCount64()));
  if (taken == net::common::Interrupt::first) {
    SetEvent(interrupt_event);
  }
  return taken == net::common::Interrupt::ends_process ? FALSE : TRUE;
}

Watched* find_slot(SOCKET s) {
  const int made = blocks_made.load(std::memory_order_acquire);
  for (int b = 0; b < made; ++b) {
    Watched* block = blocks[b].load(std::memory_order_acquire);
    for (int i = 0; i < slots_per_block; ++i) {
      if (block[i].socket.load(std::memory_order_acquire) == s) {
        return &block[i];
      }
    }
  }
  return nullptr;
}

// A slot no socket holds, in a new block when every one is taken; called
// holding table_lock. nullptr when the table is at its most.
Watched* free_slot_of_table() {
  const int made = blocks_made.load(std::memory_order_relaxed);
  for (int b = 0; b < made; ++b) {
    Watched* block = blocks[b].load(std::memory_order_relaxed);
    for (int i = 0; i < slots_per_block; ++i) {
      if (block[i].socket.load(std::memory_order_relaxed) == INVALID_SOCKET) {
        return &block[i];
      }
    }
  }
  if (made == most_blocks) {
    return nullptr;
  }
  Watched* block = new Watched[slots_per_block];
  blocks[made].store(block, std::memory_order_release);
  blocks_made.store(made + 1, std::memory_order_release);
  return &block[0];
}

// A free slot tied to s's new event; called holding table_lock.
Watched* claim_slot(SOCKET s, net::NetError* error) {
  Watched* free_slot = free_slot_of_table();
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
  free_slot->send_timeout_ms = INFINITE;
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
  Watched* w = find_slot(s);
  if (w != nullptr) {
    WSACloseEvent(w->event);
    w->event = WSA_INVALID_EVENT;
    w->socket.store(INVALID_SOCKET, std::memory_order_release);
  }
  ReleaseSRWLockExclusive(&table_lock);
}

constexpr int waited_ready = 0;
constexpr int waited_out = -2;

// Waits for the event of one of count slots, the interrupt, or the time
// (INFINITE: none). Gives the index of the slot whose event came (its
// network events in *seen, and their record cleared), waited_out, or -1
// with error filled: 10004 for the interrupt. A wait begun once the flag
// is set leaves the interrupt out, as a POSIX call begun after the signal
// is not cut short by it: the interrupted UDP transmitter's end markers,
// the close and exchange drains' receives wait as before.
int wait_events(Watched* const* slots, int count, DWORD timeout_ms,
                WSANETWORKEVENTS* seen, net::NetError* error) {
  WSAEVENT handles[WSA_MAXIMUM_WAIT_EVENTS];
  for (int i = 0; i < count; ++i) {
    handles[i] = slots[i]->event;
  }
  const bool interruptible = !interrupted;
  if (interruptible) {
    handles[count] = interrupt_event;
  }
  DWORD result = WSAWaitForMultipleEvents(
      static_cast<DWORD>(interruptible ? count + 1 : count), handles, FALSE,
      timeout_ms, FALSE);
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

// Makes call (true when it succeeded) again each time the socket's events
// show it may, while it would block, for timeout_ms from now at most
// (INFINITE: without end). False with error filled when it failed:
// would-block once the time ran out, as a receive's timeout, and 10004 for
// the interrupt.
template <typename Call>
bool when_ready(Watched* slot, DWORD timeout_ms, net::NetError* error,
                Call call) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!call()) {
    if (!would_block()) {
      return fail(error);
    }
    WSANETWORKEVENTS seen;
    const int result = wait_socket(slot, timeout_ms, deadline, &seen, error);
    if (result == waited_out) {
      return fail_with(WSAEWOULDBLOCK, error);
    }
    if (result < 0) {
      return false;
    }
  }
  return true;
}

// The waits count whole milliseconds: rounding up keeps a wait at least as
// long as asked, and a small one from becoming none; below INFINITE, which
// is no bound, as is a negative time.
DWORD rounded_milliseconds(std::int64_t microseconds) {
  if (microseconds < 0) {
    return INFINITE;
  }
  const std::int64_t longest = static_cast<std::int64_t>(INFINITE) - 1;
  const std::int64_t milliseconds =
      microseconds / 1000 + (microseconds % 1000 != 0 ? 1 : 0);
  return static_cast<DWORD>(milliseconds > longest ? longest : milliseconds);
}

using net::common::from_system;
using net::common::native;
using net::common::system_family;
using net::common::to_system;

std::int64_t filetime_microseconds(const FILETIME& time) {
  ULARGE_INTEGER units;  // of 100 ns
  units.LowPart = time.dwLowDateTime;
  units.HighPart = time.dwHighDateTime;
  return static_cast<std::int64_t>(units.QuadPart / 10);
}

struct SystemName {
  int number;
  const char* name;
};

// The Windows Sockets codes' names, and for a C library failure (code 0)
// errno's, for the document's error object.
const SystemName socket_error_names[] = {
  { WSAEINTR, "WSAEINTR" },
  { WSAEBADF, "WSAEBADF" },
  { WSAEACCES, "WSAEACCES" },
  { WSAEFAULT, "WSAEFAULT" },
  { WSAEINVAL, "WSAEINVAL" },
  { WSAEMFILE, "WSAEMFILE" },
  { WSAEWOULDBLOCK, "WSAEWOULDBLOCK" },
  { WSAEINPROGRESS, "WSAEINPROGRESS" },
  { WSAEALREADY, "WSAEALREADY" },
  { WSAENOTSOCK, "WSAENOTSOCK" },
  { WSAEDESTADDRREQ, "WSAEDESTADDRREQ" },
  { WSAEMSGSIZE, "WSAEMSGSIZE" },
  { WSAEPROTOTYPE, "WSAEPROTOTYPE" },
  { WSAENOPROTOOPT, "WSAENOPROTOOPT" },
  { WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT" },
  { WSAESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT" },
  { WSAEOPNOTSUPP, "WSAEOPNOTSUPP" },
  { WSAEPFNOSUPPORT, "WSAEPFNOSUPPORT" },
  { WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT" },
  { WSAEADDRINUSE, "WSAEADDRINUSE" },
  { WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL" },
  { WSAENETDOWN, "WSAENETDOWN" },
  { WSAENETUNREACH, "WSAENETUNREACH" },
  { WSAENETRESET, "WSAENETRESET" },
  { WSAECONNABORTED, "WSAECONNABORTED" },
  { WSAECONNRESET, "WSAECONNRESET" },
  { WSAENOBUFS, "WSAENOBUFS" },
  { WSAEISCONN, "WSAEISCONN" },
  { WSAENOTCONN, "WSAENOTCONN" },
  { WSAESHUTDOWN, "WSAESHUTDOWN" },
  { WSAETOOMANYREFS, "WSAETOOMANYREFS" },
  { WSAETIMEDOUT, "WSAETIMEDOUT" },
  { WSAECONNREFUSED, "WSAECONNREFUSED" },
  { WSAELOOP, "WSAELOOP" },
  { WSAENAMETOOLONG, "WSAENAMETOOLONG" },
  { WSAEHOSTDOWN, "WSAEHOSTDOWN" },
  { WSAEHOSTUNREACH, "WSAEHOSTUNREACH" },
  { WSAENOTEMPTY, "WSAENOTEMPTY" },
  { WSAEPROCLIM, "WSAEPROCLIM" },
  { WSAEUSERS, "WSAEUSERS" },
  { WSAEDQUOT, "WSAEDQUOT" },
  { WSAESTALE, "WSAESTALE" },
  { WSAEREMOTE, "WSAEREMOTE" },
  { WSASYSNOTREADY, "WSASYSNOTREADY" },
  { WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED" },
  { WSANOTINITIALISED, "WSANOTINITIALISED" },
  { WSAEDISCON, "WSAEDISCON" },
  { WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND" },
  { WSATRY_AGAIN, "WSATRY_AGAIN" },
  { WSANO_RECOVERY, "WSANO_RECOVERY" },
  { WSANO_DATA, "WSANO_DATA" },
};
const SystemName errno_names[] = {
  { EPERM, "EPERM" },   { ENOENT, "ENOENT" }, { EINTR, "EINTR" },
  { EIO, "EIO" },       { EBADF, "EBADF" },   { EAGAIN, "EAGAIN" },
  { ENOMEM, "ENOMEM" }, { EACCES, "EACCES" }, { EEXIST, "EEXIST" },
  { EINVAL, "EINVAL" }, { EMFILE, "EMFILE" }, { ENOSPC, "ENOSPC" },
  { EPIPE, "EPIPE" },   { ERANGE, "ERANGE" },
};

template <std::size_t size>
const char* name_in(const SystemName (&table)[size], int number) {
  for (const SystemName& entry : table) {
    if (entry.number == number) {
      return entry.name;
    }
  }
  return nullptr;
}

}  // namespace

namespace net {

const char* error_name(const NetError& error) {
  if (error.system == 0) {
    return nullptr;
  }
  return error.code == 0 ? name_in(errno_names, error.system)
                         : name_in(socket_error_names, error.system);
}

// The message table has texts for most Windows Sockets codes; where it has
// none (wine lacks several, 10048 among them) the code itself is named,
// except for the missing option the layer reports for the offloads, which
// gets the text POSIX gives it. 10045 is only ever the layer's own refusal
// of what Windows lacks (--zerocopy, --skip-rx-copy), and says so: the
// table's text speaks of a type of object. A C library failure has code 0
// and the C library's text.
ErrorText error_text(const NetError& error) {
  ErrorText out;
  char* text = out.text;
  if (error.code == 0) {
    std::snprintf(text, sizeof out.text, "%s", std::strerror(error.system));
    return out;
  }
  if (error.code == code_not_supported) {
    std::snprintf(text, sizeof out.text, "Operation not supported on Windows");
    return out;
  }
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error.code), 0, text, sizeof out.text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ')) {
    --length;
  }
  if (length == 0 && error.code == WSAENOPROTOOPT) {
    std::snprintf(text, sizeof out.text, "Protocol not available");
  } else if (length == 0) {
    std::snprintf(text, sizeof out.text, "Windows Sockets error %d",
                  error.code);
  } else {
    text[length] = '\0';
  }
  return out;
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

namespace common {

bool adopt_socket(Socket s, NetError* error) {
  if (watch(native(s), error) == nullptr) {
    closesocket(native(s));
    return false;
  }
  return true;
}

// Windows already lets a listener take a port in TIME_WAIT and refuses a
// second binder; SO_EXCLUSIVEADDRUSE would refuse the restart itself.
bool prepare_bind(Socket, NetError*) {
  return true;
}

bool fail_last_call(NetError* error) {
  return fail(error);
}

bool fail_missing_option(NetError* error) {
  return fail_with(WSAENOPROTOOPT, error);
}

// The segmentation offloads of Windows (UDP_SEND_MSG_SIZE and its
// receiving half) work otherwise and wine has neither; the tool offers them
// where they work as it expects, so they fail as options the system lacks.
bool set_offload_option(Socket, Option, int, NetError* error) {
  return fail_missing_option(error);
}

// Windows takes IP_TOS and IPV6_TCLASS from a program and sends the byte
// it would have sent anyway (marking is the QoS policy's), so the options
// are refused rather than reported set. TCP_MAXSEG can only be read, and
// the congestion control is the system's to choose.
const char* option_missing_here(Option option) {
  switch (option) {
  case Option::type_of_service:
  case Option::traffic_class:
    return "Windows ignores the mark a program sets";
  case Option::max_segment:
    return "Windows does not let a program set TCP_MAXSEG";
  case Option::congestion:
    return "Windows has no TCP_CONGESTION";
  default:
    return nullptr;
  }
}

}  // namespace common

bool set_congestion(Socket, const char*, NetError* error) {
  return common::fail_missing_option(error);
}

bool read_congestion(Socket, char name[congestion_name_size], NetError* error) {
  name[0] = '\0';
  return common::fail_missing_option(error);
}

// No call of every version Windows and wine run reads it.
bool path_mtu(const Endpoint&, std::int32_t*, NetError* error) {
  return common::fail_missing_option(error);
}

// The system keeps no count of them that a program can read on every
// version Windows and wine run.
bool unacknowledged_bytes(Socket, std::int64_t*, NetError* error) {
  return common::fail_missing_option(error);
}

bool set_pacing_rate(Socket, std::uint64_t, NetError* error) {
  return common::fail_missing_option(error);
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
  if (WSAIoctl(native(s), sio_tcp_info, &version, sizeof version, &info,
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

// The slot's timeout of one direction; 0 is none.
static bool set_timeout(Socket s, DWORD Watched::*timeout_ms,
                        std::int64_t microseconds, NetError* error) {
  Watched* slot = watch(native(s), error);
  if (slot != nullptr) {
    slot->*timeout_ms =
        microseconds <= 0 ? INFINITE : rounded_milliseconds(microseconds);
  }
  return slot != nullptr;
}

bool set_receive_timeout(Socket s, std::int64_t microseconds, NetError* error) {
  return set_timeout(s, &Watched::receive_timeout_ms, microseconds, error);
}

bool set_send_timeout(Socket s, std::int64_t microseconds, NetError* error) {
  return set_timeout(s, &Watched::send_timeout_ms, microseconds, error);
}

// The tool's own waits that ran out; the system's number for it.
NetError timed_out_error() {
  return windows_sockets_error(WSAETIMEDOUT);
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
  Watched* slot = watch(native(s), error);
  if (slot == nullptr) {
    return false;
  }
  if (interrupted) {
    return fail_with(WSAEINTR, error);
  }
  common::SystemAddress address = to_system(to);
  if (connect(native(s), address.get(), address.length) == 0) {
    return true;
  }
  if (!would_block()) {
    return fail(error);
  }
  const ULONGLONG deadline_ms = GetTickCount64() + timeout_ms;
  for (;;) {
    if (interrupted) {
      return fail_with(WSAEINTR, error);  // the next wait would leave it out
    }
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

bool connect_within(Socket s, const Endpoint& to,
                    std::int64_t timeout_microseconds, NetError* error) {
  const std::int64_t bound =
      timeout_microseconds < 0 ? 0 : timeout_microseconds;
  return connect_until(s, to, rounded_milliseconds(bound), error);
}

// The connection starts tied to the listener's event; it gets its own
// before the listener, and its event, are closed.
Socket accept_one(Socket listener, Endpoint* peer, NetError* error) {
  Watched* slot = watch(native(listener), error);
  if (slot == nullptr) {
    return no_socket;
  }
  sockaddr_storage address;
  SOCKET s = INVALID_SOCKET;
  // A wait begun once the flag is set would leave the interrupt out.
  const bool accepted = when_ready(slot, INFINITE, error, [&] {
    if (interrupted) {
      WSASetLastError(WSAEINTR);
      return false;
    }
    int length = static_cast<int>(sizeof address);
    s = accept(native(listener), reinterpret_cast<sockaddr*>(&address),
               &length);
    return s != INVALID_SOCKET;
  });
  if (!accepted) {
    return no_socket;
  }
  if (watch(s, error) == nullptr) {
    closesocket(s);
    return no_socket;
  }
  if (peer != nullptr) {
    *peer = from_system(address);
  }
  return static_cast<Socket>(s);
}

// The slot is given back before the handle: once closed, the system may
// give the same handle to another thread's new socket, which must not
// find this one's slot.
void close_socket(Socket s) {
  forget(native(s));
  closesocket(native(s));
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
    slots[i] = watch(native(sockets[i]), error);
    if (slots[i] == nullptr) {
      return -1;
    }
  }
  const ULONGLONG deadline =
      GetTickCount64() + rounded_milliseconds(timeout_microseconds);
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; ++i) {
      FD_SET(native(sockets[i]), &readable);
    }
    timeval now_only = { 0, 0 };
    // The count argument is ignored by Windows Sockets.
    int n = select(0, &readable, nullptr, nullptr, &now_only);
    if (n == SOCKET_ERROR) {
      fail(error);
      return -1;
    }
    for (int i = 0; n > 0 && i < count; ++i) {
      if (FD_ISSET(native(sockets[i]), &readable)) {
        return i;
      }
    }
    if (interrupted) {
      fail_with(WSAEINTR, error);  // the next wait would leave it out
      return -1;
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

// A send may take part of the buffer; the rest goes once there is room,
// so the whole write is one call of the tool's. One the interrupt cuts
// short gives what it sent, or fails if that was nothing.
std::int32_t send_bytes(Socket s, const char* data, std::int32_t length,
                        NetError* error) {
  Watched* slot = watch(native(s), error);
  if (slot == nullptr) {
    return -1;
  }
  const DWORD timeout = slot->send_timeout_ms;
  const ULONGLONG deadline =
      timeout == INFINITE ? 0 : GetTickCount64() + timeout;
  std::int32_t sent = 0;
  do {
    int n = send(native(s), data + sent, length - sent, 0);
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

std::int32_t receive_bytes(Socket s, char* buffer, std::int32_t length,
                           NetError* error) {
  Watched* slot = watch(native(s), error);
  int received = SOCKET_ERROR;
  if (slot == nullptr ||
      !when_ready(slot, slot->receive_timeout_ms, error, [&] {
        received = recv(native(s), buffer, length, 0);
        return received != SOCKET_ERROR;
      })) {
    return -1;
  }
  return received;
}

std::int32_t send_datagram(Socket s, const char* data, std::int32_t length,
                           const Endpoint& to, NetError* error) {
  Watched* slot = watch(native(s), error);
  const common::SystemAddress address = to_system(to);
  int sent = SOCKET_ERROR;
  if (slot == nullptr || !when_ready(slot, INFINITE, error, [&] {
        sent = sendto(native(s), data, length, 0,
                      reinterpret_cast<const sockaddr*>(&address.storage),
                      address.length);
        return sent != SOCKET_ERROR;
      })) {
    return -1;
  }
  return sent;
}

// A datagram longer than the buffer fails with WSAEMSGSIZE, so it never
// passes for a shorter one; the system has filled in its sender all the
// same, and the tool needs it to tell the flow's datagram from a stranger's.
std::int32_t receive_datagram(Socket s, char* buffer, std::int32_t length,
                              Endpoint* sender, NetError* error) {
  Watched* slot = watch(native(s), error);
  sockaddr_storage address;
  address.ss_family = AF_UNSPEC;
  int received = SOCKET_ERROR;
  const bool taken =
      slot != nullptr &&
      when_ready(slot, slot->receive_timeout_ms, error, [&] {
        int address_length = static_cast<int>(sizeof address);
        received = recvfrom(native(s), buffer, length, 0,
                            reinterpret_cast<sockaddr*>(&address),
                            &address_length);
        return received != SOCKET_ERROR;
      });
  if (sender != nullptr &&
      (taken || (error != nullptr && error->code == WSAEMSGSIZE))) {
    *sender = from_system(address);
  }
  return taken ? received : -1;
}

// One recvfrom with MSG_PEEK, made once a wait found a datagram waiting;
// a datagram longer than length fails with WSAEMSGSIZE, as it does here.
std::int32_t peek_datagram(Socket s, char* buffer, std::int32_t length,
                           Endpoint* sender, NetError* error) {
  sockaddr_storage address;
  address.ss_family = AF_UNSPEC;
  int address_length = static_cast<int>(sizeof address);
  int received = recvfrom(native(s), buffer, length, MSG_PEEK,
                          reinterpret_cast<sockaddr*>(&address),
                          &address_length);
  if (received == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    fail(error);
    if (code == WSAEMSGSIZE && sender != nullptr) {
      *sender = from_system(address);
    }
    return -1;
  }
  if (sender != nullptr) {
    *sender = from_system(address);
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

void catch_interrupts() {
  static bool handler_set = false;
  make_interrupt_event();
  if (!handler_set) {
    handler_set = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  }
}

void leave_interrupts_to_other_threads() {}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Each thread's own timer for its pauses, made at its first: one of the
// system's finest resolution (Windows 10 1803 and later), which ends a
// wait of 560 us near its time where a timeout in milliseconds ends at a
// tick of the system timer (15.6 ms unless a process asked for less), so
// a paced run would send in bursts. nullptr where the system has none.
static HANDLE pause_timer() {
  static thread_local HANDLE timer = nullptr;
  static thread_local bool tried = false;
  if (!tried) {
    tried = true;
    timer = CreateWaitableTimerExW(nullptr, nullptr,
                                   CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                   TIMER_ALL_ACCESS);
  }
  return timer;
}

// The interrupt event ends a pause early. Without the fine timer, or if it
// cannot be set, the wait counts whole milliseconds, rounded up so the
// pause is at least as long as asked.
void pause_microseconds(std::int64_t microseconds) {
  if (microseconds <= 0 || interrupted) {
    return;
  }
  HANDLE timer = pause_timer();
  // Relative, in 100 ns; a pause past 29 000 years is that long.
  constexpr std::int64_t longest_us = INT64_MAX / 10;
  LARGE_INTEGER due;
  due.QuadPart = -(microseconds < longest_us ? microseconds : longest_us) * 10;
  if (timer != nullptr && interrupt_event != nullptr &&
      SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    HANDLE handles[2] = { interrupt_event, timer };
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    return;
  }
  WaitForSingleObject(interrupt_event, rounded_milliseconds(microseconds));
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

// As monotonic_microseconds; the rest of a second times 10^9 fits in 64
// bits for any counter below 9 GHz (they run at 10 MHz or the TSC's rate).
std::int64_t monotonic_nanoseconds() {
  LARGE_INTEGER ticks;
  LARGE_INTEGER ticks_per_second;
  QueryPerformanceCounter(&ticks);
  QueryPerformanceFrequency(&ticks_per_second);
  std::int64_t rate = ticks_per_second.QuadPart;
  return ticks.QuadPart / rate * 1000000000 +
         ticks.QuadPart % rate * 1000000000 / rate;
}

std::int64_t monotonic_resolution_nanoseconds() {
  LARGE_INTEGER ticks_per_second;
  QueryPerformanceFrequency(&ticks_per_second);
  const std::int64_t rate = ticks_per_second.QuadPart;
  const std::int64_t ns = (1000000000 + rate - 1) / rate;
  return ns > 0 ? ns : 1;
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

namespace common {

NetError host_lookup_error() {
  return windows_sockets_error(WSAGetLastError());
}

// getaddrinfo's result is the Windows Sockets code WSAGetLastError gives.
NetError address_lookup_error(int result) {
  return windows_sockets_error(result);
}

NetError resolver_error(int code) {
  return windows_sockets_error(code);
}

}  // namespace common

}  // namespace net
