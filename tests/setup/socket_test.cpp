// establish_socket against the scripted platform: every call it makes, every
// note and label, and each failure the real sockets won't give on demand.
#include "setup/socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/platform_fake.h"
#include "run/settings.h"
#include "setup/endpoints.h"

namespace {

using fake::Call;

void no_script() {}

class SocketTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    settings = RunSettings();
    local_endpoint = fake::address("0.0.0.0", 5001);
    remote_endpoint = fake::address("127.0.0.1", 5001);
    data_socket = INVALID_SOCKET;
  }
};

bool same_address(const net::sockaddr_in& a, const net::sockaddr_in& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<Call> call_kinds() {
  std::vector<Call> kinds;
  for (const fake::CallRecord& record : fake::calls()) {
    kinds.push_back(record.call);
  }
  return kinds;
}

struct OptionSet {
  int level;
  int option;
  int value;
};

struct SetupCase {
  const char* why;
  void (*change)(RunSettings& s);
  void (*script)();
  std::vector<Call> calls;
  std::vector<OptionSet> options;  // every setsockopt, in order
  const char* out;
  const char* err;
};

const net::sockaddr_in accepted_peer = fake::address("10.9.9.9", 1);
const net::sockaddr_in named_peer = fake::address("127.0.0.2", 40000);

void answer_with_peers() {
  fake::queue(Call::accept, fake::connects_with(4, accepted_peer));
  fake::queue(Call::getpeername, fake::connects_with(0, named_peer));
}

const SetupCase setup_cases[] = {
  { "tcp transmitter",
    [](RunSettings& s) { s.role = transmit; },
    no_script,
    { Call::socket, Call::bind, Call::connect },
    {},
    "wrex-t: socket\nwrex-t: connect\n",
    "" },
  { "tcp transmitter with every option",
    [](RunSettings& s) {
      s.role = transmit;
      s.sockbufsize = 65536;
      s.debug_option = 1;
      s.nodelay = 1;
    },
    no_script,
    { Call::socket, Call::bind, Call::setsockopt, Call::setsockopt,
      Call::getprotobyname, Call::setsockopt, Call::connect },
    { { SOL_SOCKET, SO_SNDBUF, 65536 },
      { SOL_SOCKET, SO_DEBUG, 1 },
      { 6, TCP_NODELAY, 1 } },
    "wrex-t: socket\nwrex-t: sndbuf\nwrex-t: nodelay\nwrex-t: connect\n",
    "" },
  { "the buffer size goes down unchanged, negative too",
    [](RunSettings& s) {
      s.role = transmit;
      s.sockbufsize = -1;
    },
    no_script,
    { Call::socket, Call::bind, Call::setsockopt, Call::connect },
    { { SOL_SOCKET, SO_SNDBUF, -1 } },
    "wrex-t: socket\nwrex-t: sndbuf\nwrex-t: connect\n",
    "" },
  { "no tcp protocol entry: no option, but the note",
    [](RunSettings& s) {
      s.role = transmit;
      s.nodelay = 1;
    },
    [] { fake::script_protocol(false, 0); },
    { Call::socket, Call::bind, Call::getprotobyname, Call::connect },
    {},
    "wrex-t: socket\nwrex-t: nodelay\nwrex-t: connect\n",
    "" },
  { "tcp receiver names the peer getpeername reports",
    [](RunSettings&) {},
    answer_with_peers,
    { Call::socket, Call::bind, Call::listen, Call::accept, Call::getpeername },
    {},
    "wrex-r: socket\n",
    "wrex-r: accept from 127.0.0.2\n" },
  { "tcp receiver: buffer size and debug go on the listening socket",
    [](RunSettings& s) {
      s.sockbufsize = 1000;
      s.debug_option = 1;
    },
    answer_with_peers,
    { Call::socket, Call::bind, Call::setsockopt, Call::listen,
      Call::setsockopt, Call::accept, Call::getpeername },
    { { SOL_SOCKET, SO_RCVBUF, 1000 }, { SOL_SOCKET, SO_DEBUG, 1 } },
    "wrex-r: socket\nwrex-r: rcvbuf\n",
    "wrex-r: accept from 127.0.0.2\n" },
  { "no delay on the receiver does nothing",
    [](RunSettings& s) { s.nodelay = 1; },
    answer_with_peers,
    { Call::socket, Call::bind, Call::listen, Call::accept, Call::getpeername },
    {},
    "wrex-r: socket\n",
    "wrex-r: accept from 127.0.0.2\n" },
  { "a failed listen is not tested; accept decides",
    [](RunSettings&) {},
    [] {
      fake::queue(Call::listen, fake::fails(WSAEINVAL, EINVAL));
      answer_with_peers();
    },
    { Call::socket, Call::bind, Call::listen, Call::accept, Call::getpeername },
    {},
    "wrex-r: socket\n",
    "wrex-r: accept from 127.0.0.2\n" },
  { "udp transmitter: only the buffer size",
    [](RunSettings& s) {
      s.role = transmit;
      s.use_udp = 1;
      s.sockbufsize = 5;
      s.debug_option = 1;
      s.nodelay = 1;
    },
    no_script,
    { Call::socket, Call::bind, Call::setsockopt },
    { { SOL_SOCKET, SO_SNDBUF, 5 } },
    "wrex-t: socket\nwrex-t: sndbuf\n",
    "" },
  { "udp receiver: bound, nothing waited for",
    [](RunSettings& s) {
      s.use_udp = 1;
      s.debug_option = 1;
    },
    no_script,
    { Call::socket, Call::bind },
    {},
    "wrex-r: socket\n",
    "" },
  { "udp receiver with a buffer size",
    [](RunSettings& s) {
      s.use_udp = 1;
      s.sockbufsize = 70000;
    },
    no_script,
    { Call::socket, Call::bind, Call::setsockopt },
    { { SOL_SOCKET, SO_RCVBUF, 70000 } },
    "wrex-r: socket\nwrex-r: rcvbuf\n",
    "" },
};

TEST_F(SocketTest, CallsNotesAndPeerLine) {
  for (const SetupCase& c : setup_cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    c.change(settings);
    c.script();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    establish_socket();
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.calls, call_kinds());
    std::vector<fake::CallRecord> sets = fake::calls_of(Call::setsockopt);
    ASSERT_EQ(c.options.size(), sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
      SCOPED_TRACE("setsockopt " + std::to_string(i + 1));
      EXPECT_EQ(3u, sets[i].socket);
      EXPECT_EQ(c.options[i].level, sets[i].level);
      EXPECT_EQ(c.options[i].option, sets[i].option);
      EXPECT_EQ(4, sets[i].length);
      EXPECT_EQ(c.options[i].value, sets[i].option_value);
    }
  }
}

