#pragma once

#include <atomic>
#include <cstdint>

#include "measure/outcome.h"
#include "measure/record.h"
#include "platform/platform.h"
#include "setup/endpoints.h"

// The sockets set-up hands the transfer.
struct RunSockets {
  net::Socket data = net::no_socket;  // connected, accepted or bound
  // The UDP receiver's IPv6 socket beside data, on the same port; no_socket
  // where the system gave none, and always on TCP (the listeners are
  // closed once a connection is accepted).
  net::Socket ipv6_datagram = net::no_socket;
  // A serving UDP receiver keeps its sockets from test to test: the sender
  // of the test before, whose late datagrams and extra end markers must
  // not found the next flow.
  bool previous_known = false;
  net::Endpoint previous_sender;
  // The start marker the test before read from the sender that came after
  // its own went silent: it founds this test's flow, on start_socket.
  bool start_known = false;
  net::Endpoint start_sender;
  net::Socket start_socket = net::no_socket;
  // With --reverse, where the listening UDP sender sends: the sender of
  // the hello.
  net::Endpoint receiver;
  // Under --parallel, the listener the other streams' connections come to.
  net::Socket listener = net::no_socket;
  // --control: what the control connection said of the data phase, which
  // the phase reads between buffers (peer_said_sent, peer_said_stop); null
  // outside a control test. Its UDP receiver wakes often enough to see it.
  const std::atomic<int>* peer_said = nullptr;
  // --control, a UDP receiver: the one sender whose start marker founds
  // the flow, the stream's hello's; anyone else's datagrams are dropped.
  bool expected_known = false;
  net::Endpoint expected_sender;
  // A --control server's plain transmitter: the bytes its first reads
  // took (they told it from a request), already counted in the record,
  // whose interval opened at the accept.
  std::int32_t head_length = 0;
  const char* head = nullptr;
  bool timer_started = false;
};

// What a control connection said to a test's data phase.
constexpr int peer_said_nothing = 0;
constexpr int peer_said_sent = 1;  // UDP: the sender's end; end the flow
constexpr int peer_said_stop = 2;  // an interrupt there, or the peer left

// Creates, binds and configures the run's socket into sockets and, for
// TCP, connects or accepts one connection, noting the transmitter accepted
// in record as the peer. The progress notes come as each step is done, so
// a failure returned comes after the notes of the steps before it. With
// --reverse the hello (setup/hello.h) ends the set-up on both sides.
Failure establish_socket(const RunEndpoints& endpoints, TestRecord* record,
                         RunSockets* sockets);

// A connection just accepted from peer that --allow does not take: closed
// at once with a reset, nothing read from it, and its line said; true
// then. False, the connection untouched, for a peer it takes. Every
// accept of a listening side asks it first.
bool turned_away(net::Socket connection, const net::Endpoint& peer);

// What the system made of --congestion, --mss and the mark on the data
// socket s of family, read into record for the document; what it cannot
// say stays unknown. A server's own accept calls it too.
void read_socket_knobs(net::Socket s, int family, TestRecord* record);

// Closes what establish_socket (or accept_stream) opened in sockets, for a
// server whose next test opens them again.
void close_run_sockets(const RunSockets& sockets);

// A serving TCP receiver's listening sockets, open from its start to its
// end: IPv4 at the port, and IPv6 beside it where the system has one
// (no_socket otherwise). With --bind, --ipv4 or --ipv6 there is one
// listener, in ipv4 whatever its family, and ipv6 is no_socket.
struct RunListeners {
  net::Socket ipv4 = net::no_socket;
  net::Socket ipv6 = net::no_socket;
};

// Opens, binds and configures the listeners with the same notes as a
// one-shot receiver's socket, each listening with backlog.
Failure open_listeners(const TestPlan& plan, int backlog,
                       RunListeners* listeners);
void close_listeners(const RunListeners& listeners);
// Under --parallel, the listening side's next stream: a connection from the
// address of first_peer (any other is closed, or reset when outside
// --allow, and waited past) within wait_us, made ready as the first one
// was, its peer noted in record. When none came in time, *connection is
// no_socket and no failure is returned.
Failure accept_stream(net::Socket listener, const net::Endpoint& first_peer,
                      std::int64_t wait_us, TestRecord* record,
                      net::Socket* connection);
