// The platform test double: platform.h answered from a script and written
// to a log, for faults real sockets won't give on demand. Link
// wrex_platform_fake in place of wrex_platform.
//
// Each call kind has a queue of results; a call takes the next one, or its
// default when the queue is empty:
//
//   fake::reset();  // empty queues and log (call in SetUp)
//   fake::queue(Call::send_datagram,
//               fake::fails(net::code_no_buffer_space, ENOBUFS));
//   fake::queue(Call::receive_bytes, fake::delivers("abc"));  // returns 3
//   fake::queue(Call::receive_datagram,
//               fake::delivers("data!", fake::ipv6("2001:db8::9", 7)));
//   fake::queue(Call::monotonic_microseconds, fake::returns(2500000));
//   fake::queue(Call::monotonic_nanoseconds, fake::returns(2500000123));
//   fake::queue(Call::process_cpu_times, fake::cpu_times(1200000, 400000));
//   fake::queue(Call::wait_readable_for, fake::returns(net::wait_timed_out));
//   fake::queue(Call::receive_bytes, fake::times_out());
//   fake::queue(Call::receive_datagram_train,
//               fake::delivers_train(std::string(3000, 'x'), 1000));
//   fake::queue(Call::receive_bytes, fake::interrupted());  // Ctrl-C in it
//   fake::request_interrupt();  // interrupt_requested() is true from now
//
// Defaults: open_socket 3; accept_one 4, peer default_peer(); binds,
// options (set_pacing_rate and set_receive_timeout too), connect, listen
// and shuts succeed; both waits give index 0; sends take the whole length;
// unacknowledged_bytes finds 0; path_mtu fails with
// code_no_protocol_option (the system cannot say), its result the MTU;
// receives return 0 (a closed stream, an empty datagram from
// default_peer(), a train's segment size its byte count), so a receive
// loop always ends; each clock (microseconds, nanoseconds) repeats its
// last reading (at first 0), and its resolution is 1 ns; CPU
// times are 0; read_path_figures is false, every figure absent (a system
// without them); a pause returns at once; look_up_host finds the loopback
// address of the family; catch_interrupts only logs, and no interrupt is
// requested until a test asks for one. take_lock and give_back_lock only
// log, with the lock that was given. address_text and error_text (the C
// library's text for the system number) are real. They, receive_timed_out
// (true for times_out()'s error) and interrupt_requested (which loops read
// often) are not logged. read_buffer_size grants the size last set on the
// socket for that buffer by default; returns(n) reports and grants n.
// bind_address logs the endpoint; read_option (not logged) gives the value
// last set on the socket for the option (0 for none) unless scripted;
// set_congestion succeeds, read_congestion (not logged) gives "cubic";
// option_missing is null (every option there) and error_name the errno's
// name for a few.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

enum class Call {
  open_socket,
  bind_port,
  set_option,
  connect_to,
  connect_within,
  listen_for,
  accept_one,
  close_socket,
  wait_readable,
  wait_readable_for,
  shut_sending,
  shut_receiving,
  unacknowledged_bytes,
  send_bytes,
  receive_bytes,
  send_datagram,
  receive_datagram,
  receive_datagram_train,
  peek_datagram,
  set_pacing_rate,
  path_mtu,
  read_buffer_size,
  set_receive_timeout,
  set_send_timeout,
  catch_interrupts,
  pause_microseconds,
  monotonic_microseconds,
  monotonic_nanoseconds,
  // Not logged, but scripted; 1 ns when not.
  monotonic_resolution_nanoseconds,
  process_cpu_times,
  read_path_figures,
  random_bytes,
  take_lock,
  give_back_lock,
  bind_address,
  read_option,  // not logged, but scripted
  set_congestion,
  look_up_host,  // the last: the double sizes its queues by it
};

