// establish_socket against the scripted platform: every call it makes, every
// note and label, and each failure the real sockets won't give on demand.
#include "setup/socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/platform_fake.h"
#include "report/messages.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/endpoints.h"

namespace {

using fake::Call;
using net::Option;

// For rows that need no scripted answer: the double's own answers let the set-up succeed, and its
// first socket is 3.
void no_script() {}

// Runs establish_socket with the double's call log, the captured output and the record as the
// three things to check. The settings are a global and the script lives in the double, so both
// carry over from row to row unless SetUp is run again.
class SocketTest : public testing::Test {
 protected:
  // Called by the framework once per test and again by hand at the top of each table row.
  // Settings, scripts and record fields must be set after it, since it wipes them.
  void SetUp() override {
    record_ = TestRecord();
    fake::reset();
    settings = RunSettings();
    remote_endpoint = fake::ipv4("127.0.0.1", 5001);
  }

  // The record, with the plan of the settings as the test has set them.
  TestRecord* planned() {
    // The plan is worked out from the settings and the stream as they are now, so change both
    // before this call; a later change does not reach plan_. The record keeps a pointer to the
    // fixture's own plan_, which outlives the call to establish_socket.
    plan_ = plan_test(settings, record_.stream);
    record_.plan = &plan_;
    return &record_;
  }
  TestPlan plan_;
  TestRecord record_;
  net::Endpoint remote_endpoint;  // the endpoints prepared, or handed
};

// The set-up's calls; the output lock's, taken for each line, are left out.
std::vector<Call> call_kinds() {
  std::vector<Call> kinds;
  for (const fake::CallRecord& record : fake::calls()) {
    // How often the lock is taken depends on how many lines are printed, which the tables check as
    // text instead.
    if (record.call != Call::take_lock && record.call != Call::give_back_lock) {
      kinds.push_back(record.call);
    }
  }
  return kinds;
}

// One expected set_option call. Rows are matched to the log by position, so a right value on the
// wrong socket or in the wrong order fails.
struct OptionSet {
  net::Socket socket;
  Option option;
  int value;
};

// One successful set-up. change runs before script, and both run after SetUp. calls is the whole
// sequence without the lock's calls, while out and err are the complete text of each stream, so an
// extra note fails the row as surely as a lost one.
struct SetupCase {
  const char* why;
  void (*change)(RunSettings& s);
  void (*script)();
  std::vector<Call> calls;
  std::vector<OptionSet> options;  // every set_option, in order
  const char* out;
  const char* err;
};

// The receiver's IPv4 socket is 3, its IPv6 one 5; the connection accepted
// is 4, from 127.0.0.2.
void two_listeners() {
  // Answers are queued for each kind of call apart, so the first open gets 3 and the second 5
  // whatever is called between them. Three different numbers let the tests tell from the log which
  // socket was closed, accepted on or kept.
  fake::queue(Call::open_socket, fake::returns(3));
  fake::queue(Call::open_socket, fake::returns(5));
  fake::queue(Call::accept_one, fake::finds(4, fake::ipv4("127.0.0.2", 40000)));
}

// IPv4 is opened, bound and listening before IPv6 is begun. The wait then picks the listener to
// accept on; the first close is of the other one, the last of the listener just used, which leaves
// the accepted connection alone open.
const std::vector<Call> tcp_receiver_calls = {
  Call::open_socket,   Call::bind_port,  Call::listen_for,
  Call::open_socket,   Call::bind_port,  Call::listen_for,
  Call::wait_readable, Call::close_socket, Call::accept_one,
  Call::close_socket,
};

const SetupCase setup_cases[] = {
  { "tcp transmitter",
    [](RunSettings& s) { set_side(&s, transmit); },
    no_script,
    { Call::open_socket, Call::bind_port, Call::connect_to },
    {},
    "wrex-t: socket\nwrex-t: connect\n",
    "" },
  { "tcp transmitter with every option",
    [](RunSettings& s) {
      // Pins the order after the bind: buffer size, its read-back, debug, no delay, then connect.
      // Debug is the one option here that prints no note.
      set_side(&s, transmit);
      s.sockbufsize = 65536;
      s.socket_debug = 1;
      s.nodelay = 1;
    },
    no_script,
    { Call::open_socket, Call::bind_port, Call::set_option,
      Call::read_buffer_size, Call::set_option, Call::set_option,
      Call::connect_to },
    { { 3, Option::send_buffer, 65536 },
      { 3, Option::debug, 1 },
      { 3, Option::no_delay, 1 } },
    "wrex-t: socket\nwrex-t: sndbuf\nwrex-t: nodelay\nwrex-t: connect\n",
    "" },
  { "--connect-timeout bounds the connect, and is the only change",
    [](RunSettings& s) {
      // A time limit swaps connect_to for connect_within at the same place in the sequence. No
      // delay is set as well, to show that the steps before the connect stay as they were.
      set_side(&s, transmit);
      s.nodelay = 1;
      s.connect_timeout_seconds = 2.5;
    },
    no_script,
    { Call::open_socket, Call::bind_port, Call::set_option,
      Call::connect_within },
    { { 3, Option::no_delay, 1 } },
    "wrex-t: socket\nwrex-t: nodelay\nwrex-t: connect\n",
    "" },
  { "the buffer size goes down unchanged, negative too",
    [](RunSettings& s) {
      // Zero alone means that no size was asked for; -1 is handed on as it is and read back like
      // another size. What is read back is not below -1, so there is no cap note.
      set_side(&s, transmit);
      s.sockbufsize = -1;
    },
    no_script,
    { Call::open_socket, Call::bind_port, Call::set_option,
      Call::read_buffer_size, Call::connect_to },
    { { 3, Option::send_buffer, -1 } },
    "wrex-t: socket\nwrex-t: sndbuf\nwrex-t: connect\n",
    "" },
  { "tcp receiver names the peer accept reports",
    [](RunSettings&) {},
    two_listeners,
    tcp_receiver_calls,
    {},
    "wrex-r: socket\n",
    "wrex-r: accept from 127.0.0.2\n" },
  { "tcp receiver: buffer size and debug go on both listening sockets",
    [](RunSettings& s) {
      // The order differs from the transmitter's: the buffer size goes on before listen_for, debug
      // after it. Both sockets get both options, but the size is read back from socket 3 alone,
      // which is why read_buffer_size and the rcvbuf note appear once.
      s.sockbufsize = 1000;
      s.socket_debug = 1;
    },
    two_listeners,
    { Call::open_socket, Call::bind_port, Call::set_option,
      Call::read_buffer_size, Call::listen_for, Call::set_option,
      Call::open_socket, Call::bind_port, Call::set_option, Call::listen_for,
      Call::set_option, Call::wait_readable, Call::close_socket,
      Call::accept_one, Call::close_socket },
    { { 3, Option::receive_buffer, 1000 },
      { 3, Option::debug, 1 },
      { 5, Option::receive_buffer, 1000 },
      { 5, Option::debug, 1 } },
    "wrex-r: socket\nwrex-r: rcvbuf\n",
    "wrex-r: accept from 127.0.0.2\n" },
  { "no delay on the receiver does nothing",
    [](RunSettings& s) { s.nodelay = 1; },
    two_listeners,
    tcp_receiver_calls,
    {},
    "wrex-r: socket\n",
    "wrex-r: accept from 127.0.0.2\n" },
  { "a failed listen is not tested; accept decides",
    [](RunSettings&) {},
    [] {
      // The failure meets the first listen_for, the one on socket 3. The expected calls are those
      // of a clean run, so the set-up must go on to the second listener, the wait and the accept.
      fake::queue(Call::listen_for, fake::fails(10022, EINVAL));
      two_listeners();
    },
    tcp_receiver_calls,
    {},
    "wrex-r: socket\n",
    "wrex-r: accept from 127.0.0.2\n" },
  { "no IPv6 on the system: the receiver hears IPv4 alone, silently",
    [](RunSettings&) {},
    [] {
      fake::queue(Call::open_socket, fake::returns(3));
      fake::queue(Call::open_socket, fake::fails(10047, EAFNOSUPPORT));
    },
    { Call::open_socket, Call::bind_port, Call::listen_for, Call::open_socket,
      Call::accept_one, Call::close_socket },
    {},
    "wrex-r: socket\n",
    "wrex-r: accept from 127.0.0.1\n" },
  { "udp transmitter: only the buffer size",
    [](RunSettings& s) {
      // Debug and no delay are set only to show that UDP passes over them. There is no connect
      // either: the socket is bound, sized and left so.
      set_side(&s, transmit);
      s.use_udp = 1;
      s.sockbufsize = 5;
      s.socket_debug = 1;
      s.nodelay = 1;
    },
    no_script,
    { Call::open_socket, Call::bind_port, Call::set_option,
      Call::read_buffer_size },
    { { 3, Option::send_buffer, 5 } },
    "wrex-t: socket\nwrex-t: sndbuf\n",
    "" },
  { "udp receiver: bound, nothing waited for",
    [](RunSettings& s) {
      // Nothing is closed, as both sockets stay in use for datagrams. The accept answer that
      // two_listeners queues is not used.
      s.use_udp = 1;
      s.socket_debug = 1;
    },
    two_listeners,
    { Call::open_socket, Call::bind_port, Call::open_socket, Call::bind_port },
    {},
    "wrex-r: socket\n",
    "" },
  { "udp transmitter with --gso: the segment is buflen",
    [](RunSettings& s) {
      // 1472 is the longest payload that fits: with 20 bytes of IPv4 header and 8 of UDP header it
      // makes 1500, the path's MTU. The failure table has 1473, one byte over. The segment size is
      // set first and the path asked afterwards.
      set_side(&s, transmit);
      s.use_udp = 1;
      s.buflen = 1472;
      s.gso = true;
    },
    [] { fake::queue(Call::path_mtu, fake::returns(1500)); },
    { Call::open_socket, Call::bind_port, Call::set_option, Call::path_mtu },
    { { 3, Option::udp_segment, 1472 } },
    "wrex-t: socket\n",
    "" },
  { "udp receiver with --gro on both sockets, after the buffer size",
    [](RunSettings& s) {
      // On each socket the buffer size comes before the receive offload. Only socket 3 has its
      // size read back, between the two.
      s.use_udp = 1;
      s.sockbufsize = 70000;
      s.gro = true;
    },
    two_listeners,
    { Call::open_socket, Call::bind_port, Call::set_option,
      Call::read_buffer_size, Call::set_option, Call::open_socket,
      Call::bind_port, Call::set_option, Call::set_option },
    { { 3, Option::receive_buffer, 70000 },
      { 3, Option::udp_receive_offload, 1 },
      { 5, Option::receive_buffer, 70000 },
      { 5, Option::udp_receive_offload, 1 } },
    "wrex-r: socket\nwrex-r: rcvbuf\n",
    "" },
  { "udp receiver with a buffer size on both sockets",
    [](RunSettings& s) {
      s.use_udp = 1;
      s.sockbufsize = 70000;
    },
    two_listeners,
    { Call::open_socket, Call::bind_port, Call::set_option,
      Call::read_buffer_size, Call::open_socket, Call::bind_port,
      Call::set_option },
    { { 3, Option::receive_buffer, 70000 },
      { 5, Option::receive_buffer, 70000 } },
    "wrex-r: socket\nwrex-r: rcvbuf\n",
    "" },
};

TEST_F(SocketTest, CallsNotesAndPeerLine) {
  // Each row is a full run from a fresh state. An EXPECT that fails lets the later rows run; an
  // ASSERT that fails ends the whole test.
  for (const SetupCase& c : setup_cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    c.change(settings);
    c.script();
    // The framework allows one capture of a stream at a time, and only GetCapturedStdout or
    // GetCapturedStderr ends it. Nothing between here and those calls may return early, hence
    // EXPECT and not ASSERT on the result.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RunSockets sockets;
    EXPECT_FALSE(
        establish_socket({ remote_endpoint }, planned(), &sockets).failed());
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.err, err);
    // The peer line names the record's peer, and only a receiver has one.
    EXPECT_EQ(*c.err != '\0', record_.peer_known);
    // The table's text is written by hand; this builds the same line from the record, so the
    // printed peer and the recorded one cannot drift apart. A UDP receiver has no peer yet at this
    // point, and its rows expect an empty err.
    if (record_.peer_known) {
      char text[net::address_text_size];
      net::address_text(record_.peer, text);
      EXPECT_EQ("wrex-r: accept from " + std::string(text) + "\n", err);
    }
    EXPECT_EQ(c.calls, call_kinds());
    std::vector<fake::CallRecord> sets = fake::calls_of(Call::set_option);
    // Stops here on a difference in length, because the loop below indexes both lists by the same
    // i.
    ASSERT_EQ(c.options.size(), sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
      SCOPED_TRACE("set_option " + std::to_string(i + 1));
      EXPECT_EQ(c.options[i].socket, sets[i].socket);
      EXPECT_EQ(c.options[i].option, sets[i].option);
      EXPECT_EQ(c.options[i].value, sets[i].value);
    }
  }
}

