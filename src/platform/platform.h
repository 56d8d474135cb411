// The one header through which the tool reaches sockets, name look-up, the
// clock, process times and pausing. It is the same on every platform;
// platform_posix.cpp implements it over BSD sockets, platform_win32.cpp
// over Windows Sockets, and the tests' double from a script.
//
// A call that fails fills a NetError: the Windows Sockets number is the
// tool's vocabulary on every platform (it prints "bind: 10048 is the error"
// everywhere), beside the system's own number for the "errno=" line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace net {

// A socket: the system's descriptor or handle.
using Socket = std::intptr_t;
constexpr Socket no_socket = -1;

constexpr int family_ipv4 = 4;
constexpr int family_ipv6 = 6;

// An address and port the tool talks to or hears from.
struct Endpoint {
  int family = family_ipv4;
  std::uint16_t port = 0;  // host byte order
  // Network byte order: the first 4 bytes for IPv4, all 16 for IPv6.
  unsigned char address[16] = {};
  std::uint32_t scope_id = 0;  // IPv6 link-local scope; 0 for none
};

// Same family, address, port and scope: the same on every platform.
inline bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  std::size_t bytes = a.family == family_ipv6 ? 16 : 4;
  return a.family == b.family && a.port == b.port && a.scope_id == b.scope_id &&
         std::memcmp(a.address, b.address, bytes) == 0;
}

struct NetError {
  int code = 0;  // Windows Sockets number; 0 when the system's has none
  // errno on POSIX; on Windows the Windows Sockets code of a socket call.
  int system = 0;
};

// The Windows Sockets numbers the tool acts on.
constexpr int code_interrupted = 10004;  // a signal or Ctrl-C cut it short
constexpr int code_access_denied = 10013;
constexpr int code_invalid_argument = 10022;
constexpr int code_message_too_long = 10040;
constexpr int code_no_protocol_option = 10042;  // an option the system lacks
constexpr int code_address_in_use = 10048;
// A UDP receive on Windows after a send drew "port unreachable".
constexpr int code_connection_reset = 10054;
constexpr int code_no_buffer_space = 10055;
// A send on a connection already reset or shut (EPIPE on POSIX).
constexpr int code_shut_down = 10058;
constexpr int code_host_not_found = 11001;
constexpr int code_try_again = 11002;
constexpr int code_no_recovery = 11003;
constexpr int code_no_data = 11004;         // a name known without an address
constexpr int code_system_failure = 10107;  // an errno with no code of its own

// The system's text for error, without a line break, as a value of its
// own: threads may ask at once.
struct ErrorText {
  char text[512];
};
ErrorText error_text(const NetError& error);
// The system's symbolic name for error.system ("ETIMEDOUT", and on Windows
// "WSAETIMEDOUT" for a socket call's); null where the system has none or
// the number is not in the table.
const char* error_name(const NetError& error);

// A failure of the C library (an allocation, a write to standard output),
// from its errno.
inline NetError c_library_error(int errno_value) {
  NetError error;
  error.system = errno_value;
  return error;
}

// Before anything else: the socket layer started, and on POSIX any of the
// standard descriptors 0, 1 and 2 that is closed opened on /dev/null, so no
// socket takes its number, and SIGPIPE ignored, so a write to a closed pipe
// fails with EPIPE (10058) instead of killing the process.
void start_platform();

// An IPv6 socket is IPv6 only: it never takes IPv4 traffic.
Socket open_socket(int family, bool datagram, NetError* error);
// Binds to every local address of the socket's family at port (0: any).
// On POSIX a stream socket may take a port still held by a closed
// connection (TIME_WAIT), as Windows allows by default; a port in use by a
// listener, or by another datagram socket, is refused on every system.
bool bind_port(Socket s, int family, std::uint16_t port, NetError* error);
// bind_port to one local address and port (either may be all zero: any),
// with the same TIME_WAIT rule; the family is local's.
bool bind_address(Socket s, const Endpoint& local, NetError* error);

