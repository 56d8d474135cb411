// The parts of the platform layer written once for both systems; see
// platform_common.h. Threads and the lock keep each system's own calls:
// the win32 thread model of the project's mingw-w64 has no std::thread.
#include "platform/platform_common.h"

#ifdef _WIN32
#include <windows.h>

#include <process.h>
#else
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <pthread.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace net {
namespace common {

// Turns the tool's own sockets, endpoints and options into the calls both systems share, and
// leaves what differs to helpers each system defines. A socket function converts its arguments
// with native, to_system or option_name, makes the system call, and on failure has fail_last_call
// read the system's error before another call can replace it. The interrupt flag is process-wide:
// take_interrupt sets it together with the first interrupt's kind and time, and
// interrupt_requested reads it. Threads live on the heap from start_thread until join_thread,
// which must come last because it frees them.
std::atomic<bool> interrupted{ false };

namespace {

// Which interrupt came first and when, for the repeat rule.
std::atomic<int> first_kind{ 0 };
// Like first_kind, this means something only once interrupted is true; take_interrupt tests the
// flag before it compares either.
std::atomic<std::int64_t> first_ms{ 0 };
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "a signal handler sets the first interrupt's kind and time");

// A second interrupt this soon after the first, and of its kind, is the
// same request sent twice (timeout(1) signals the child and then its
// group; a key held down repeats): it changes nothing.
constexpr std::int64_t repeat_window_ms = 1000;

}  // namespace

Interrupt take_interrupt(int kind, std::int64_t now_ms) {
  if (!interrupted.load()) {
    // Kind and time go in before the flag, so a handler that finds the flag set finds them filled
    // in too. With the flag first, a signal landing in between would be compared with kind 0 and
    // time 0.
    first_kind.store(kind);
    first_ms.store(now_ms);
    interrupted.store(true);
    return Interrupt::first;
  }
  // The window runs from the first interrupt and repeats do not extend it. After a first one at
  // 5000 ms, the same kind at 5999 is a repeat (999 < 1000) and at 6000 ends the process; another
  // kind ends it even at 5001.
  const bool again = kind == first_kind.load() &&
                     now_ms - first_ms.load() < repeat_window_ms;
  return again ? Interrupt::repeat : Interrupt::ends_process;
}

int system_family(int family) {
  if (family == family_ipv4) {
    return AF_INET;
  }
  return family == family_ipv6 ? AF_INET6 : AF_UNSPEC;
}

SystemAddress to_system(const Endpoint& endpoint) {
  SystemAddress out;
  // Clears the fields not set below, such as sin6_flowinfo and sin_zero, which would otherwise
  // reach the system as stack garbage.
  std::memset(&out.storage, 0, sizeof out.storage);
  if (endpoint.family == family_ipv6) {
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port);
    // The address bytes are already in network order and are copied as they stand; the port is
    // kept in host order and needs htons.
    std::memcpy(&in6->sin6_addr, endpoint.address, 16);
    in6->sin6_scope_id = endpoint.scope_id;
    out.length = static_cast<AddressLength>(sizeof *in6);
    return out;
  }
  // Every family but family_ipv6 takes this layout, an unknown one with AF_UNSPEC in it.
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family =
      static_cast<decltype(in->sin_family)>(system_family(endpoint.family));
  in->sin_port = htons(endpoint.port);
  std::memcpy(&in->sin_addr, endpoint.address, 4);
  out.length = static_cast<AddressLength>(sizeof *in);
  return out;
}

Endpoint from_system(const sockaddr_storage& address) {
  Endpoint endpoint;
  if (address.ss_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    endpoint.family = family_ipv6;
    endpoint.port = ntohs(in6->sin6_port);
    std::memcpy(endpoint.address, &in6->sin6_addr, 16);
    endpoint.scope_id = in6->sin6_scope_id;
  } else if (address.ss_family == AF_INET) {
    // Family is not assigned here, so the result relies on Endpoint's default being family_ipv4.
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&address);
    endpoint.port = ntohs(in->sin_port);
    std::memcpy(endpoint.address, &in->sin_addr, 4);
  } else {
    endpoint.family = 0;
  }
  return endpoint;
}