TEST_F(SocketTest, TransmitterBindsLocalAndConnectsToRemote) {
  settings.role = transmit;
  testing::internal::CaptureStdout();
  establish_socket();
  testing::internal::GetCapturedStdout();

  std::vector<fake::CallRecord> created = fake::calls_of(Call::socket);
  ASSERT_EQ(1u, created.size());
  EXPECT_EQ(AF_INET, created[0].family);
  EXPECT_EQ(SOCK_STREAM, created[0].type);
  EXPECT_EQ(0, created[0].protocol);
  std::vector<fake::CallRecord> bound = fake::calls_of(Call::bind);
  ASSERT_EQ(1u, bound.size());
  EXPECT_EQ(3u, bound[0].socket);
  EXPECT_EQ(16, bound[0].length);
  EXPECT_TRUE(same_address(local_endpoint, bound[0].address));
  std::vector<fake::CallRecord> connected = fake::calls_of(Call::connect);
  ASSERT_EQ(1u, connected.size());
  EXPECT_EQ(3u, connected[0].socket);
  EXPECT_EQ(16, connected[0].length);
  EXPECT_TRUE(same_address(remote_endpoint, connected[0].address));
  EXPECT_EQ(3u, data_socket);
}

TEST_F(SocketTest, ReceiverTakesTheAcceptedConnection) {
  answer_with_peers();
  settings.use_udp = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  establish_socket();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();

  std::vector<fake::CallRecord> listened = fake::calls_of(Call::listen);
  ASSERT_EQ(1u, listened.size());
  EXPECT_EQ(3u, listened[0].socket);
  EXPECT_EQ(0, listened[0].number);  // backlog
  std::vector<fake::CallRecord> accepted = fake::calls_of(Call::accept);
  ASSERT_EQ(1u, accepted.size());
  EXPECT_EQ(3u, accepted[0].socket);
  EXPECT_EQ(16, accepted[0].address_length);
  std::vector<fake::CallRecord> named = fake::calls_of(Call::getpeername);
  ASSERT_EQ(1u, named.size());
  EXPECT_EQ(4u, named[0].socket);
  EXPECT_EQ(16, named[0].address_length);
  EXPECT_EQ(4u, data_socket);
}

TEST_F(SocketTest, UdpSocketIsADatagramSocket) {
  settings.use_udp = 1;
  testing::internal::CaptureStdout();
  establish_socket();
  testing::internal::GetCapturedStdout();
  std::vector<fake::CallRecord> created = fake::calls_of(Call::socket);
  ASSERT_EQ(1u, created.size());
  EXPECT_EQ(SOCK_DGRAM, created[0].type);
  EXPECT_EQ(3u, data_socket);
}

// Death tests see only stderr. This appends what the dying child wrote on
// stdout, after a separator, so one comparison covers both streams.
int stdout_copy_fd = -1;