enum class Option {
  send_buffer,     // SO_SNDBUF
  receive_buffer,  // SO_RCVBUF
  debug,           // SO_DEBUG
  no_delay,        // TCP_NODELAY
  // UDP_SEGMENT, value the segment size in bytes: one send_datagram of k
  // times that size leaves as k datagrams of it, one of at most the size
  // as one ordinary datagram.
  udp_segment,
  // UDP_GRO, value 1: the system may hand over several datagrams of one
  // sender as one train (see receive_datagram_train).
  udp_receive_offload,
  max_segment,      // TCP_MAXSEG, in bytes
  type_of_service,  // IP_TOS of an IPv4 socket, the byte 0 to 255
  traffic_class,    // IPV6_TCLASS of an IPv6 socket, the same byte
  // TCP_CONGESTION takes a name: set_congestion and read_congestion only.
  congestion,
};
// Null where the system honours option as set_option sets it; otherwise
// why not, as a phrase ("Windows ignores it"), so that the command line
// can refuse it before any test.
const char* option_missing(Option option);
// Where the system lacks an offload option (headers or kernel without it;
// Windows always) the call fails with code_no_protocol_option.
bool set_option(Socket s, Option option, int value, NetError* error);
// The option's value as the system reads it back (for max_segment, the
// segment size of the connection once connected).
bool read_option(Socket s, Option option, int* value, NetError* error);
// The TCP congestion control of the socket, by the system's name for it
// ("cubic"); a name the system lacks fails with its own reason.
constexpr std::size_t congestion_name_size = 16;
bool set_congestion(Socket s, const char* name, NetError* error);
bool read_congestion(Socket s, char name[congestion_name_size],
                     NetError* error);
// The MTU of the system's route to `to`, read from a UDP socket of its own
// connected there (Linux IP_MTU, IPV6_MTU; nothing is sent). Fails with
// code_no_protocol_option where the system cannot say (Windows).
bool path_mtu(const Endpoint& to, std::int32_t* mtu, NetError* error);
// A socket buffer's size as the system reads it back after set_option:
// reported as it gives it, granted in the terms of set_option's value, to
// compare with what was asked. Linux reports twice what it grants, the
// second half for its own bookkeeping, so granted is half of reported
// there; elsewhere the two are the same.
struct BufferSize {
  int reported = 0;
  int granted = 0;
};
// option is send_buffer or receive_buffer; any other fails as an option
// the system lacks.
bool read_buffer_size(Socket s, Option option, BufferSize* size,
                      NetError* error);
// Caps the rate at which the system sends the socket's data (Linux
// SO_MAX_PACING_RATE, paced by the fq queueing discipline or TCP); 0 lifts
// the cap. Fails with code_no_protocol_option where the system lacks it.
bool set_pacing_rate(Socket s, std::uint64_t bytes_per_second, NetError* error);
// A receive that waits longer than this fails, and receive_timed_out is true
// for its error (10035, "would block": the tool's own wake-up, never the
// system's 10060); 0 waits without end again. Set once, it costs the
// receives nothing (POSIX SO_RCVTIMEO; Windows counts whole milliseconds,
// rounded up, in the wait of the receive itself).
bool set_receive_timeout(Socket s, std::int64_t microseconds, NetError* error);
// A send_bytes that waits longer than this in all gives what it sent, or
// fails as a receive that timed out does when it sent nothing (true for
// receive_timed_out); 0 waits without end again. Rounded as the receive's.
bool set_send_timeout(Socket s, std::int64_t microseconds, NetError* error);
bool receive_timed_out(const NetError& error);
// The system's own "connection timed out", for a wait of the tool's that
// ran out (code 10060).
NetError timed_out_error();
// The system's own "message too long" (code 10040), for a datagram the
// tool itself finds too long for its path.
NetError message_too_long_error();

// What the system knows of a TCP connection's path: cheap, but a system
// call, so the tool reads it at interval boundaries and at the end, never
// per write. A figure the system does not give is path_figure_absent,
// never 0.
constexpr std::int64_t path_figure_absent = -1;
struct PathFigures {
  // Segments sent again since the connection opened (Windows counts bytes:
  // there it is those bytes in whole segments, rounded up).
  std::int64_t retransmits = path_figure_absent;
  std::int64_t rtt_us = path_figure_absent;      // smoothed round-trip time
  std::int64_t rtt_var_us = path_figure_absent;  // its mean deviation
  std::int64_t cwnd_bytes = path_figure_absent;  // congestion window
};
// Linux TCP_INFO, Windows SIO_TCP_INFO; false, every figure absent, where
// the system has neither or refuses it for the socket.
bool read_path_figures(Socket s, PathFigures* figures);

bool connect_to(Socket s, const Endpoint& to, NetError* error);
// connect_to that gives up after timeout_microseconds: a connection not
// made by then fails with code 10060 (ETIMEDOUT, as timed_out_error), one
// refused or unreachable as connect_to fails. The socket is blocking again
// afterwards, as connect_to leaves it. The interrupt (see catch_interrupts)
// ends the wait with code_interrupted; any other signal neither ends nor
// lengthens it.
bool connect_within(Socket s, const Endpoint& to,
                    std::int64_t timeout_microseconds, NetError* error);