// On false, level has already been written and name has not, so a caller must test the result
// before using either.
bool option_name(Option option, int* level, int* name) {
  *level = SOL_SOCKET;
  switch (option) {
  case Option::send_buffer:
    *name = SO_SNDBUF;
    return true;
  case Option::receive_buffer:
    *name = SO_RCVBUF;
    return true;
  case Option::debug:
    *name = SO_DEBUG;
    return true;
  case Option::no_delay:
    *level = IPPROTO_TCP;
    *name = TCP_NODELAY;
    return true;
#ifdef TCP_MAXSEG
  // Where the headers lack the constant this case disappears and the option falls to the default.
  // That is why set_option asks option_missing_here first: false from here would otherwise send it
  // to set_offload_option.
  case Option::max_segment:
    *level = IPPROTO_TCP;
    *name = TCP_MAXSEG;
    return true;
#endif
  case Option::type_of_service:
    *level = IPPROTO_IP;
    *name = IP_TOS;
    return true;
#ifdef IPV6_TCLASS
  case Option::traffic_class:
    *level = IPPROTO_IPV6;
    *name = IPV6_TCLASS;
    return true;
#endif
  default:  // the offloads and the congestion control: set their own way
    break;
  }
  return false;
}

}  // namespace common

bool interrupt_requested() {
  return common::interrupted.load();
}

// IPv6 sockets are IPv6 only, whatever the system's default (Windows makes
// them so today but says so nowhere that binds it; Linux by a sysctl): the
// tool's IPv4 socket owns IPv4.
Socket open_socket(int family, bool datagram, NetError* error) {
  const Socket s = static_cast<Socket>(socket(
      common::system_family(family), datagram ? SOCK_DGRAM : SOCK_STREAM, 0));
  if (s == no_socket) {
    common::fail_last_call(error);
    return no_socket;
  }
  // A failed adopt_socket has already closed s, so closing it here would be a second close. From
  // here on s is this function's to close.
  if (!common::adopt_socket(s, error)) {
    return no_socket;
  }
  int only = 1;
  if (family == family_ipv6 &&
      setsockopt(common::native(s), IPPROTO_IPV6, IPV6_V6ONLY,
                 reinterpret_cast<const char*>(&only),
                 static_cast<common::AddressLength>(sizeof only)) != 0) {
    // The error is read before close_socket, which may overwrite it.
    common::fail_last_call(error);
    close_socket(s);
    return no_socket;
  }
  return s;
}

// An all-zero address is INADDR_ANY and in6addr_any.
bool bind_port(Socket s, int family, std::uint16_t port, NetError* error) {
  Endpoint any;
  any.family = family;
  // Port 0 lets the system choose a free one.
  any.port = port;
  return bind_address(s, any, error);
}

bool bind_address(Socket s, const Endpoint& local, NetError* error) {
  // This has to precede bind: address reuse counts only for a bind made after it is set.
  if (!common::prepare_bind(s, error)) {
    return false;
  }
  common::SystemAddress address = common::to_system(local);
  // The right side runs only when bind failed; it fills error and gives false, so the whole
  // expression is the result.
  return bind(common::native(s), address.get(), address.length) == 0 ||
         common::fail_last_call(error);
}

bool set_option(Socket s, Option option, int value, NetError* error) {
  int level = 0;
  int name = 0;
  if (common::option_missing_here(option) != nullptr) {
    return common::fail_missing_option(error);
  }
  if (!common::option_name(option, &level, &name)) {
    return common::set_offload_option(s, option, value, error);
  }
  if (setsockopt(common::native(s), level, name,
                 reinterpret_cast<const char*>(&value),
                 static_cast<common::AddressLength>(sizeof value)) != 0) {
    return common::fail_last_call(error);
  }
  return true;
}

bool read_option(Socket s, Option option, int* value, NetError* error) {
  int level = 0;
  int name = 0;
  // The offloads and the congestion control have no entry in option_name, so reading them fails as
  // a missing option even where they can be set.
  if (common::option_missing_here(option) != nullptr ||
      !common::option_name(option, &level, &name)) {
    return common::fail_missing_option(error);
  }
  // Read into a local, so the caller's value stays as it was when the call fails.
  int read = 0;
  common::AddressLength length = sizeof read;
  if (getsockopt(common::native(s), level, name, reinterpret_cast<char*>(&read),
                 &length) != 0) {
    return common::fail_last_call(error);
  }
  *value = read;
  return true;
}