void append_stdout_copy() {
  std::fflush(stdout);
  std::fputs("--- stdout\n", stderr);
  std::fflush(stderr);
  lseek(stdout_copy_fd, 0, SEEK_SET);
  char chunk[512];
  ssize_t n;
  while ((n = read(stdout_copy_fd, chunk, sizeof chunk)) > 0) {
    if (write(STDERR_FILENO, chunk, static_cast<std::size_t>(n)) != n) {
      return;
    }
  }
}

void copy_stdout_until_exit() {
  std::fflush(stdout);
  std::FILE* copy = std::tmpfile();
  stdout_copy_fd = fileno(copy);
  dup2(stdout_copy_fd, STDOUT_FILENO);
  std::atexit(append_stdout_copy);
}

struct FailureCase {
  const char* why;
  void (*change)(RunSettings& s);
  void (*script)();
  const char* err;  // the report
  const char* out;  // what stdout held when the run ended
};

const FailureCase failure_cases[] = {
  { "socket refused", [](RunSettings& s) { s.role = transmit; },
    [] { fake::queue(Call::socket, fake::fails(WSAEMFILE, EMFILE)); },
    "wrex-t: socket: Too many open files\nerrno=24\n", "" },
  { "port in use: the bind path, with the Windows Sockets code",
    [](RunSettings&) {},
    [] { fake::queue(Call::bind, fake::fails(WSAEADDRINUSE, EADDRINUSE)); },
    "bind: 10048 is the error\nbind: Address already in use\n",
    "wrex-r: socket\n" },
  { "bind refused on the transmitter too, untagged",
    [](RunSettings& s) { s.role = transmit; },
    [] { fake::queue(Call::bind, fake::fails(WSAEACCES, EACCES)); },
    "bind: 10013 is the error\nbind: Permission denied\n", "wrex-t: socket\n" },
  { "send buffer size refused",
    [](RunSettings& s) {
      s.role = transmit;
      s.sockbufsize = -1;
    },
    [] { fake::queue(Call::setsockopt, fake::fails(WSAENOBUFS, ENOBUFS)); },
    "wrex-t: setsockopt: sndbuf: No buffer space available\nerrno=105\n",
    "wrex-t: socket\n" },
  { "receive buffer size refused", [](RunSettings& s) { s.sockbufsize = 1; },
    [] { fake::queue(Call::setsockopt, fake::fails(WSAEINVAL, EINVAL)); },
    "wrex-r: setsockopt: rcvbuf: Invalid argument\nerrno=22\n",
    "wrex-r: socket\n" },
  { "debug option refused on the transmitter",
    [](RunSettings& s) {
      s.role = transmit;
      s.sockbufsize = 8;
      s.debug_option = 1;
      s.nodelay = 1;
    },
    [] {
      fake::queue(Call::setsockopt, fake::returns(0));
      fake::queue(Call::setsockopt, fake::fails(WSAENOPROTOOPT, ENOPROTOOPT));
    },
    "wrex-t: setsockopt: Protocol not available\nerrno=92\n",
    "wrex-t: socket\nwrex-t: sndbuf\n" },
  { "debug option refused on the listening socket",
    [](RunSettings& s) { s.debug_option = 1; },
    [] { fake::queue(Call::setsockopt, fake::fails(WSAEACCES, EACCES)); },
    "wrex-r: setsockopt: Permission denied\nerrno=13\n", "wrex-r: socket\n" },
  { "no delay refused: no note",
    [](RunSettings& s) {
      s.role = transmit;
      s.nodelay = 1;
    },
    [] { fake::queue(Call::setsockopt, fake::fails(WSAEINVAL, EINVAL)); },
    "wrex-t: setsockopt: nodelay: Invalid argument\nerrno=22\n",
    "wrex-t: socket\n" },
  { "connection refused",
    [](RunSettings& s) {
      s.role = transmit;
      s.nodelay = 1;
    },
    [] {
      fake::queue(Call::connect, fake::fails(WSAECONNREFUSED, ECONNREFUSED));
    },
    "wrex-t: connect: Connection refused\nerrno=111\n",
    "wrex-t: socket\nwrex-t: nodelay\n" },
  { "accept fails", [](RunSettings&) {},
    [] { fake::queue(Call::accept, fake::fails(WSAEINVAL, EINVAL)); },
    "wrex-r: accept: Invalid argument\nerrno=22\n", "wrex-r: socket\n" },
  { "getpeername fails: no peer line", [](RunSettings&) {},
    [] { fake::queue(Call::getpeername, fake::fails(WSAENOTCONN, ENOTCONN)); },
    "wrex-r: getpeername: Transport endpoint is not connected\n"
    "errno=107\n",
    "wrex-r: socket\n" },
};

TEST_F(SocketTest, EachFailureEndsTheRunWithItsLabel) {
  for (const FailureCase& c : failure_cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    c.change(settings);
    c.script();
    EXPECT_EXIT(
        {
          copy_stdout_until_exit();
          establish_socket();
        },
        testing::ExitedWithCode(1),
        testing::Eq(std::string(c.err) + "--- stdout\n" + c.out));
  }
}

}  // namespace
