// platform.h answered from a script; see platform_fake.h for the rules.
#include "fakes/platform_fake.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace {

constexpr int call_kinds = static_cast<int>(fake::Call::getprotobyname) + 1;
constexpr int sockaddr_in_length = 16;

struct ProcessTimes {
  BOOL result;
  FILETIME kernel;
  FILETIME user;
};

struct State {
  std::deque<fake::Result> results[call_kinds];
  std::vector<fake::CallRecord> log;
  int last_wsa_code = 0;
  std::deque<ProcessTimes> process_times;
  std::deque<ClockReading> clock;
  ClockReading last_clock = { 0, 0 };
  bool host_found = true;
  std::uint32_t host_address = 0;
  int host_error_number = 0;
  bool protocol_found = true;
  short protocol_number = 6;
};

// Built on first use, so a call made before main finds the defaults too.
State& state() {
  static State* s = [] {
    State* fresh = new State;
    fresh->host_address = fake::address("127.0.0.1", 0).sin_addr.s_addr;
    return fresh;
  }();
  return *s;
}

fake::CallRecord& log_call(fake::Call call, SOCKET s) {
  fake::CallRecord record;
  record.call = call;
  record.socket = s;
  state().log.push_back(record);
  return state().log.back();
}

// The next scripted result of a kind, or fallback; a failure's errno and
// Windows Sockets code take effect here.
fake::Result take(fake::Call call, long long fallback) {
  std::deque<fake::Result>& q = state().results[static_cast<int>(call)];
  fake::Result r;
  if (q.empty()) {
    r.value = fallback;
  } else {
    r = q.front();
    q.pop_front();
  }
  if (r.error_number != 0) {
    errno = r.error_number;
  }
  if (r.wsa_code != 0) {
    state().last_wsa_code = r.wsa_code;
  }
  return r;
}

int as_int(long long value) {
  return static_cast<int>(value);
}

void write_peer(const fake::Result& r, net::sockaddr* out, int* length) {
  if (out == nullptr || length == nullptr || *length < sockaddr_in_length) {
    return;
  }
  net::sockaddr_in peer = r.has_peer ? r.peer : fake::default_peer();
  std::memcpy(out, &peer, sizeof peer);
  *length = sockaddr_in_length;
}

net::sockaddr_in copy_address(const net::sockaddr* address) {
  net::sockaddr_in copy = {};
  if (address != nullptr) {
    std::memcpy(&copy, address, sizeof copy);
  }
  return copy;
}

std::uint32_t network_order(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                            std::uint32_t d) {
  unsigned char bytes[4] = { static_cast<unsigned char>(a),
                             static_cast<unsigned char>(b),
                             static_cast<unsigned char>(c),
                             static_cast<unsigned char>(d) };
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

namespace fake {

const char* call_name(Call call) {
  static const char* const names[call_kinds] = {
    "WSAStartup",
    "WSAGetLastError",
    "GetCurrentProcess",
    "GetProcessTimes",
    "Sleep",
    "read_monotonic_clock",
    "socket",
    "bind",
    "setsockopt",
    "connect",
    "listen",
    "accept",
    "getpeername",
    "recv",
    "recvfrom",
    "send",
    "sendto",
    "select",
    "shutdown",
    "gethostbyname",
    "getprotobyname",
  };
  return names[static_cast<int>(call)];
}

Result returns(long long value) {
  Result r;
  r.value = value;
  return r;
}

Result fails(int wsa_code, int error_number) {
  Result r;
  r.value = SOCKET_ERROR;
  r.wsa_code = wsa_code;
  r.error_number = error_number;
  return r;
}

Result delivers(const std::string& bytes) {
  Result r;
  r.value = static_cast<long long>(bytes.size());
  r.data = bytes;
  return r;
}

Result delivers(const std::string& bytes, const net::sockaddr_in& sender) {
  Result r = delivers(bytes);
  r.has_peer = true;
  r.peer = sender;
  return r;
}

Result connects_with(long long value, const net::sockaddr_in& peer) {
  Result r = returns(value);
  r.has_peer = true;
  r.peer = peer;
  return r;
}

void queue(Call call, const Result& result) {
  state().results[static_cast<int>(call)].push_back(result);
}

net::sockaddr_in address(const char* dotted, std::uint16_t port) {
  net::sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = net::htons(port);
  a.sin_addr.s_addr = static_cast<std::uint32_t>(net::inet_addr(dotted));
  return a;
}

net::sockaddr_in default_peer() {
  return address("127.0.0.1", 5001);
}

FILETIME filetime(std::uint64_t units) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(units);
  t.dwHighDateTime = static_cast<DWORD>(units >> 32);
  return t;
}

void queue_process_times(FILETIME kernel, FILETIME user) {
  state().process_times.push_back(ProcessTimes{ 1, kernel, user });
}

void queue_process_times_failure() {
  state().process_times.push_back(ProcessTimes{ 0, {}, {} });
}

void queue_clock(std::int64_t seconds, unsigned short milliseconds) {
  state().clock.push_back(ClockReading{ seconds, milliseconds });
}

void script_host(bool found, std::uint32_t host_address, int error_number) {
  state().host_found = found;
  state().host_address = host_address;
  state().host_error_number = error_number;
}

void script_protocol(bool found, short number) {
  state().protocol_found = found;
  state().protocol_number = number;
}

const std::vector<CallRecord>& calls() {
  return state().log;
}

std::vector<CallRecord> calls_of(Call call) {
  std::vector<CallRecord> picked;
  for (const CallRecord& record : state().log) {
    if (record.call == call) {
      picked.push_back(record);
    }
  }
  return picked;
}

void reset() {
  State& s = state();
  s = State();
  s.host_address = address("127.0.0.1", 0).sin_addr.s_addr;
}

}  // namespace fake