const char* option_missing(Option option) {
  return common::option_missing_here(option);
}

bool read_buffer_size(Socket s, Option option, BufferSize* size,
                      NetError* error) {
  int level = 0;
  int name = 0;
  // Other options are refused because the halving below is true of the two buffer sizes alone.
  if ((option != Option::send_buffer && option != Option::receive_buffer) ||
      !common::option_name(option, &level, &name)) {
    return common::fail_missing_option(error);
  }
  int value = 0;
  common::AddressLength length = sizeof value;
  if (getsockopt(common::native(s), level, name,
                 reinterpret_cast<char*>(&value), &length) != 0) {
    return common::fail_last_call(error);
  }
  size->reported = value;
#ifdef __linux__
  // If 300000 is asked for and the system's limit is 200000, Linux reads back 400000, and half of
  // that is the 200000 really granted.
  size->granted = value / 2;  // socket(7): the value set is doubled
#else
  size->granted = value;  // Windows reads back the value set
#endif
  return true;
}

// The system may lower a large backlog without reporting it.
bool listen_for(Socket s, int backlog, NetError* error) {
  return listen(common::native(s), backlog) == 0 ||
         common::fail_last_call(error);
}

#ifdef _WIN32
constexpr int shut_send = SD_SEND;
constexpr int shut_receive = SD_RECEIVE;
#else
constexpr int shut_send = SHUT_WR;
constexpr int shut_receive = SHUT_RD;
#endif

// The peer reads end of stream after the data already queued, while this side can still receive.
// The socket stays open until close_socket.
bool shut_sending(Socket s, NetError* error) {
  return shutdown(common::native(s), shut_send) == 0 ||
         common::fail_last_call(error);
}

bool shut_receiving(Socket s, NetError* error) {
  return shutdown(common::native(s), shut_receive) == 0 ||
         common::fail_last_call(error);
}

// A linger of 0 makes the close a reset.
void close_with_reset(Socket s) {
  // Data still unsent is dropped. The option must be set before the close; if setting it fails, s
  // is still closed, in the ordinary way.
  linger now;
  now.l_onoff = 1;
  now.l_linger = 0;
  setsockopt(common::native(s), SOL_SOCKET, SO_LINGER,
             reinterpret_cast<const char*>(&now),
             static_cast<common::AddressLength>(sizeof now));
  close_socket(s);
}

