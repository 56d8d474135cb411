// platform.h answered from a script; see platform_fake.h for the rules.
#include "fakes/platform_fake.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace {

// look_up_host is the last kind.
constexpr int call_kinds = static_cast<int>(fake::Call::look_up_host) + 1;

// The whole memory of the double: what the tests have scripted, what the code under test has
// called, and the values carried from one call to the next. Keeping it in one struct lets reset()
// clear everything with a single assignment.
struct State {
  // One queue per kind, indexed by the enum value. The order of results holds within a kind only:
  // a scripted send and a scripted receive don't wait for each other.
  std::deque<fake::Result> results[call_kinds];
  std::vector<fake::CallRecord> log;
  // The last reading handed out by each clock. It doubles as the fallback, so a clock whose script
  // has run out stands still rather than dropping to 0.
  std::int64_t last_clock = 0;
  std::int64_t last_clock_ns = 0;
  // Once raised, this stays up until reset(); reading it does not clear it.
  bool interrupted = false;
};

// Built on first use, so a call made before main finds the defaults too.
State& state() {
  // The object is never deleted, so it can still be used by code that runs while static objects
  // are being destroyed.
  static State* s = new State;
  return *s;
}

// Returns a reference into the log so the caller can fill in the fields its call has. The next
// log_call may move the vector's storage, so finish with the reference before logging again.
// take() doesn't touch the log and may run in between.
fake::CallRecord& log_call(fake::Call call, net::Socket s) {
  fake::CallRecord record;
  record.call = call;
  record.socket = s;
  state().log.push_back(record);
  return state().log.back();
}

// The next scripted result of the kind, or one returning fallback.
fake::Result take(fake::Call call, std::int64_t fallback) {
  // The enum value must lie within call_kinds; a kind added after look_up_host would index past
  // the array unless the constant moves with it.
  std::deque<fake::Result>& q = state().results[static_cast<int>(call)];
  if (q.empty()) {
    return fake::returns(fallback);
  }
  fake::Result r = q.front();
  q.pop_front();
  // The flag goes up when the result is consumed, not when it is queued, so the interrupt appears
  // to arrive during that call.
  if (r.interrupts) {
    state().interrupted = true;
  }
  return r;
}

// A call that returns only success or failure.
bool succeeds(fake::Call call, net::NetError* error) {
  // The value of a result that didn't fail is ignored here; only the failed flag and the error
  // count. With nothing queued the call succeeds and leaves *error alone.
  fake::Result r = take(call, 0);
  if (r.failed) {
    *error = r.error;
  }
  return !r.failed;
}

net::Endpoint endpoint_of(const fake::Result& r) {
  return r.has_endpoint ? r.endpoint : fake::default_peer();
}

// Shared by the stream and datagram receives. A null sender marks a stream read, and that choice
// decides what happens to data that doesn't fit. Returns the byte count, or -1 with *error set.
std::int32_t scripted_receive(fake::Call call, char* buffer,
                              std::int32_t length, net::Endpoint* sender,
                              net::NetError* error,
                              std::int32_t* segment_size = nullptr) {
  fake::Result r = take(call, 0);
  // Filled in before the failure check, so a failed datagram receive also overwrites *sender.
  if (sender != nullptr) {
    *sender = endpoint_of(r);
  }
  // A zero or negative length leaves no room, which also keeps a negative number from turning into
  // a huge size_t.
  std::size_t room = length > 0 ? static_cast<std::size_t>(length) : 0;
  // A datagram that doesn't fit becomes an error: 10 scripted bytes into a 4-byte buffer give -1
  // with EMSGSIZE, and nothing is copied.
  if (!r.failed && sender != nullptr && r.data.size() > room) {
    r = fake::fails(net::code_message_too_long, EMSGSIZE);
  }
  if (r.failed) {
    *error = r.error;
    return -1;
  }
  std::int32_t n = static_cast<std::int32_t>(r.value);  // a count, no bytes
  if (!r.data.empty()) {
    // Past the check above, only a stream read can still be short of room. 10 scripted bytes into
    // a 4-byte buffer deliver the first 4 and return 4; the other 6 are gone, since the result has
    // already left its queue.
    std::size_t placed = r.data.size() < room ? r.data.size() : room;
    std::memcpy(buffer, r.data.data(), placed);
    n = static_cast<std::int32_t>(placed);
  }
  // A result scripted without a segment size is reported as one segment as long as the whole read.
  if (segment_size != nullptr) {
    *segment_size = r.segment_size > 0 ? r.segment_size : n;
  }
  return n;
}