bool listen_for(Socket s, int backlog, NetError* error);
// One connection from the listening socket, and its peer.
Socket accept_one(Socket listener, Endpoint* peer, NetError* error);
void close_socket(Socket s);
// Closes a connection with a reset instead of an orderly end (a linger of
// 0): the peer's next send or receive fails with 10054, "connection reset".
void close_with_reset(Socket s);
// Blocks until one of count sockets has a connection or data waiting, and
// gives its index; -1 with error filled on failure. count is 1 to 8.
int wait_readable(const Socket* sockets, int count, NetError* error);
// wait_readable for at most timeout_microseconds (negative: without end),
// rounded up to whole milliseconds on POSIX; wait_timed_out when that time
// passed with no socket ready. A signal other than the interrupt (see
// catch_interrupts) neither ends nor lengthens the wait.
constexpr int wait_timed_out = -2;
int wait_readable_for(const Socket* sockets, int count,
                      std::int64_t timeout_microseconds, NetError* error);
// Ends the socket's sending direction (the peer reads the end of the
// stream) or its receiving one.
bool shut_sending(Socket s, NetError* error);
bool shut_receiving(Socket s, NetError* error);
// The bytes written to a stream socket that its peer has not acknowledged
// yet, sent or still queued (Linux SIOCOUTQ). Fails with
// code_no_protocol_option where the system cannot say (Windows).
bool unacknowledged_bytes(Socket s, std::int64_t* bytes, NetError* error);

// Each is one blocking transfer: one system call on POSIX, except that
// send_bytes calls again to finish a write cut short; on Windows a call
// that would block waits (see catch_interrupts) and is made again, and a
// send finishes the rest the same way. Each returns the bytes moved or -1
// with error filled. A datagram longer than length fails with
// code_message_too_long, sender still filled in.
std::int32_t send_bytes(Socket s, const char* data, std::int32_t length,
                        NetError* error);
std::int32_t receive_bytes(Socket s, char* buffer, std::int32_t length,
                           NetError* error);
std::int32_t send_datagram(Socket s, const char* data, std::int32_t length,
                           const Endpoint& to, NetError* error);
std::int32_t receive_datagram(Socket s, char* buffer, std::int32_t length,
                              Endpoint* sender, NetError* error);
// receive_datagram that leaves the datagram in the socket for the next
// receive: the same result, the sender too. Made once a wait found the
// socket readable; a datagram longer than length fails with
// code_message_too_long, its sender filled.
std::int32_t peek_datagram(Socket s, char* buffer, std::int32_t length,
                           Endpoint* sender, NetError* error);
// receive_datagram for a socket with udp_receive_offload: the bytes may be
// a train of datagrams of one sender, each *segment_size bytes but the last,
// which may be shorter. Without a train *segment_size is the byte count
// (one datagram). A train longer than length fails as a datagram does.
std::int32_t receive_datagram_train(Socket s, char* buffer, std::int32_t length,
                                    Endpoint* sender,
                                    std::int32_t* segment_size,
                                    NetError* error);

// Moving bytes without copying them through the process (--zerocopy,
// --skip-rx-copy). Where the system lacks a way, each fails with
// code_not_supported.
constexpr int code_not_supported = 10045;
// A file the system holds in memory (Linux: a memfd); no_file for none.
using File = std::intptr_t;
constexpr File no_file = -1;
// A memory file holding length bytes of data, from which send_file_bytes
// can send; no_file with error filled on failure.
File open_memory_file(const char* data, std::int32_t length, NetError* error);
// Gives back a file open_memory_file made.
void close_memory_file(File file);
// The first length bytes of file to the stream socket straight from the
// system's copy (sendfile): one call, again to finish one cut short, as
// send_bytes; the same result.
std::int32_t send_file_bytes(Socket s, File file, std::int32_t length,
                             NetError* error);
// One stream read of up to length bytes that the system counts and drops
// (MSG_TRUNC): nothing is copied into the process.
std::int32_t discard_bytes(Socket s, std::int32_t length, NetError* error);
// receive_datagram, or with segment_size receive_datagram_train, that
// places only the first head_length bytes in head and drops the rest; the
// count is still the datagram's (the train's) whole length, and one longer
// than length fails as it would there.
std::int32_t receive_datagram_head(Socket s, char* head,
                                   std::int32_t head_length,
                                   std::int32_t length, Endpoint* sender,
                                   std::int32_t* segment_size, NetError* error);
// Whether discard_bytes and receive_datagram_head work here; false with
// error filled where they do not.
bool discarding_receive_supported(NetError* error);