// The size the system granted -b is read back into the record; one below
// the size asked is one note, and one that cannot be read is no failure.
TEST_F(SocketTest, GrantedBufferIsRecordedAndACapNoted) {
  // clang-format off
  const struct {
    const char* why;
    bool sends;
    std::int32_t asked;
    // What read_buffer_size is scripted to answer. When empty, the double reports the size that
    // was asked for, as in the 65536 row.
    std::vector<fake::Result> readings;
    bool want_known;
    // Compared only when want_known is true.
    int want_granted;
    const char* want_err;
  } cases[] = {
    { "capped on the transmitter", true, 1048576, { fake::returns(212992) },
      true, 212992, "wrex-t: sndbuf capped at 212992 bytes, 1048576 asked\n" },
    { "capped on the receiver", false, 4000000, { fake::returns(425984) },
      true, 425984, "wrex-r: rcvbuf capped at 425984 bytes, 4000000 asked\n" },
    { "granted as asked", false, 65536, {}, true, 65536, "" },
    { "granted more than asked", true, 1, { fake::returns(4608) },
      true, 4608, "" },
    { "not read back", true, 65536, { fake::fails(10022, EINVAL) },
      false, 0, "" },
    { "no -b, nothing read", true, 0, {}, false, 0, "" },
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    set_side(&settings, c.sends ? transmit : receive);
    // UDP sets and reads the buffer just as TCP does but neither connects nor accepts, so stderr
    // holds the cap note or nothing. A TCP receiver would add its accept line.
    settings.use_udp = true;
    settings.sockbufsize = c.asked;
    for (const fake::Result& r : c.readings) {
      fake::queue(Call::read_buffer_size, r);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RunSockets sockets;
    EXPECT_FALSE(
        establish_socket({ remote_endpoint }, planned(), &sockets).failed());
    EXPECT_EQ(c.want_err, testing::internal::GetCapturedStderr());
    // The text is not wanted, but the capture has to be ended before the next row starts another.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.want_known, record_.buffer_size_known);
    if (c.want_known) {
      EXPECT_EQ(c.want_granted, record_.buffer_size.granted);
    }
    const std::vector<fake::CallRecord> reads =
        fake::calls_of(Call::read_buffer_size);
    // One reading when a size was asked for, none for 0. The receiver opens two sockets and still
    // reads only the first, number 3.
    ASSERT_EQ(c.asked != 0 ? 1u : 0u, reads.size());
    if (!reads.empty()) {
      EXPECT_EQ(3, reads[0].socket);
      EXPECT_EQ(c.sends ? Option::send_buffer : Option::receive_buffer,
                reads[0].option);
    }
  }
}

// Seconds are a double and the platform takes whole microseconds: 2.5 becomes 2500000. The last
// row guards the width: 2147483647 seconds give 2147483647000000, far beyond 32 bits but below 2
// to the 53rd, so a double still holds it exactly.
TEST_F(SocketTest, ConnectTimeoutGoesDownInMicroseconds) {
  const struct {
    double seconds;
    std::int64_t microseconds;
  } cases[] = { { 2.5, 2500000 },
                { 0.3, 300000 },
                { 0.000001, 1 },
                { 2147483647, 2147483647000000 } };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    SetUp();
    set_side(&settings, transmit);
    settings.connect_timeout_seconds = c.seconds;
    testing::internal::CaptureStdout();
    RunSockets sockets;
    establish_socket({ remote_endpoint }, planned(), &sockets);
    testing::internal::GetCapturedStdout();
    std::vector<fake::CallRecord> connected =
        fake::calls_of(Call::connect_within);
    ASSERT_EQ(1u, connected.size());
    EXPECT_EQ(c.microseconds, connected[0].timeout_microseconds);
    EXPECT_TRUE(net::same_endpoint(remote_endpoint, connected[0].endpoint));
  }
}