using fake::Call;
using fake::CallRecord;

int WSAStartup(WORD version, WSADATA* data) {
  log_call(Call::WSAStartup, 0).number = version;
  fake::Result r = take(Call::WSAStartup, 0);
  if (r.value == 0 && data != nullptr) {
    *data = WSADATA();
    data->wVersion = version;
    data->wHighVersion = version;
  }
  return as_int(r.value);
}

int WSAGetLastError() {
  log_call(Call::WSAGetLastError, 0);
  return state().last_wsa_code;
}

HANDLE GetCurrentProcess() {
  log_call(Call::GetCurrentProcess, 0);
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

BOOL GetProcessTimes(HANDLE /*process*/, FILETIME* creation, FILETIME* exit,
                     FILETIME* kernel, FILETIME* user) {
  log_call(Call::GetProcessTimes, 0);
  ProcessTimes t = { 1, {}, {} };
  if (!state().process_times.empty()) {
    t = state().process_times.front();
    state().process_times.pop_front();
  }
  if (t.result == 1) {
    *creation = FILETIME();
    *exit = FILETIME();
    *kernel = t.kernel;
    *user = t.user;
  }
  return t.result;
}

void Sleep(DWORD milliseconds) {
  log_call(Call::Sleep, 0).number = static_cast<int>(milliseconds);
}

void read_monotonic_clock(ClockReading* reading) {
  log_call(Call::read_monotonic_clock, 0);
  if (!state().clock.empty()) {
    state().last_clock = state().clock.front();
    state().clock.pop_front();
  }
  *reading = state().last_clock;
}

namespace net {

SOCKET socket(int af, int type, int protocol) {
  CallRecord& record = log_call(Call::socket, 0);
  record.family = af;
  record.type = type;
  record.protocol = protocol;
  return static_cast<SOCKET>(take(Call::socket, 3).value);
}

int bind(SOCKET s, const sockaddr* name, int length) {
  CallRecord& record = log_call(Call::bind, s);
  record.length = length;
  record.address = copy_address(name);
  return as_int(take(Call::bind, 0).value);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  CallRecord& record = log_call(Call::setsockopt, s);
  record.level = level;
  record.option = name;
  record.length = length;
  if (value != nullptr && length == static_cast<int>(sizeof(int))) {
    std::memcpy(&record.option_value, value, sizeof(int));
  }
  return as_int(take(Call::setsockopt, 0).value);
}

int connect(SOCKET s, const sockaddr* name, int length) {
  CallRecord& record = log_call(Call::connect, s);
  record.length = length;
  record.address = copy_address(name);
  return as_int(take(Call::connect, 0).value);
}

int listen(SOCKET s, int backlog) {
  log_call(Call::listen, s).number = backlog;
  return as_int(take(Call::listen, 0).value);
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  log_call(Call::accept, s).address_length = length ? *length : 0;
  fake::Result r = take(Call::accept, 4);
  SOCKET handle = static_cast<SOCKET>(r.value);
  if (handle != INVALID_SOCKET) {
    write_peer(r, address, length);
  }
  return handle;
}

int getpeername(SOCKET s, sockaddr* name, int* length) {
  log_call(Call::getpeername, s).address_length = length ? *length : 0;
  fake::Result r = take(Call::getpeername, 0);
  if (r.value == 0) {
    write_peer(r, name, length);
  }
  return as_int(r.value);
}

// Copies the scripted bytes, never more than the caller's length.
static void fill_buffer(const fake::Result& r, char* buffer, int length) {
  std::size_t n = r.data.size();
  if (length < 0) {
    n = 0;
  } else if (n > static_cast<std::size_t>(length)) {
    n = static_cast<std::size_t>(length);
  }
  if (n > 0) {
    std::memcpy(buffer, r.data.data(), n);
  }
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  CallRecord& record = log_call(Call::recv, s);
  record.length = length;
  record.flags = flags;
  record.buffer = buffer;
  fake::Result r = take(Call::recv, 0);
  fill_buffer(r, buffer, length);
  return as_int(r.value);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from,
             int* from_length) {
  CallRecord& record = log_call(Call::recvfrom, s);
  record.length = length;
  record.flags = flags;
  record.buffer = buffer;
  record.address_length = from_length ? *from_length : 0;
  fake::Result r = take(Call::recvfrom, 0);
  if (r.value >= 0) {
    fill_buffer(r, buffer, length);
    write_peer(r, from, from_length);
  }
  return as_int(r.value);
}

static std::string sent_bytes(const char* buffer, int length) {
  if (buffer == nullptr || length <= 0) {
    return std::string();
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  CallRecord& record = log_call(Call::send, s);
  record.length = length;
  record.flags = flags;
  record.buffer = buffer;
  record.bytes = sent_bytes(buffer, length);
  return as_int(take(Call::send, length).value);
}

int sendto(SOCKET s, const char* buffer, int length, int flags,
           const sockaddr* to, int to_length) {
  CallRecord& record = log_call(Call::sendto, s);
  record.length = length;
  record.flags = flags;
  record.buffer = buffer;
  record.bytes = sent_bytes(buffer, length);
  record.address = copy_address(to);
  record.address_length = to_length;
  return as_int(take(Call::sendto, length).value);
}

int select(int count, fd_set* read_set, fd_set* write_set, fd_set* except_set,
           const timeval* timeout) {
  CallRecord& record = log_call(Call::select, 0);
  record.number = count;
  record.any_set =
      read_set != nullptr || write_set != nullptr || except_set != nullptr;
  if (timeout != nullptr) {
    record.timeout_us =
        static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
  }
  return as_int(take(Call::select, 0).value);
}

int shutdown(SOCKET s, int how) {
  log_call(Call::shutdown, s).number = how;
  return as_int(take(Call::shutdown, 0).value);
}

hostent* gethostbyname(const char* name) {
  static std::uint32_t address;
  static char* address_list[2] = { reinterpret_cast<char*>(&address), nullptr };
  static char* no_aliases[1] = { nullptr };
  static char host_name[256];
  static hostent entry;
  log_call(Call::gethostbyname, 0).name = name ? name : "";
  if (!state().host_found) {
    if (state().host_error_number != 0) {
      errno = state().host_error_number;
    }
    return nullptr;
  }
  address = state().host_address;
  std::snprintf(host_name, sizeof host_name, "%s", name ? name : "");
  entry.h_name = host_name;
  entry.h_aliases = no_aliases;
  entry.h_addrtype = AF_INET;
  entry.h_length = 4;
  entry.h_addr_list = address_list;
  return &entry;
}

protoent* getprotobyname(const char* name) {
  static char protocol_name[64];
  static char* no_aliases[1] = { nullptr };
  static protoent entry;
  log_call(Call::getprotobyname, 0).name = name ? name : "";
  if (!state().protocol_found) {
    return nullptr;
  }
  std::snprintf(protocol_name, sizeof protocol_name, "%s", name ? name : "");
  entry.p_name = protocol_name;
  entry.p_aliases = no_aliases;
  entry.p_proto = state().protocol_number;
  return &entry;
}

// Four dotted decimals of 0 to 255 each; anything else is INADDR_NONE.
unsigned long inet_addr(const char* text) {
  std::uint32_t parts[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (p == nullptr || *p < '0' || *p > '9') {
      return INADDR_NONE;
    }
    std::uint32_t part = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(*p - '0');
      if (++digits > 3 || part > 255) {
        return INADDR_NONE;
      }
      ++p;
    }
    parts[i] = part;
    if (i < 3) {
      if (*p != '.') {
        return INADDR_NONE;
      }
      ++p;
    }
  }
  if (*p != '\0') {
    return INADDR_NONE;
  }
  return network_order(parts[0], parts[1], parts[2], parts[3]);
}

char* inet_ntoa(in_addr address) {
  static char text[16];
  unsigned char bytes[4];
  std::memcpy(bytes, &address.s_addr, sizeof bytes);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2],
                bytes[3]);
  return text;
}

std::uint16_t htons(std::uint16_t host_short) {
  unsigned char bytes[2] = { static_cast<unsigned char>(host_short >> 8),
                             static_cast<unsigned char>(host_short & 0xff) };
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace net