// Copies the handles, so the record stays valid after the caller's array is gone.
void log_sockets(fake::CallRecord& record, const net::Socket* sockets,
                 int count) {
  record.value = count;
  for (int i = 0; i < count; ++i) {
    record.sockets.push_back(sockets[i]);
  }
}

// The record must be the newest log entry, and its kind picks the queue. Everything is recorded
// before the result is taken, so failed sends show up in the log with their bytes too.
std::int32_t scripted_send(fake::CallRecord& record, const char* data,
                           std::int32_t length, net::NetError* error) {
  record.length = length;
  // Only the address is kept here, for comparing buffers; the content is copied into bytes below,
  // because the caller may reuse its buffer.
  record.buffer = data;
  if (data != nullptr && length > 0) {
    record.bytes.assign(data, static_cast<std::size_t>(length));
  }
  // Unscripted sends accept everything. A partial send is scripted with returns(): returns(3) for
  // a length of 10 logs all 10 bytes and returns 3.
  fake::Result r = take(record.call, length);
  if (r.failed) {
    *error = r.error;
    return -1;
  }
  return static_cast<std::int32_t>(r.value);
}

}  // namespace

namespace fake {

Result returns(std::int64_t value) {
  Result r;
  r.value = value;
  return r;
}

Result fails(int code, int system) {
  Result r;
  // The value is -1 as well, so code that looks at the value alone doesn't mistake the result for
  // a success.
  r.value = -1;
  r.failed = true;
  r.error.code = code;
  r.error.system = system;
  return r;
}

// Empty bytes give a value of 0 and no data, so the receive returns 0 and leaves the buffer
// untouched.
Result delivers(const std::string& bytes) {
  Result r = returns(static_cast<std::int64_t>(bytes.size()));
  r.data = bytes;
  return r;
}

Result delivers(const std::string& bytes, const net::Endpoint& sender) {
  Result r = delivers(bytes);
  r.has_endpoint = true;
  r.endpoint = sender;
  return r;
}

// For accept_one: the value becomes the accepted socket and the endpoint its peer. look_up_host
// uses the endpoint and ignores the value.
Result finds(net::Socket s, const net::Endpoint& address) {
  Result r = returns(s);
  r.has_endpoint = true;
  r.endpoint = address;
  return r;
}

// The user time travels in the ordinary value field; only the system time needs a field of its
// own.
Result cpu_times(std::int64_t user_microseconds,
                 std::int64_t system_microseconds) {
  Result r = returns(user_microseconds);
  r.system_microseconds = system_microseconds;
  return r;
}

Result path_figures(const net::PathFigures& figures) {
  Result r = returns(1);  // 1: the figures were read
  r.path_figures = figures;
  return r;
}

Result delivers_train(const std::string& bytes, std::int32_t segment_size) {
  Result r = delivers(bytes);
  r.segment_size = segment_size;
  return r;
}

Result delivers_train(const std::string& bytes, std::int32_t segment_size,
                      const net::Endpoint& sender) {
  Result r = delivers(bytes, sender);
  r.segment_size = segment_size;
  return r;
}

// Must carry the same pair of codes that receive_timed_out() tests for; change both together.
Result times_out() {
  return fails(10035, EAGAIN);
}

Result interrupted() {
  return interrupting(fails(net::code_interrupted, EINTR));
}

// Wraps any other result, success or failure, so an interrupt can also land on a call that
// otherwise works.
Result interrupting(Result result) {
  result.interrupts = true;
  return result;
}

// Raises the flag at once, without waiting for a scripted call to be reached.
void request_interrupt() {
  state().interrupted = true;
}

// Results of one kind are handed out in the order queued. Once they run out, the kind goes back to
// its default.
void queue(Call call, const Result& result) {
  state().results[static_cast<int>(call)].push_back(result);
}

// The family stays at Endpoint's default. The outcome of inet_pton isn't looked at, so the text
// must be a valid numeric address.
net::Endpoint ipv4(const char* dotted, std::uint16_t port) {
  net::Endpoint e;
  inet_pton(AF_INET, dotted, e.address);
  e.port = port;
  return e;
}

net::Endpoint ipv6(const char* text, std::uint16_t port) {
  net::Endpoint e;
  e.family = net::family_ipv6;
  inet_pton(AF_INET6, text, e.address);
  e.port = port;
  return e;
}

net::Endpoint default_peer() {
  return ipv4("127.0.0.1", 5001);
}

// A live view of the log: it grows with later calls and empties on reset(). References to single
// records may dangle after the next logged call.
const std::vector<CallRecord>& calls() {
  return state().log;
}

// Returns copies in call order, which stay valid through later calls and reset().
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
  // Assigns over the existing object, so state() keeps returning the same address. Leftover
  // scripted results, the log, both clocks and the interrupt flag all go.
  state() = State();
}

}  // namespace fake