struct Result {
  // A socket, byte count, index or clock reading; the user time of
  // process_cpu_times.
  std::int64_t value = 0;
  std::int64_t system_microseconds = 0;  // process_cpu_times
  bool failed = false;
  net::NetError error;  // when failed
  std::string data;     // receives: the bytes placed in the buffer
  // accept_one: the peer; receive_datagram: the sender; look_up_host: the
  // address found. The default ones when not set.
  bool has_endpoint = false;
  net::Endpoint endpoint;
  // receive_datagram_train: the size of the train's datagrams; 0 for the
  // byte count (no train).
  std::int32_t segment_size = 0;
  // read_path_figures: the figures it gives.
  net::PathFigures path_figures;
  // The call takes the interrupt with it: interrupt_requested() is true
  // once it has returned, as when a signal comes during the call.
  bool interrupts = false;
};

Result returns(std::int64_t value);
// The call fails with this error; process_cpu_times with any reports the
// times unknown.
Result fails(int code, int system);
// A receive places bytes in the buffer (never more than its length) and
// returns their count; a datagram longer than the length fails with
// code_message_too_long.
Result delivers(const std::string& bytes);
Result delivers(const std::string& bytes, const net::Endpoint& sender);
// accept_one gives socket s and peer; look_up_host finds address.
Result finds(net::Socket s, const net::Endpoint& address);
Result cpu_times(std::int64_t user_microseconds,
                 std::int64_t system_microseconds);
// receive_datagram_train places bytes and reports them a train of
// datagrams of segment_size bytes, the last perhaps shorter.
Result delivers_train(const std::string& bytes, std::int32_t segment_size);
Result delivers_train(const std::string& bytes, std::int32_t segment_size,
                      const net::Endpoint& sender);
// read_path_figures gives these figures (any may be path_figure_absent).
Result path_figures(const net::PathFigures& figures);
// A receive whose timeout ran out (as the POSIX layer reports it: 10035,
// EAGAIN); receive_timed_out is true for it.
Result times_out();
// The call fails with code_interrupted (EINTR) and an interrupt is
// requested, as when Ctrl-C comes during a blocking call.
Result interrupted();
// result, and the interrupt requested when the call returns (a send that
// moved some bytes before the signal, a wait that was ready anyway).
Result interrupting(Result result);
// interrupt_requested() is true from now until reset().
void request_interrupt();

void queue(Call call, const Result& result);

net::Endpoint ipv4(const char* dotted, std::uint16_t port);
net::Endpoint ipv6(const char* text, std::uint16_t port);
// 127.0.0.1 port 5001: the peer or sender when none is scripted.
net::Endpoint default_peer();

struct CallRecord {
  Call call;
  net::Socket socket = net::no_socket;  // the socket the call was given
  // open_socket, bind_port, look_up_host: the family asked for.
  int family = 0;
  bool datagram = false;                    // open_socket
  net::Option option = net::Option::debug;  // set_option, read_buffer_size
  const net::Lock* lock = nullptr;          // take_lock, give_back_lock
  // set_option: its value; bind_port: the port; listen_for: the backlog;
  // wait_readable, wait_readable_for: the count;
  // pause_microseconds: the pause; set_receive_timeout: the timeout;
  // set_pacing_rate: the rate in bytes per second; set_send_timeout: the
  // timeout; take_lock, give_back_lock: the size of standard output's file
  // at the call, -1 when it is no file, so a test can tell which bytes
  // were written holding the lock.
  std::int64_t value = 0;
  // wait_readable_for, connect_within
  std::int64_t timeout_microseconds = 0;
  // wait_readable, wait_readable_for: every socket given.
  std::vector<net::Socket> sockets;
  std::int32_t length = 0;       // sends and receives
  const char* buffer = nullptr;  // sends and receives
  std::string bytes;             // sends: the bytes handed over
  // connect_to, connect_within, send_datagram, path_mtu: the address
  net::Endpoint endpoint;
  std::string name;              // look_up_host
};

const std::vector<CallRecord>& calls();
std::vector<CallRecord> calls_of(Call call);

// Empties every queue and the log; the clock reads 0 again and no
// interrupt is requested.
void reset();

}  // namespace fake