// The transmitter has no fixed family: the socket is opened and bound in that of the endpoint it
// is to reach, once with IPv4 and once with IPv6.
TEST_F(SocketTest, TransmitterBindsAnyPortAndConnectsToTheReceiver) {
  const net::Endpoint receivers[] = { fake::ipv4("192.0.2.1", 5001),
                                      fake::ipv6("2001:db8::1", 40000) };
  for (const net::Endpoint& receiver : receivers) {
    SCOPED_TRACE(receiver.family);
    SetUp();
    set_side(&settings, transmit);
    remote_endpoint = receiver;
    testing::internal::CaptureStdout();
    RunSockets sockets;
    EXPECT_FALSE(
        establish_socket({ remote_endpoint }, planned(), &sockets).failed());
    testing::internal::GetCapturedStdout();

    std::vector<fake::CallRecord> created = fake::calls_of(Call::open_socket);
    ASSERT_EQ(1u, created.size());
    EXPECT_EQ(receiver.family, created[0].family);
    EXPECT_FALSE(created[0].datagram);
    std::vector<fake::CallRecord> bound = fake::calls_of(Call::bind_port);
    ASSERT_EQ(1u, bound.size());
    EXPECT_EQ(3, bound[0].socket);
    EXPECT_EQ(receiver.family, bound[0].family);
    // Port 0 leaves the choice of source port to the system.
    EXPECT_EQ(0, bound[0].value);
    std::vector<fake::CallRecord> connected = fake::calls_of(Call::connect_to);
    ASSERT_EQ(1u, connected.size());
    EXPECT_EQ(3, connected[0].socket);
    EXPECT_TRUE(net::same_endpoint(receiver, connected[0].endpoint));
    // The transmitter sends on the very socket it opened; a TCP receiver's data socket is the
    // accepted one instead.
    EXPECT_EQ(3, sockets.data);
  }
}

