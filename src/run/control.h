// --control: the flow of a control test on both sides. The transmitter
// says the whole test in a request on a connection of its own; the
// receiver answers with an accept and a token, takes the test's data
// connections (TCP, each led by the token) or each stream's hello (UDP,
// "wrxt", the token and the stream's place), says ready, runs the data
// phase exactly as a plain test does, and sends each stream's figures
// back on the control connection, then done.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "measure/outcome.h"
#include "measure/record.h"
#include "platform/platform.h"
#include "run/workers.h"
#include "settings/plan.h"
#include "setup/control_record.h"
#include "setup/endpoints.h"
#include "setup/resources.h"
#include "setup/socket.h"

// One stream of one direction of a control test, on either side.
struct ControlLeg {
  int direction = 0;  // 0: the transmitter sends it; 1: the receiver does
  int stream = 0;     // 0 for a test without --parallel, else from 1
  TestPlan plan;      // record.plan points at it
  TestRecord record;
  TestResources resources;
  RunSockets sockets;
  RunEndpoints endpoints;  // the transmitter's: where the stream goes
  TestOutcome outcome;
  Worker worker;      // its thread; the TCP connection, which the leg closes
  bool came = false;  // the server's: its connection or hello came
  std::uint64_t came_order = 0;  // the server's TCP accept order
  bool own_sockets = true;       // false: the server's UDP sockets of its port
  bool figures_came = false;     // the transmitter's: the other side's
};

// The streams a request asks for in all: --parallel's (or one) each way
// it goes.
int control_leg_count(const ControlRequest& request);
// Names each leg of legs (control_leg_count of them) in the order both
// sides keep: the transmitter's streams first, then the receiver's; a
// leg's UDP port is its place past -p.
void name_control_legs(const ControlRequest& request,
                       std::vector<ControlLeg>& legs);

// One control message, read in as many reads as it comes in.
struct ControlReader {
  unsigned char message[control_message_most];
  std::int32_t have = 0;
  ControlHeader header;
};
// What take_control_message found.
constexpr int control_message_whole = 1;
constexpr int control_message_partial = 0;
constexpr int control_message_broken = -1;  // closed, failed or unsound
// Reads what waits on s (within wait_us, 0 for no wait) of the message of
// the side named (from_transmitter: "wrxq"): control_message_whole once
// it is whole in reader (the next call starts a new one).
int take_control_message(net::Socket s, bool from_transmitter,
                         std::int64_t wait_us, ControlReader* reader);
// One message sent whole; false when the connection failed.
bool send_control_message(net::Socket s, bool from_transmitter,
                          ControlKind kind, const unsigned char* body,
                          std::int32_t body_length);

// --control on the transmitter: the whole test, with the other side's
// figures, and its exit status.
int run_controlling();

// A control test on a serving receiver, from its accept to its end.
struct ControlTest {
  int number = 0;
  net::Socket control = net::no_socket;
  net::Endpoint peer;  // the control peer: every stream comes from it
  ControlRequest request;
  unsigned char token[control_token_length];
  std::int64_t accepted_us = 0;
  std::vector<ControlLeg> legs;  // made once, at its size
  // TCP: the data connections taken so far, each with its accept order,
  // which is the order the transmitter made them in.
  std::vector<std::pair<std::uint64_t, net::Socket>> arrived;
  std::uint64_t tokenless = 0;         // TCP: connections dropped without it
  RunSockets* port_sockets = nullptr;  // the UDP sockets of the port
  std::atomic<int> peer_said{ peer_said_nothing };
  Worker worker;         // the test's thread; its socket is the control one
  bool started = false;  // its thread runs
  int status = 0;
  bool interrupted = false;
  std::atomic<int>* running = nullptr;       // the serving thread's count
  std::atomic<bool>* port_in_use = nullptr;  // UDP: the port's sockets
};

// What a serving receiver makes of a whole request from peer: none, and
// the test's legs named and planned; or the reason to refuse it with and
// its detail. running: the tests that run; udp_busy: a UDP test holds the
// port's datagrams.
ControlReason judge_request(const unsigned char* message, std::int32_t length,
                            const net::Endpoint& peer, int running,
                            bool udp_busy, ControlTest* test,
                            char detail[control_detail_most + 1]);
// A refusal to peer on s, said in one line too; s is left open.
void refuse_request(net::Socket s, const net::Endpoint& peer,
                    ControlReason reason, const char* detail);

// The control test's thread: the UDP hellos, ready, the data phase, the
// figures and done, then its report (number as under --serve).
void run_control_test(void* control_test);
