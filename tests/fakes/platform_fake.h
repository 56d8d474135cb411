// The platform test double: every call of platform.h answered from a script
// and written to a log, for faults real sockets won't give on demand. Link
// wrex_platform_fake in place of wrex_platform.
//
// Scripting. Each socket call kind has a queue of results; a call takes the
// next one, or the call's default when its queue is empty:
//
//   fake::reset();  // empty queues and log, defaults back (call in SetUp)
//   fake::queue(fake::Call::sendto, fake::fails(WSAENOBUFS, ENOBUFS));
//   fake::queue(fake::Call::recv, fake::delivers("abc"));  // returns 3
//   fake::queue(fake::Call::recvfrom,
//               fake::delivers("data!", fake::address("10.0.0.9", 7)));
//   fake::queue(fake::Call::connect, fake::fails(WSAECONNREFUSED,
//                                               ECONNREFUSED));
//
// A result carries the value returned (for socket and accept, the handle;
// fails() gives SOCKET_ERROR, which reads as INVALID_SOCKET there), the
// errno to set (0 leaves errno as it was, as every successful call does) and
// the code WSAGetLastError reports from then on (0 leaves the last code).
// recv and recvfrom copy data into the buffer, at most the length asked
// for; recvfrom, accept and getpeername write peer as the sender or peer
// address.
//
// Defaults when a queue is empty:
//   socket 3, accept 4; bind, setsockopt, connect, listen, getpeername,
//   shutdown, WSAStartup 0; send and sendto accept the whole length;
//   recv and recvfrom return 0 (a closed stream, an empty datagram), so a
//   receive loop always ends; select 0 (timed out); the peer or sender is
//   default_peer(). GetProcessTimes succeeds with zero times; the clock
//   repeats its last reading (at first 0 s 0 ms); gethostbyname finds
//   127.0.0.1 and getprotobyname finds protocol 6. Sleep returns at once.
//   inet_addr (four dotted decimals only), inet_ntoa and htons are real
//   conversions and are not logged.
//
// Inspection: calls() is every logged call in order; calls_of() picks one
// kind; each CallRecord keeps the key arguments of its call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

enum class Call {
  WSAStartup,
  WSAGetLastError,
  GetCurrentProcess,
  GetProcessTimes,
  Sleep,
  read_monotonic_clock,
  socket,
  bind,
  setsockopt,
  connect,
  listen,
  accept,
  getpeername,
  recv,
  recvfrom,
  send,
  sendto,
  select,
  shutdown,
  gethostbyname,
  getprotobyname,
};

// The call's own name, for messages.
const char* call_name(Call call);

struct Result {
  long long value = 0;
  int error_number = 0;   // errno after the call; 0 leaves it alone
  int wsa_code = 0;       // WSAGetLastError from now on; 0 leaves it alone
  std::string data;       // recv, recvfrom: bytes copied into the buffer
  bool has_peer = false;  // recvfrom, accept, getpeername: peer below
  net::sockaddr_in peer = {};
};

// Success returning value.
Result returns(long long value);
// Failure: SOCKET_ERROR (INVALID_SOCKET for socket and accept), errno set
// to error_number, WSAGetLastError giving wsa_code.
Result fails(int wsa_code, int error_number);
// recv/recvfrom: bytes placed in the buffer, their count returned.
Result delivers(const std::string& bytes);
// recvfrom: a datagram from sender.
Result delivers(const std::string& bytes, const net::sockaddr_in& sender);
// accept, getpeername: success with peer as the other end.
Result connects_with(long long value, const net::sockaddr_in& peer);

void queue(Call call, const Result& result);

// An IPv4 address and port, both stored in network byte order.
net::sockaddr_in address(const char* dotted, std::uint16_t port);
// 127.0.0.1 port 5001: the sender or peer when none is scripted.
net::sockaddr_in default_peer();

// FILETIME of a count of 100-nanosecond units.
FILETIME filetime(std::uint64_t units);
// The next GetProcessTimes succeeds with these kernel and user times.
void queue_process_times(FILETIME kernel, FILETIME user);
// The next GetProcessTimes returns 0 and writes nothing.
void queue_process_times_failure();

// The next read_monotonic_clock gives this reading.
void queue_clock(std::int64_t seconds, unsigned short milliseconds);

// From now on gethostbyname finds one IPv4 address (network byte order) or,
// when found is false, returns null with errno set to error_number.
void script_host(bool found, std::uint32_t address, int error_number);
// From now on getprotobyname finds this protocol number, or returns null.
void script_protocol(bool found, short number);

struct CallRecord {
  Call call;
  SOCKET socket = 0;
  // recv, recvfrom, send, sendto: buffer length; bind, connect: address
  // length; setsockopt: option length.
  int length = 0;
  // sendto: address length given; recvfrom, accept, getpeername: the
  // length offered in the in-out argument.
  int address_length = 0;
  int flags = 0;
  const char* buffer = nullptr;   // recv, recvfrom, send, sendto
  std::string bytes;              // send, sendto: the bytes handed over
  net::sockaddr_in address = {};  // bind, connect, sendto: address given
  int level = 0;                  // setsockopt
  int option = 0;                 // setsockopt: option name
  int option_value = 0;  // setsockopt, when the length is that of an int
  int family = 0;        // socket
  int type = 0;          // socket
  int protocol = 0;      // socket
  // listen: backlog; shutdown: how; select: count; Sleep: milliseconds;
  // WSAStartup: version asked for.
  int number = 0;
  long long timeout_us = -1;  // select: -1 when no timeout was given
  bool any_set = false;       // select: a read, write or exception set given
  std::string name;           // gethostbyname, getprotobyname
};

const std::vector<CallRecord>& calls();
std::vector<CallRecord> calls_of(Call call);

// Empties every queue and the log and restores the defaults.
void reset();

}  // namespace fake