TEST_F(SocketTest, ReceiverListensAtItsPortAndTakesTheAcceptedConnection) {
  // The default port, another one, and 0, which must reach the bind unchanged and not be replaced
  // by the default.
  const std::uint16_t ports[] = { 5001, 40000, 0 };
  for (std::uint16_t port : ports) {
    SCOPED_TRACE(port);
    SetUp();
    settings.port = port;
    two_listeners();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RunSockets sockets;
    EXPECT_FALSE(
        establish_socket({ remote_endpoint }, planned(), &sockets).failed());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    std::vector<fake::CallRecord> bound = fake::calls_of(Call::bind_port);
    ASSERT_EQ(2u, bound.size());
    EXPECT_EQ(3, bound[0].socket);
    EXPECT_EQ(net::family_ipv4, bound[0].family);
    EXPECT_EQ(port, bound[0].value);
    // Both families listen at the same port, so a transmitter finds the receiver over either.
    EXPECT_EQ(5, bound[1].socket);
    EXPECT_EQ(net::family_ipv6, bound[1].family);
    EXPECT_EQ(port, bound[1].value);
    std::vector<fake::CallRecord> listened = fake::calls_of(Call::listen_for);
    ASSERT_EQ(2u, listened.size());
    EXPECT_EQ(3, listened[0].socket);
    EXPECT_EQ(0, listened[0].value);  // backlog
    EXPECT_EQ(0, listened[1].value);
    std::vector<fake::CallRecord> accepted = fake::calls_of(Call::accept_one);
    ASSERT_EQ(1u, accepted.size());
    // The wait is not scripted, and the double's answer leads to the first listener, so 3 is
    // accepted on and 5 is the one not taken.
    EXPECT_EQ(3, accepted[0].socket);
    EXPECT_EQ(4, sockets.data);
    // Both listeners are closed by now, and the second socket is kept for UDP alone.
    EXPECT_EQ(net::no_socket, sockets.ipv6_datagram);
    // The listener not taken closes before the accept, so the optional one
    // never holds the descriptor the connection needs.
    std::vector<fake::CallRecord> closed = fake::calls_of(Call::close_socket);
    ASSERT_EQ(2u, closed.size());
    EXPECT_EQ(5, closed[0].socket);
    EXPECT_EQ(3, closed[1].socket);
  }
}