namespace net {

using fake::Call;

ErrorText error_text(const NetError& error) {
  ErrorText out;
  std::snprintf(out.text, sizeof out.text, "%s", std::strerror(error.system));
  return out;
}

void start_platform() {}

Socket open_socket(int family, bool datagram, NetError* error) {
  fake::CallRecord& record = log_call(Call::open_socket, no_socket);
  record.family = family;
  record.datagram = datagram;
  // Each unscripted open yields 3, while accept_one yields 4, so a listener and its connection can
  // be told apart. Two sockets open at once need scripted values to differ.
  fake::Result r = take(Call::open_socket, 3);
  if (r.failed) {
    *error = r.error;
    return no_socket;
  }
  return static_cast<Socket>(r.value);
}

bool bind_port(Socket s, int family, std::uint16_t port, NetError* error) {
  fake::CallRecord& record = log_call(Call::bind_port, s);
  record.family = family;
  record.value = port;
  return succeeds(Call::bind_port, error);
}

bool bind_address(Socket s, const Endpoint& local, NetError* error) {
  log_call(Call::bind_address, s).endpoint = local;
  return succeeds(Call::bind_address, error);
}

bool read_option(Socket s, Option option, int* value, NetError* error) {
  // Replays the log so that an option reads back as it was last set on this socket: after setting
  // 1 and then 5 the answer is 5, and 0 if it was never set. A scripted result takes precedence.
  // The read itself is not logged.
  std::int64_t last = 0;
  for (const fake::CallRecord& record : state().log) {
    if (record.call == Call::set_option && record.socket == s &&
        record.option == option) {
      last = record.value;
    }
  }
  fake::Result r = take(Call::read_option, last);
  if (r.failed) {
    *error = r.error;
    return false;
  }
  *value = static_cast<int>(r.value);
  return true;
}

const char* option_missing(Option) {
  return nullptr;
}

bool set_congestion(Socket s, const char*, NetError* error) {
  log_call(Call::set_congestion, s);
  return succeeds(Call::set_congestion, error);
}

// A fixed answer, neither scripted nor logged; it does not follow set_congestion.
bool read_congestion(Socket, char name[congestion_name_size], NetError*) {
  std::snprintf(name, congestion_name_size, "cubic");
  return true;
}

const char* error_name(const NetError& error) {
  switch (error.system) {
  case ECONNREFUSED:
    return "ECONNREFUSED";
  case ETIMEDOUT:
    return "ETIMEDOUT";
  case ENOBUFS:
    return "ENOBUFS";
  // Null tells the caller that there is no name for this error.
  default:
    return nullptr;
  }
}

bool set_option(Socket s, Option option, int value, NetError* error) {
  fake::CallRecord& record = log_call(Call::set_option, s);
  record.option = option;
  record.value = value;
  return succeeds(Call::set_option, error);
}

bool read_buffer_size(Socket s, Option option, BufferSize* size,
                      NetError* error) {
  // Logged before the scan below, which does no harm: the scan matches set_option records only.
  log_call(Call::read_buffer_size, s).option = option;
  std::int64_t granted = 0;
  for (const fake::CallRecord& record : state().log) {
    if (record.call == Call::set_option && record.socket == s &&
        record.option == option) {
      granted = record.value;
    }
  }
  fake::Result r = take(Call::read_buffer_size, granted);
  if (r.failed) {
    *error = r.error;
    return false;
  }
  // Both figures get the same number, so a scripted result can't make them differ.
  size->reported = static_cast<int>(r.value);
  size->granted = static_cast<int>(r.value);
  return true;
}

bool set_pacing_rate(Socket s, std::uint64_t bytes_per_second,
                     NetError* error) {
  log_call(Call::set_pacing_rate, s).value =
      static_cast<std::int64_t>(bytes_per_second);
  return succeeds(Call::set_pacing_rate, error);
}

bool path_mtu(const Endpoint& to, std::int32_t* mtu, NetError* error) {
  log_call(Call::path_mtu, no_socket).endpoint = to;
  std::deque<fake::Result>& q =
      state().results[static_cast<int>(Call::path_mtu)];
  // Unlike the other calls, this one fails when nothing is scripted, as on a system without the
  // option. That is why the queue is inspected before take(), whose fallback of 0 is never used
  // here.
  if (q.empty()) {
    error->code = code_no_protocol_option;
    error->system = ENOPROTOOPT;
    return false;
  }
  fake::Result r = take(Call::path_mtu, 0);
  if (r.failed) {
    *error = r.error;
    return false;
  }
  *mtu = static_cast<std::int32_t>(r.value);
  return true;
}

bool set_send_timeout(Socket s, std::int64_t microseconds, NetError* error) {
  log_call(Call::set_send_timeout, s).value = microseconds;
  return succeeds(Call::set_send_timeout, error);
}

// Reports 0 by default, so code that polls until its data is acknowledged finishes on the first
// look.
bool unacknowledged_bytes(Socket s, std::int64_t* bytes, NetError* error) {
  log_call(Call::unacknowledged_bytes, s);
  fake::Result r = take(Call::unacknowledged_bytes, 0);
  if (r.failed) {
    *error = r.error;
    return false;
  }
  *bytes = r.value;
  return true;
}

bool set_receive_timeout(Socket s, std::int64_t microseconds, NetError* error) {
  log_call(Call::set_receive_timeout, s).value = microseconds;
  return succeeds(Call::set_receive_timeout, error);
}

NetError timed_out_error() {
  NetError error;
  error.code = 10060;
  error.system = ETIMEDOUT;
  return error;
}

NetError message_too_long_error() {
  NetError error;
  error.code = code_message_too_long;
  error.system = EMSGSIZE;
  return error;
}

// Both codes must match, so the error from timed_out_error() doesn't count as a receive timeout.
bool receive_timed_out(const NetError& error) {
  return error.code == 10035 && error.system == EAGAIN;
}

bool connect_to(Socket s, const Endpoint& to, NetError* error) {
  log_call(Call::connect_to, s).endpoint = to;
  return succeeds(Call::connect_to, error);
}

// The timeout is recorded, not waited for; a connection that runs out of time has to be scripted
// as a failure.
bool connect_within(Socket s, const Endpoint& to,
                    std::int64_t timeout_microseconds, NetError* error) {
  fake::CallRecord& record = log_call(Call::connect_within, s);
  record.endpoint = to;
  record.timeout_microseconds = timeout_microseconds;
  return succeeds(Call::connect_within, error);
}

bool listen_for(Socket s, int backlog, NetError* error) {
  log_call(Call::listen_for, s).value = backlog;
  return succeeds(Call::listen_for, error);
}

Socket accept_one(Socket listener, Endpoint* peer, NetError* error) {
  log_call(Call::accept_one, listener);
  fake::Result r = take(Call::accept_one, 4);
  if (r.failed) {
    *error = r.error;
    return no_socket;
  }
  *peer = endpoint_of(r);
  return static_cast<Socket>(r.value);
}

void close_socket(Socket s) {
  log_call(Call::close_socket, s);
}

// Logged as close_socket, so tests that count closes see both ways of closing under one kind.
void close_with_reset(Socket s) {
  log_call(Call::close_socket, s);
}

int wait_readable(const Socket* sockets, int count, NetError* error) {
  // An empty set has no first socket to log, hence no_socket. The full list goes into the record's
  // sockets.
  log_sockets(log_call(Call::wait_readable, count > 0 ? sockets[0] : no_socket),
              sockets, count);
  fake::Result r = take(Call::wait_readable, 0);
  if (r.failed) {
    *error = r.error;
    return -1;
  }
  return static_cast<int>(r.value);
}

int wait_readable_for(const Socket* sockets, int count,
                      std::int64_t timeout_microseconds, NetError* error) {
  fake::CallRecord& record =
      log_call(Call::wait_readable_for, count > 0 ? sockets[0] : no_socket);
  log_sockets(record, sockets, count);
  record.timeout_microseconds = timeout_microseconds;
  // By default returns 0 at once, without sleeping. The clocks don't move either, so a loop that
  // waits for a deadline needs scripted clock readings to end.
  fake::Result r = take(Call::wait_readable_for, 0);
  if (r.failed) {
    *error = r.error;
    return -1;
  }
  return static_cast<int>(r.value);
}

bool shut_sending(Socket s, NetError* error) {
  log_call(Call::shut_sending, s);
  return succeeds(Call::shut_sending, error);
}

bool shut_receiving(Socket s, NetError* error) {
  log_call(Call::shut_receiving, s);
  return succeeds(Call::shut_receiving, error);
}

std::int32_t send_bytes(Socket s, const char* data, std::int32_t length,
                        NetError* error) {
  return scripted_send(log_call(Call::send_bytes, s), data, length, error);
}

std::int32_t receive_bytes(Socket s, char* buffer, std::int32_t length,
                           NetError* error) {
  fake::CallRecord& record = log_call(Call::receive_bytes, s);
  record.length = length;
  record.buffer = buffer;
  // The null sender selects the stream rules in scripted_receive.
  return scripted_receive(Call::receive_bytes, buffer, length, nullptr, error);
}

std::int32_t send_datagram(Socket s, const char* data, std::int32_t length,
                           const Endpoint& to, NetError* error) {
  fake::CallRecord& record = log_call(Call::send_datagram, s);
  record.endpoint = to;
  return scripted_send(record, data, length, error);
}

std::int32_t receive_datagram(Socket s, char* buffer, std::int32_t length,
                              Endpoint* sender, NetError* error) {
  fake::CallRecord& record = log_call(Call::receive_datagram, s);
  record.length = length;
  record.buffer = buffer;
  return scripted_receive(Call::receive_datagram, buffer, length, sender,
                          error);
}

// Has a queue of its own: peeking doesn't consume what receive_datagram will return, so a test
// that peeks and then receives scripts both.
std::int32_t peek_datagram(Socket s, char* buffer, std::int32_t length,
                           Endpoint* sender, NetError* error) {
  fake::CallRecord& record = log_call(Call::peek_datagram, s);
  record.length = length;
  record.buffer = buffer;
  return scripted_receive(Call::peek_datagram, buffer, length, sender, error);
}

std::int32_t receive_datagram_train(Socket s, char* buffer, std::int32_t length,
                                    Endpoint* sender,
                                    std::int32_t* segment_size,
                                    NetError* error) {
  fake::CallRecord& record = log_call(Call::receive_datagram_train, s);
  record.length = length;
  record.buffer = buffer;
  return scripted_receive(Call::receive_datagram_train, buffer, length, sender,
                          error, segment_size);
}

// --zerocopy and --skip-rx-copy: the double has no script for them; they
// fail as a system without them does.
static NetError not_supported_error() {
  NetError error;
  error.code = code_not_supported;
  // No system call took place, so there is no errno to report.
  error.system = 0;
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

// Fails before touching the buffer, the sender or the segment size, and leaves no log entry.
std::int32_t receive_datagram_head(Socket, char*, std::int32_t, std::int32_t,
                                   Endpoint*, std::int32_t*, NetError* error) {
  *error = not_supported_error();
  return -1;
}

bool discarding_receive_supported(NetError* error) {
  *error = not_supported_error();
  return false;
}

// Only logged; no signal handler is installed. Tests raise the flag through request_interrupt() or
// an interrupting result.
void catch_interrupts() {
  log_call(Call::catch_interrupts, no_socket);
}

bool interrupt_requested() {
  return state().interrupted;
}

void leave_interrupts_to_other_threads() {}

// The double runs a thread's work at once, in the caller.
struct Thread {};

// run has finished by the time this returns, so its calls are logged before anything the caller
// does next. Work that waits for the caller to act later would never return. The handle belongs to
// the caller until join_thread deletes it.
Thread* start_thread(void (*run)(void*), void* argument, NetError*) {
  run(argument);
  return new Thread;
}

void join_thread(Thread* thread) {
  delete thread;
}

// Empty because nothing runs in parallel here. Its address is what matters: it tells in the log
// which lock was taken.
struct Lock {};

Lock* make_lock() {
  return new Lock;
}

// What standard output holds so far, when it is a file; -1 otherwise.
static std::int64_t standard_output_size() {
  // Bytes still in stdio's buffer aren't part of the file size yet, so they are flushed first.
  std::fflush(stdout);
  struct stat status;
  if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) {
    return -1;
  }
  return static_cast<std::int64_t>(status.st_size);
}

void take_lock(Lock* lock) {
  fake::CallRecord& record = log_call(Call::take_lock, no_socket);
  record.lock = lock;
  // Paired with the size logged on release, this shows what was printed under the lock: 120 here
  // and 150 in give_back_lock means 30 bytes were written in between.
  record.value = standard_output_size();
}

void give_back_lock(Lock* lock) {
  fake::CallRecord& record = log_call(Call::give_back_lock, no_socket);
  record.lock = lock;
  record.value = standard_output_size();
}

// Returns at once and leaves both clocks where they are.
void pause_microseconds(std::int64_t microseconds) {
  log_call(Call::pause_microseconds, no_socket).value = microseconds;
}

std::int64_t monotonic_microseconds() {
  log_call(Call::monotonic_microseconds, no_socket);
  State& s = state();
  // With 100 and 250 queued, the readings are 100, 250, 250 and so on. Before any script the clock
  // reads 0.
  s.last_clock = take(Call::monotonic_microseconds, s.last_clock).value;
  return s.last_clock;
}

std::int64_t monotonic_nanoseconds() {
  log_call(Call::monotonic_nanoseconds, no_socket);
  State& s = state();
  // A separate queue and memory from the microsecond clock; scripting one doesn't move the other.
  s.last_clock_ns = take(Call::monotonic_nanoseconds, s.last_clock_ns).value;
  return s.last_clock_ns;
}

std::int64_t monotonic_resolution_nanoseconds() {
  // Not logged; a resolution of 1 nanosecond unless scripted.
  return take(Call::monotonic_resolution_nanoseconds, 1).value;
}

bool process_cpu_times(std::int64_t* user_microseconds,
                       std::int64_t* system_microseconds) {
  log_call(Call::process_cpu_times, no_socket);
  fake::Result r = take(Call::process_cpu_times, 0);
  // There is no error to pass on; both outputs keep their old values on failure.
  if (r.failed) {
    return false;
  }
  *user_microseconds = r.value;
  *system_microseconds = r.system_microseconds;
  return true;
}

bool read_path_figures(Socket s, PathFigures* figures) {
  log_call(Call::read_path_figures, s);
  // The fallback 0 means no figures were read. Only a result with the value 1, as path_figures()
  // makes, counts as success; otherwise *figures is set to an empty PathFigures.
  fake::Result r = take(Call::read_path_figures, 0);
  *figures = r.value == 1 && !r.failed ? r.path_figures : PathFigures();
  return r.value == 1 && !r.failed;
}

// The same bytes every run unless scripted to fail: byte i is i + 1.
bool random_bytes(unsigned char* out, std::int32_t length, NetError* error) {
  log_call(Call::random_bytes, no_socket).length = length;
  fake::Result r = take(Call::random_bytes, 0);
  if (r.failed) {
    *error = r.error;
    return false;
  }
  for (std::int32_t i = 0; i < length; ++i) {
    // The cast wraps at 256: byte 254 is 255, byte 255 is 0 and byte 256 is 1 again.
    out[i] = static_cast<unsigned char>(i + 1);
  }
  return true;
}

bool look_up_host(const char* name, int family, Endpoint* found,
                  NetError* error) {
  fake::CallRecord& record = log_call(Call::look_up_host, no_socket);
  record.family = family;
  record.name = name;
  fake::Result r = take(Call::look_up_host, 0);
  if (r.failed) {
    *error = r.error;
    return false;
  }
  // Without a scripted endpoint, any name resolves to the loopback address of the requested
  // family, with port 0 for the caller to fill in.
  if (r.has_endpoint) {
    *found = r.endpoint;
  } else {
    *found = family == family_ipv6 ? fake::ipv6("::1", 0)
                                   : fake::ipv4("127.0.0.1", 0);
  }
  return true;
}

void address_text(const Endpoint& address, char out[address_text_size]) {
  int family = address.family == family_ipv6 ? AF_INET6 : AF_INET;
  // inet_ntop returns null when it can't write the text, and "?" keeps out a terminated string in
  // that case. The port is not part of the text.
  if (inet_ntop(family, address.address, out, address_text_size) == nullptr) {
    std::snprintf(out, address_text_size, "?");
  }
}

}  // namespace net