bool look_up_host(const char* name, int family, Endpoint* found,
                  NetError* error) {
  *found = Endpoint();
  if (family == family_ipv4) {
    // The entry belongs to the resolver: it is not freed, and its address is copied out before
    // another look-up can overwrite it.
    hostent* entry = gethostbyname(name);
    if (entry == nullptr) {
      *error = common::host_lookup_error();
      return false;
    }
    // The length is checked because the copy below takes exactly 4 bytes. Only the first address
    // is used.
    if (entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list[0] == nullptr) {
      *error = common::resolver_error(code_no_data);  // known, without IPv4
      return false;
    }
    std::memcpy(found->address, entry->h_addr_list[0], 4);
    return true;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per type
  addrinfo* list = nullptr;
  const int result = getaddrinfo(name, nullptr, &hints, &list);
  // Success with an empty list counts as a name without an IPv6 address. Nothing needs freeing on
  // this path.
  if (result != 0 || list == nullptr) {
    *error = result != 0 ? common::address_lookup_error(result)
                         : common::resolver_error(code_no_data);
    return false;
  }
  sockaddr_storage address;
  std::memset(&address, 0, sizeof address);
  // The entry is copied into full-sized storage, which from_system expects, and before
  // freeaddrinfo releases it. A link-local address keeps its scope this way.
  std::memcpy(&address, list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  *found = common::from_system(address);
  // No service was asked for, so the look-up has no port to give; the caller sets its own.
  found->port = 0;
  return true;
}

// Writes the address alone, without port or scope. An unknown family makes inet_ntop fail and
// gives "?".
void address_text(const Endpoint& address, char out[address_text_size]) {
  if (inet_ntop(common::system_family(address.family), address.address, out,
                address_text_size) == nullptr) {
    std::snprintf(out, address_text_size, "?");
  }
}

bool parse_numeric_address(const char* text, int family, Endpoint* found) {
  unsigned char address[16];
  // inet_pton gives 0 for malformed text and -1 for an unknown family; both are refused. A host
  // name fails here without any look-up, and found is not touched until the text has parsed.
  if (inet_pton(common::system_family(family), text, address) != 1) {
    return false;
  }
  *found = Endpoint();
  found->family = family;
  std::memcpy(found->address, address, family == family_ipv6 ? 16 : 4);
  return true;
}

#ifndef __linux__
// --zerocopy and --skip-rx-copy where the system has no way to move bytes
// without a copy: refused. Windows' TransmitFile could send a file without
// one, but a Windows receive has no way to drop bytes in the system, and
// neither is built yet.
namespace {

NetError not_supported_error() {
  NetError error;
  error.code = code_not_supported;
#ifdef _WIN32
  error.system = WSAEOPNOTSUPP;
#else
  error.system = EOPNOTSUPP;
#endif
  return error;
}

}  // namespace

File open_memory_file(const char*, std::int32_t, NetError* error) {
  *error = not_supported_error();
  return no_file;
}

// The open_memory_file above never yields a file, so there is nothing to release.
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
#endif

// A negative timeout means no time limit.
int wait_readable(const Socket* sockets, int count, NetError* error) {
  return wait_readable_for(sockets, count, -1, error);
}

// The new thread reads run and argument through a pointer to this object, so it must outlive the
// thread's start; join_thread deletes it only after the thread has ended.
struct Thread {
#ifdef _WIN32
  HANDLE native = nullptr;
#else
  pthread_t native = pthread_t();
#endif
  void (*run)(void*) = nullptr;
  void* argument = nullptr;
};

namespace {

#ifdef _WIN32
unsigned __stdcall run_thread(void* thread) {
  Thread* t = static_cast<Thread*>(thread);
  t->run(t->argument);
  return 0;
}

// _beginthreadex, unlike CreateThread, says why it failed in errno.
int create_native(Thread* t) {
  t->native = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, run_thread, t, 0, nullptr));
  return t->native == nullptr ? errno : 0;
}

void join_native(Thread* t) {
  // The handle from _beginthreadex stays open after the thread ends, so it is closed here, once
  // the wait is over.
  WaitForSingleObject(t->native, INFINITE);
  CloseHandle(t->native);
}
#else
void* run_thread(void* thread) {
  Thread* t = static_cast<Thread*>(thread);
  t->run(t->argument);
  return nullptr;
}

int create_native(Thread* t) {
  // pthread_create returns its error number instead of setting errno, which matches what the
  // Windows version gives.
  return pthread_create(&t->native, nullptr, run_thread, t);
}

void join_native(Thread* t) {
  pthread_join(t->native, nullptr);
}
#endif

}  // namespace

Thread* start_thread(void (*run)(void*), void* argument, NetError* error) {
  Thread* t = new Thread;
  // Both fields are set before create_native, since the thread may run before that call returns.
  // The argument stays the caller's and must last as long as the thread uses it.
  t->run = run;
  t->argument = argument;
  const int result = create_native(t);  // the system's errno value
  if (result != 0) {
    *error = c_library_error(result);
    // No thread was started, so nothing else holds t.
    delete t;
    return nullptr;
  }
  return t;
}

// Blocks until run returns. Call it once for each thread, as the pointer is dangling afterwards.
void join_thread(Thread* thread) {
  join_native(thread);
  delete thread;
}

#ifdef _WIN32
// Not recursive: a thread that takes the lock twice waits for itself. The thread that took it must
// give it back.
struct Lock {
  SRWLOCK native = SRWLOCK_INIT;
};

void take_lock(Lock* lock) {
  AcquireSRWLockExclusive(&lock->native);
}

void give_back_lock(Lock* lock) {
  ReleaseSRWLockExclusive(&lock->native);
}
#else
// As on Windows, a thread must not take a lock it already holds.
struct Lock {
  pthread_mutex_t native = PTHREAD_MUTEX_INITIALIZER;
};

void take_lock(Lock* lock) {
  pthread_mutex_lock(&lock->native);
}

void give_back_lock(Lock* lock) {
  pthread_mutex_unlock(&lock->native);
}
#endif

// Made on the heap so that its address stays fixed while threads share the pointer; a native lock
// must not be copied or moved in use.
Lock* make_lock() {
  return new Lock;
}

}  // namespace net