TEST_F(SocketTest, UdpSocketIsADatagramSocket) {
  // The side is left at its default, the receiver, which is why two sockets are expected below.
  settings.use_udp = 1;
  testing::internal::CaptureStdout();
  RunSockets sockets;
  EXPECT_FALSE(
      establish_socket({ remote_endpoint }, planned(), &sockets).failed());
  testing::internal::GetCapturedStdout();
  std::vector<fake::CallRecord> created = fake::calls_of(Call::open_socket);
  ASSERT_EQ(2u, created.size());
  EXPECT_TRUE(created[0].datagram);
  EXPECT_EQ(net::family_ipv4, created[0].family);
  EXPECT_EQ(3, sockets.data);
  // Only UDP hands over a second socket. Its number is not scripted here, so the test asks no more
  // than that there is one.
  EXPECT_NE(net::no_socket, sockets.ipv6_datagram);
}

// One failing set-up, built and run like a SetupCase. Beware of the order: err comes before out
// here and after it there. Both are plain strings, so swapped values would still compile.
struct FailureCase {
  const char* why;
  void (*change)(RunSettings& s);
  void (*script)();
  const char* err;  // the report
  const char* out;  // what stdout held when the run ended
};

// The two numbers given to fake::fails show up in different places. Most reports use the second,
// as its text and as errno; a bind failure prints the first as well, on a line of its own and
// without the side's tag. The errno numbers and texts expected are those of Linux. In out, the
// last note tells how far the set-up came.
const FailureCase failure_cases[] = {
  { "socket refused", [](RunSettings& s) { set_side(&s, transmit); },
    [] { fake::queue(Call::open_socket, fake::fails(10024, EMFILE)); },
    "wrex-t: socket: Too many open files\nerrno=24\n", "" },
  { "port in use: the bind path, with the Windows Sockets code",
    [](RunSettings&) {},
    [] {
      fake::queue(Call::bind_port,
                  fake::fails(net::code_address_in_use, EADDRINUSE));
    },
    "bind: 10048 is the error\nbind: Address already in use\n",
    "wrex-r: socket\n" },
  { "bind refused on the transmitter too, untagged",
    [](RunSettings& s) { set_side(&s, transmit); },
    [] {
      fake::queue(Call::bind_port,
                  fake::fails(net::code_access_denied, EACCES));
    },
    "bind: 10013 is the error\nbind: Permission denied\n", "wrex-t: socket\n" },
  { "send buffer size refused",
    [](RunSettings& s) {
      // The sndbuf note is printed only once the size has been accepted, so stdout ends with the
      // socket note.
      set_side(&s, transmit);
      s.sockbufsize = -1;
    },
    [] {
      fake::queue(Call::set_option,
                  fake::fails(net::code_no_buffer_space, ENOBUFS));
    },
    "wrex-t: setsockopt: sndbuf: No buffer space available\nerrno=105\n",
    "wrex-t: socket\n" },
  { "receive buffer size refused", [](RunSettings& s) { s.sockbufsize = 1; },
    [] { fake::queue(Call::set_option, fake::fails(10022, EINVAL)); },
    "wrex-r: setsockopt: rcvbuf: Invalid argument\nerrno=22\n",
    "wrex-r: socket\n" },
  { "debug option refused on the transmitter",
    [](RunSettings& s) {
      // The script's first answer lets the buffer size through and its second refuses debug. No
      // delay is asked for too, but is not reached. Debug's label is setsockopt alone, with no
      // option named after it.
      set_side(&s, transmit);
      s.sockbufsize = 8;
      s.socket_debug = 1;
      s.nodelay = 1;
    },
    [] {
      fake::queue(Call::set_option, fake::returns(0));
      fake::queue(Call::set_option, fake::fails(10042, ENOPROTOOPT));
    },
    "wrex-t: setsockopt: Protocol not available\nerrno=92\n",
    "wrex-t: socket\nwrex-t: sndbuf\n" },
  { "debug option refused on the listening socket",
    [](RunSettings& s) { s.socket_debug = 1; },
    [] {
      fake::queue(Call::set_option,
                  fake::fails(net::code_access_denied, EACCES));
    },
    "wrex-r: setsockopt: Permission denied\nerrno=13\n", "wrex-r: socket\n" },
  { "--gso where the system has no UDP segmentation",
    [](RunSettings& s) {
      set_side(&s, transmit);
      s.use_udp = 1;
      s.gso = true;
    },
    [] {
      fake::queue(Call::set_option,
                  fake::fails(net::code_no_protocol_option, ENOPROTOOPT));
    },
    "wrex-t: setsockopt: gso: Protocol not available\nerrno=92\n",
    "wrex-t: socket\n" },
  { "--gso with datagrams longer than the path takes",
    [](RunSettings& s) {
      // One byte more than the row that succeeds: 1473 plus 28 bytes of headers is 1501, over the
      // 1500 scripted. No call fails here; the error comes from the comparison, so the label is
      // the option's name and not setsockopt.
      set_side(&s, transmit);
      s.use_udp = 1;
      s.buflen = 1473;
      s.gso = true;
    },
    [] { fake::queue(Call::path_mtu, fake::returns(1500)); },
    "wrex-t: --gso: Message too long\nerrno=90\n",
    "wrex-t: socket\n" },
  { "--gro where the system has no UDP receive offload",
    [](RunSettings& s) {
      s.use_udp = 1;
      s.gro = true;
    },
    [] {
      fake::queue(Call::set_option,
                  fake::fails(net::code_no_protocol_option, ENOPROTOOPT));
    },
    "wrex-r: setsockopt: gro: Protocol not available\nerrno=92\n",
    "wrex-r: socket\n" },
  { "no delay refused: no note",
    [](RunSettings& s) {
      set_side(&s, transmit);
      s.nodelay = 1;
    },
    [] { fake::queue(Call::set_option, fake::fails(10022, EINVAL)); },
    "wrex-t: setsockopt: nodelay: Invalid argument\nerrno=22\n",
    "wrex-t: socket\n" },
  { "connection refused",
    [](RunSettings& s) {
      // No delay goes through and leaves its note, which shows that the connect comes after it.
      set_side(&s, transmit);
      s.nodelay = 1;
    },
    [] { fake::queue(Call::connect_to, fake::fails(10061, ECONNREFUSED)); },
    "wrex-t: connect: Connection refused\nerrno=111\n",
    "wrex-t: socket\nwrex-t: nodelay\n" },
  { "a connect not made within --connect-timeout",
    [](RunSettings& s) {
      // A time limit that runs out carries the same connect label as a refusal; only the error's
      // text tells them apart.
      set_side(&s, transmit);
      s.connect_timeout_seconds = 1;
    },
    [] { fake::queue(Call::connect_within, fake::fails(10060, ETIMEDOUT)); },
    "wrex-t: connect: Connection timed out\nerrno=110\n",
    "wrex-t: socket\n" },
  { "accept fails", [](RunSettings&) {},
    [] { fake::queue(Call::accept_one, fake::fails(10022, EINVAL)); },
    "wrex-r: accept: Invalid argument\nerrno=22\n", "wrex-r: socket\n" },
};