// From this call on (main makes it right after start_platform, so set-up
// is covered too), the first SIGINT or SIGTERM (Windows: Ctrl-C or
// Ctrl-Break) sets the flag interrupt_requested reads instead of ending the
// process. The same signal again within a second is the same request and
// changes nothing; any later one ends the process at once, as the system
// would. SIGINT is caught even when the process started out ignoring it
// (a script's background job); an ignored SIGTERM stays ignored.
//
// The first also ends the blocking call in progress: it fails with
// code_interrupted (send_bytes gives what it sent, if any; a pause just
// ends). The sockets keep working: sends and receives after it run as
// before, so a transmitter can still send its end markers. A wait, connect
// or accept made once the flag is set fails with code_interrupted at once;
// check the flag before any other blocking call. Any other signal, or a
// stop and continue, neither ends nor fails a call.
void catch_interrupts();
// A read of a flag; no system call.
bool interrupt_requested();
// For a thread the process starts: the interrupt is left to the threads
// that did not call this, so its signal always ends their wait. Nothing on
// Windows, where the interrupt ends the wait in progress in every thread.
void leave_interrupts_to_other_threads();

// A thread of its own for each test a serving receiver runs at once, and
// for each stream of --parallel; the one lock a serving receiver's threads
// share for their set-up and their output, never for their data.
struct Thread;
// Runs run(argument) in a new thread; nullptr when the system refuses one,
// with error filled as a C library failure, from the system's own errno.
Thread* start_thread(void (*run)(void*), void* argument, NetError* error);
// Waits for the thread's end and gives back what it held.
void join_thread(Thread* thread);
struct Lock;
Lock* make_lock();  // never nullptr: a process without one cannot go on
void take_lock(Lock* lock);
void give_back_lock(Lock* lock);

// Waits for at least this long, or until an interrupt is requested (at
// once if it already was); the process does nothing meanwhile.
void pause_microseconds(std::int64_t microseconds);

// A clock that never steps; only differences of two readings mean anything.
std::int64_t monotonic_microseconds();
// The same clock in nanoseconds, for round trips (POSIX CLOCK_MONOTONIC,
// Windows QueryPerformanceCounter); never below 0.
std::int64_t monotonic_nanoseconds();
// The smallest step that clock takes, in nanoseconds, at least 1 (POSIX
// clock_getres; Windows one tick of the performance counter, rounded up).
std::int64_t monotonic_resolution_nanoseconds();
// CPU time the process has used since it started; false when unknown.
bool process_cpu_times(std::int64_t* user_microseconds,
                       std::int64_t* system_microseconds);

// length bytes from the system's source of secure randomness (Linux:
// getrandom; Windows: BCryptGenRandom); false with error filled when it
// gives none.
bool random_bytes(unsigned char* out, std::int32_t length, NetError* error);

// HMAC-SHA256 of data under key into out, by the system's cryptography
// (Linux: libcrypto; Windows: CNG); false when it refuses, out then
// unspecified.
constexpr std::size_t hmac_sha256_length = 32;
bool hmac_sha256(const unsigned char* key, std::size_t key_length,
                 const unsigned char* data, std::size_t length,
                 unsigned char out[hmac_sha256_length]);

// What read_key_file found.
enum class KeyFile {
  read,            // the whole file is in out
  failed,          // opening or reading failed: error says why
  open_to_others,  // POSIX: its group or others have a permission on it
  not_a_file,      // a directory, device, pipe or the like
  too_long,        // more than capacity bytes
};
// The whole of the file at path, a secret, into out (at most capacity
// bytes), its size in *length. On POSIX the opened file must be a regular
// file on which neither its group nor others have any permission (mode &
// 077 is 0), as a secret others can read is no secret; on Windows its
// access rights are not read, only that it is a file. Whatever the answer,
// the bytes read stay only in out, for the caller to wipe.
KeyFile read_key_file(const char* path, unsigned char* out,
                      std::int32_t capacity, std::int32_t* length,
                      NetError* error);

// The first address of the family the system's look-up finds for name: the
// host table and resolver for IPv4, and for IPv6 literals (with a scope,
// "fe80::1%eth0") as well. The port is left 0. A failure the resolver
// gives without an errno has error->system 0 on POSIX.
bool look_up_host(const char* name, int family, Endpoint* found,
                  NetError* error);

// The address in its standard text form ("10.0.0.1", "::1").
constexpr std::size_t address_text_size = 64;
void address_text(const Endpoint& address, char out[address_text_size]);
// The address of family (family_ipv4 or family_ipv6) that text writes in
// the standard numeric form ("10.0.0.1", "::1"), port 0; no resolver is
// ever asked. A name, a scope, brackets, or anything else is no address:
// false, found untouched.
bool parse_numeric_address(const char* text, int family, Endpoint* found);

}  // namespace net