// Each failure comes back as a value after the notes of the steps before
// it; printed, it gives today's lines.
TEST_F(SocketTest, EachFailureIsReturnedWithItsLabel) {
  for (const FailureCase& c : failure_cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    c.change(settings);
    c.script();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RunSockets sockets;
    const Failure failure =
        establish_socket({ remote_endpoint }, planned(), &sockets);
    EXPECT_TRUE(failure.failed());
    // establish_socket only returns the failure, and printing it is the caller's part. It is done
    // while stderr is still captured, so that err holds the report.
    if (failure.failed()) {
      print_failure(record_, failure);
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.err, err);
    // rfind from position 0 can match only at the start of the text, so this asks whether the
    // report begins with "bind:". Those rows must have the bind flag set, and the others must not.
    EXPECT_EQ(std::string(c.err).rfind("bind:", 0) == 0, failure.bind);
  }
}

// Where each side binds: the connecting side its --bind address and its
// --cport (stream k of --parallel k-1 past it), the listening side its
// --bind address or one family's every address, with no IPv6 socket
// beside it.
TEST_F(SocketTest, BindAndCportChooseTheLocalEndpoint) {
  const struct {
    const char* why;
    bool connects;
    const char* bind_host;
    int family;
    std::uint16_t cport;
    // 0 when the run has no parallel streams, otherwise counted from 1. Stream 3 with --cport 6000
    // binds 6000 + 3 - 1 = 6002; stream 0 binds 6000 itself.
    int stream;
    const char* address;  // bound with bind_address; null: bind_port
    std::uint16_t port;
    int sockets;  // opened: the one bound, and an IPv6 one beside it
  } cases[] = {
    { "cport alone", true, nullptr, 0, 6000, 0, "0.0.0.0", 6000, 1 },
    { "third stream", true, nullptr, 0, 6000, 3, "0.0.0.0", 6002, 1 },
    { "source address", true, "127.0.0.3", 0, 0, 0, "127.0.0.3", 0, 1 },
    { "listener at one address", false, "127.0.0.2", 0, 0, 0, "127.0.0.2", 5001,
      1 },
    { "IPv6 listener alone", false, nullptr, net::family_ipv6, 0, 0, nullptr,
      5001, 1 },
    { "IPv4 listener alone", false, nullptr, net::family_ipv4, 0, 0, nullptr,
      5001, 1 },
    { "both families", false, nullptr, 0, 0, 0, nullptr, 5001, 2 },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    set_side(&settings, c.connects ? transmit : receive);
    settings.bind_host = c.bind_host;
    settings.family = c.family;
    settings.cport = c.cport;
    // Has to come after SetUp, which clears the record, and before planned(), which works out the
    // plan for this stream.
    record_.stream = c.stream;
    RunEndpoints endpoints;
    endpoints.remote = remote_endpoint;
    if (c.bind_host != nullptr && c.connects) {
      endpoints.local_given = true;
      endpoints.local = fake::ipv4(c.bind_host, 0);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RunSockets sockets;
    EXPECT_FALSE(establish_socket(endpoints, planned(), &sockets).failed());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<std::size_t>(c.sockets),
              fake::calls_of(Call::open_socket).size());
    std::vector<fake::CallRecord> bound = fake::calls_of(Call::bind_address);
    // With neither an address nor a source port given, bind_port does the binding and bind_address
    // must not appear in the log. Only the first bind is looked at: the family asked for, or IPv4
    // when both are served.
    if (c.address == nullptr) {
      ASSERT_TRUE(bound.empty());
      bound = fake::calls_of(Call::bind_port);
      ASSERT_FALSE(bound.empty());
      EXPECT_EQ(c.family != 0 ? c.family : net::family_ipv4, bound[0].family);
      EXPECT_EQ(c.port, bound[0].value);
      continue;
    }
    ASSERT_EQ(1u, bound.size());
    char text[net::address_text_size];
    net::address_text(bound[0].endpoint, text);
    EXPECT_STREQ(c.address, text);
    EXPECT_EQ(c.port, bound[0].endpoint.port);
  }
}

// A source port in use is named for the option that asked for it.
TEST_F(SocketTest, CportInUseIsNamed) {
  // A source port given makes the transmitter bind with bind_address, so the failure is scripted
  // there; scripted on bind_port it would not be met.
  set_side(&settings, transmit);
  settings.cport = 6000;
  fake::queue(Call::bind_address,
              fake::fails(net::code_address_in_use, EADDRINUSE));
  testing::internal::CaptureStdout();
  RunSockets sockets;
  RunEndpoints endpoints;
  endpoints.remote = remote_endpoint;
  const Failure failure = establish_socket(endpoints, planned(), &sockets);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ("--cport", failure.label);
  // The flag stays false although a bind failed, so the report takes the labelled form, which can
  // name the option, and not the untagged bind lines.
  EXPECT_FALSE(failure.bind);
  EXPECT_EQ(EADDRINUSE, failure.error.system);
}

}  // namespace
