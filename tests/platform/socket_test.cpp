// The POSIX layer's waits, receive timeout, UDP offload and pacing over
// real loopback sockets, checked against what the kernel itself reports.
#include "platform/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::int64_t steady_microseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{ now.tv_sec } * 1000000 + now.tv_nsec / 1000;
}

// A UDP socket of the layer's at a free port of every IPv4 address, and
// that port on 127.0.0.1 to send to.
net::Socket bound_udp(net::Endpoint* loopback) {
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv4, true, &error);
  EXPECT_NE(net::no_socket, s);
  EXPECT_TRUE(net::bind_port(s, net::family_ipv4, 0, &error));
  sockaddr_in bound;
  socklen_t length = sizeof bound;
  EXPECT_EQ(0, getsockname(static_cast<int>(s),
                           reinterpret_cast<sockaddr*>(&bound), &length));
  *loopback = net::Endpoint();
  loopback->port = ntohs(bound.sin_port);
  const unsigned char address[4] = { 127, 0, 0, 1 };
  std::memcpy(loopback->address, address, 4);
  return s;
}

std::string pattern(std::size_t length) {
  std::string text(length, ' ');
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>('!' + i % 94);
  }
  return text;
}

class LoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    receiver = bound_udp(&to);
    sender = bound_udp(&from);
    net::Endpoint unused;
    idle = bound_udp(&unused);
  }
  void TearDown() override {
    net::close_socket(idle);
    net::close_socket(sender);
    net::close_socket(receiver);
  }
  void send(const std::string& data) {
    net::NetError error;
    ASSERT_EQ(
        static_cast<std::int32_t>(data.size()),
        net::send_datagram(sender, data.data(),
                           static_cast<std::int32_t>(data.size()), to, &error))
        << error.code;
  }
  net::Socket receiver = net::no_socket;
  net::Socket sender = net::no_socket;
  net::Socket idle = net::no_socket;  // never sent to
  net::Endpoint to;                   // the receiver
  net::Endpoint from;                 // the sender, as the receiver hears it
};

using WaitReadableForTest = LoopbackTest;

// A wait with nothing to read lasts its bound, rounded up to whole
// milliseconds and never less, and then says so rather than failing.
TEST_F(WaitReadableForTest, TimesOutAfterItsBound) {
  const std::int64_t bounds[] = { 0, 1, 1500, 120000 };
  for (std::int64_t bound : bounds) {
    SCOPED_TRACE(bound);
    net::NetError error;
    const net::Socket both[] = { idle, receiver };
    std::int64_t before = steady_microseconds();
    EXPECT_EQ(net::wait_timed_out,
              net::wait_readable_for(both, 2, bound, &error));
    std::int64_t took = steady_microseconds() - before;
    EXPECT_GE(took, bound);
    EXPECT_LT(took, bound + 1000000);  // a loaded machine's slack
  }
}

// The index is the ready socket's, with or without a bound, and a
// datagram already waiting ends even a zero wait.
TEST_F(WaitReadableForTest, GivesTheReadySocket) {
  send("x");
  const std::int64_t bounds[] = { 0, 5000000, -1 };
  for (std::int64_t bound : bounds) {
    SCOPED_TRACE(bound);
    net::NetError error;
    const net::Socket both[] = { idle, receiver };
    EXPECT_EQ(1, net::wait_readable_for(both, 2, bound, &error));
  }
  net::NetError error;
  const net::Socket first[] = { receiver, idle };
  EXPECT_EQ(0, net::wait_readable(first, 2, &error));
}

void note_alarm(int) {}

// A signal that is no interrupt the tool asked for, here SIGALRM caught
// without SA_RESTART, neither ends the wait early nor lengthens it.
TEST_F(WaitReadableForTest, OtherSignalsNeitherEndNorLengthenIt) {
  struct sigaction alarm_action;
  std::memset(&alarm_action, 0, sizeof alarm_action);
  alarm_action.sa_handler = note_alarm;
  struct sigaction before_action;
  ASSERT_EQ(0, sigaction(SIGALRM, &alarm_action, &before_action));
  itimerval every;
  every.it_interval = { 0, 30000 };
  every.it_value = { 0, 30000 };
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &every, nullptr));

  net::NetError error;
  std::int64_t before = steady_microseconds();
  int result = net::wait_readable_for(&receiver, 1, 200000, &error);
  std::int64_t took = steady_microseconds() - before;

  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &before_action, nullptr);
  EXPECT_EQ(net::wait_timed_out, result) << error.code;
  EXPECT_GE(took, 200000);
  EXPECT_LT(took, 200000 + 100000);  // not restarted at full length
}

// The late alarm's handler outlasts the wait's whole bound the first time;
// the second time, should the wait still be on, it makes the socket ready
// so a faulty wait ends too.
int late_alarms = 0;
int late_alarm_socket = -1;
sockaddr_in late_alarm_to;

void late_alarm(int) {
  if (++late_alarms == 1) {
    timespec nap = { 0, 300000000 };
    nanosleep(&nap, nullptr);
  } else {
    sendto(late_alarm_socket, "x", 1, 0,
           reinterpret_cast<sockaddr*>(&late_alarm_to), sizeof late_alarm_to);
  }
}

// A signal whose handler runs past the wait's end leaves no time: the wait
// ends as timed out at once, instead of taking the time left below zero
// for no bound at all.
TEST_F(WaitReadableForTest, EndsWhenAnotherSignalTookAllItsTime) {
  late_alarms = 0;
  late_alarm_socket = static_cast<int>(sender);
  std::memset(&late_alarm_to, 0, sizeof late_alarm_to);
  late_alarm_to.sin_family = AF_INET;
  late_alarm_to.sin_port = htons(to.port);
  std::memcpy(&late_alarm_to.sin_addr, to.address, 4);
  struct sigaction alarm_action;
  std::memset(&alarm_action, 0, sizeof alarm_action);
  alarm_action.sa_handler = late_alarm;
  struct sigaction before_action;
  ASSERT_EQ(0, sigaction(SIGALRM, &alarm_action, &before_action));
  itimerval timer;
  timer.it_value = { 0, 20000 };
  timer.it_interval = { 2, 0 };
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));

  net::NetError error;
  std::int64_t before = steady_microseconds();
  int result = net::wait_readable_for(&receiver, 1, 100000, &error);
  std::int64_t took = steady_microseconds() - before;

  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &before_action, nullptr);
  EXPECT_EQ(net::wait_timed_out, result) << error.code;
  EXPECT_EQ(1, late_alarms);
  EXPECT_LT(took, 1500000);
}

TEST_F(WaitReadableForTest, RefusesAnEmptySet) {
  net::NetError error;
  EXPECT_EQ(-1, net::wait_readable_for(&receiver, 0, 1000, &error));
  EXPECT_EQ(net::code_invalid_argument, error.code);
}

using ReceiveTimeoutTest = LoopbackTest;

// Each receive of a datagram socket runs out after the timeout and says
// so; a datagram that came meanwhile is read as ever.
TEST_F(ReceiveTimeoutTest, ReceivesReportTheTimeoutRunningOut) {
  net::NetError error;
  ASSERT_TRUE(net::set_receive_timeout(receiver, 50000, &error));
  char buffer[100];
  net::Endpoint heard;
  std::int32_t segment_size = 0;
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "receive_datagram" : "receive_datagram_train");
    error = net::NetError();
    std::int64_t before = steady_microseconds();
    std::int32_t n =
        kind == 0 ? net::receive_datagram(receiver, buffer, 100, &heard, &error)
                  : net::receive_datagram_train(receiver, buffer, 100, &heard,
                                                &segment_size, &error);
    std::int64_t took = steady_microseconds() - before;
    EXPECT_EQ(-1, n);
    EXPECT_TRUE(net::receive_timed_out(error)) << error.system;
    // The kernel counts in ticks of up to 10 ms.
    EXPECT_GE(took, 50000 - 10000);
    EXPECT_LT(took, 50000 + 1000000);
  }
  send("late");
  EXPECT_EQ(4, net::receive_datagram(receiver, buffer, 100, &heard, &error));
}

// A stream socket's receive too; and a refusal is no timeout.
TEST(ReceiveTimedOutTest, TellsATimeoutFromOtherFailures) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  net::NetError error;
  ASSERT_TRUE(net::set_receive_timeout(pair[0], 20000, &error));
  char buffer[10];
  EXPECT_EQ(-1, net::receive_bytes(pair[0], buffer, 10, &error));
  EXPECT_TRUE(net::receive_timed_out(error)) << error.system;
  // Cleared, the receive waits for the byte sent meanwhile.
  ASSERT_TRUE(net::set_receive_timeout(pair[0], 0, &error));
  ASSERT_EQ(1, write(pair[1], "z", 1));
  EXPECT_EQ(1, net::receive_bytes(pair[0], buffer, 10, &error));
  close(pair[1]);
  close(pair[0]);

  // A connected datagram socket hears the refusal of a closed port.
  net::Endpoint closed_port;
  net::Socket gone = bound_udp(&closed_port);
  net::close_socket(gone);
  net::Endpoint unused;
  net::Socket s = bound_udp(&unused);
  ASSERT_TRUE(net::connect_to(s, closed_port, &error));
  ASSERT_TRUE(net::set_receive_timeout(s, 2000000, &error));
  ASSERT_EQ(1, net::send_bytes(s, "x", 1, &error));
  error = net::NetError();
  EXPECT_EQ(-1, net::receive_bytes(s, buffer, 10, &error));
  EXPECT_EQ(10061, error.code);
  EXPECT_FALSE(net::receive_timed_out(error));
  net::close_socket(s);
}

using DatagramTrainTest = LoopbackTest;

// Without the offload each datagram is its own train.
TEST_F(DatagramTrainTest, PlainDatagramIsItsOwnSegment) {
  send(pattern(700));
  send("");
  char buffer[2000];
  net::Endpoint heard;
  std::int32_t segment_size = -1;
  net::NetError error;
  EXPECT_EQ(700, net::receive_datagram_train(receiver, buffer, 2000, &heard,
                                             &segment_size, &error));
  EXPECT_EQ(700, segment_size);
  EXPECT_EQ(pattern(700), std::string(buffer, 700));
  EXPECT_TRUE(net::same_endpoint(from, heard));
  EXPECT_EQ(0, net::receive_datagram_train(receiver, buffer, 2000, &heard,
                                           &segment_size, &error));
  EXPECT_EQ(0, segment_size);
}

// A peek leaves the datagram for the next receive, sender and all; one
// longer than the buffer fails with its sender, and stays too.
TEST_F(DatagramTrainTest, PeekLeavesTheDatagramInPlace) {
  send(pattern(12));
  send(pattern(3000));
  char buffer[2000];
  net::Endpoint heard;
  net::NetError error;
  ASSERT_EQ(12, net::peek_datagram(receiver, buffer, 2000, &heard, &error));
  EXPECT_TRUE(net::same_endpoint(from, heard));
  ASSERT_EQ(12, net::receive_datagram(receiver, buffer, 2000, &heard, &error));
  EXPECT_EQ(pattern(12), std::string(buffer, 12));
  EXPECT_EQ(-1, net::peek_datagram(receiver, buffer, 2000, &heard, &error));
  EXPECT_EQ(net::code_message_too_long, error.code);
  EXPECT_TRUE(net::same_endpoint(from, heard));
  EXPECT_EQ(-1, net::receive_datagram(receiver, buffer, 2000, &heard, &error));
  EXPECT_EQ(net::code_message_too_long, error.code);
}

// Longer than the buffer fails as receive_datagram does, and still names
// the sender.
TEST_F(DatagramTrainTest, LongerThanTheBufferFailsWithItsSender) {
  send(pattern(3000));
  char buffer[2000];
  net::Endpoint heard;
  std::int32_t segment_size = -1;
  net::NetError error;
  EXPECT_EQ(-1, net::receive_datagram_train(receiver, buffer, 2000, &heard,
                                            &segment_size, &error));
  EXPECT_EQ(net::code_message_too_long, error.code);
  EXPECT_TRUE(net::same_endpoint(from, heard));
}

// One send of several segments' bytes leaves as that many datagrams: the
// receiver with UDP_GRO gets them as one train of the segment size, or
// split, but never as another cut; a send no longer than a segment is one
// ordinary datagram.
TEST_F(DatagramTrainTest, SegmentedSendArrivesAsDatagramsOfTheSegmentSize) {
  net::NetError error;
  if (!net::set_option(sender, net::Option::udp_segment, 1000, &error) ||
      !net::set_option(receiver, net::Option::udp_receive_offload, 1, &error)) {
    ASSERT_EQ(net::code_no_protocol_option, error.code);
    GTEST_SKIP() << "the kernel has no UDP segmentation offload";
  }
  struct TrainCase {
    std::size_t length;
    std::vector<std::size_t> datagrams;
  };
  const TrainCase cases[] = {
    { 3000, { 1000, 1000, 1000 } },
    { 2500, { 1000, 1000, 500 } },
    { 1000, { 1000 } },
    { 600, { 600 } },
  };
  for (const TrainCase& c : cases) {
    SCOPED_TRACE(c.length);
    std::string sent = pattern(c.length);
    send(sent);
    std::string received;
    std::vector<std::size_t> datagrams;
    char buffer[65536];
    while (received.size() < c.length) {
      net::Endpoint heard;
      std::int32_t segment_size = -1;
      const net::Socket one[] = { receiver };
      ASSERT_EQ(0, net::wait_readable_for(one, 1, 2000000, &error));
      std::int32_t n = net::receive_datagram_train(
          receiver, buffer, sizeof buffer, &heard, &segment_size, &error);
      ASSERT_GT(n, 0) << error.code;
      ASSERT_GT(segment_size, 0);
      EXPECT_TRUE(net::same_endpoint(from, heard));
      for (std::int32_t at = 0; at < n; at += segment_size) {
        datagrams.push_back(static_cast<std::size_t>(
            n - at < segment_size ? n - at : segment_size));
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(c.datagrams, datagrams);
    EXPECT_TRUE(sent == received);
  }
}

// The cap the kernel keeps is the one asked for, past 32 bits too, and 0
// lifts it.
TEST(PacingRateTest, KernelKeepsTheRateAsked) {
  net::Endpoint unused;
  net::Socket s = bound_udp(&unused);
  struct RateCase {
    std::uint64_t asked;
    std::uint64_t kept;
  };
  const RateCase cases[] = {
    { 125000, 125000 },
    { 5000000000u, 5000000000u },
    { 0, ~std::uint64_t{ 0 } },
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.asked);
    net::NetError error;
    ASSERT_TRUE(net::set_pacing_rate(s, c.asked, &error)) << error.code;
    std::uint64_t kept = 0;
    socklen_t length = sizeof kept;
    ASSERT_EQ(0, getsockopt(static_cast<int>(s), SOL_SOCKET, SO_MAX_PACING_RATE,
                            &kept, &length));
    EXPECT_EQ(c.kept, kept);
  }
  net::close_socket(s);
}

// The most the kernel grants a buffer of that name without privilege.
int core_maximum(const char* name) {
  const std::string path = std::string("/proc/sys/net/core/") + name;
  std::FILE* f = std::fopen(path.c_str(), "r");
  int most = 0;
  if (f == nullptr || std::fscanf(f, "%d", &most) != 1) {
    most = 0;
  }
  if (f != nullptr) {
    std::fclose(f);
  }
  return most;
}

// Linux doubles the size set, the half beyond for its bookkeeping, and
// caps the ask at net.core.[rw]mem_max: granted is the ask as the kernel
// took it, reported what getsockopt gives.
TEST(BufferSizeTest, GrantedIsTheAskAsTheKernelTookIt) {
  const struct {
    net::Option option;
    int name;
    const char* maximum;
  } buffers[] = {
    { net::Option::send_buffer, SO_SNDBUF, "wmem_max" },
    { net::Option::receive_buffer, SO_RCVBUF, "rmem_max" },
  };
  for (const auto& b : buffers) {
    SCOPED_TRACE(b.maximum);
    const int most = core_maximum(b.maximum);
    ASSERT_GT(most, 65536);
    net::Endpoint unused;
    net::Socket s = bound_udp(&unused);
    net::NetError error;
    for (int asked : { 65536, most, most < 1 << 29 ? most * 4 : most }) {
      SCOPED_TRACE(asked);
      ASSERT_TRUE(net::set_option(s, b.option, asked, &error)) << error.code;
      net::BufferSize size;
      ASSERT_TRUE(net::read_buffer_size(s, b.option, &size, &error));
      int kernel = 0;
      socklen_t length = sizeof kernel;
      ASSERT_EQ(0, getsockopt(static_cast<int>(s), SOL_SOCKET, b.name, &kernel,
                              &length));
      EXPECT_EQ(kernel, size.reported);
      EXPECT_EQ(asked < most ? asked : most, size.granted);
      EXPECT_EQ(2 * size.granted, size.reported);
    }
    net::close_socket(s);
  }
  net::BufferSize size;
  net::NetError error;
  net::Endpoint unused;
  net::Socket s = bound_udp(&unused);
  EXPECT_FALSE(net::read_buffer_size(s, net::Option::debug, &size, &error));
  EXPECT_EQ(net::code_no_protocol_option, error.code);
  net::close_socket(s);
}

// A TCP listener of the layer's at a free port, backlog 0, and that port on
// 127.0.0.1 to connect to.
net::Socket tcp_listener(net::Endpoint* loopback) {
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv4, false, &error);
  EXPECT_NE(net::no_socket, s);
  EXPECT_TRUE(net::bind_port(s, net::family_ipv4, 0, &error));
  EXPECT_TRUE(net::listen_for(s, 0, &error));
  sockaddr_in bound;
  socklen_t length = sizeof bound;
  EXPECT_EQ(0, getsockname(static_cast<int>(s),
                           reinterpret_cast<sockaddr*>(&bound), &length));
  *loopback = net::Endpoint();
  loopback->port = ntohs(bound.sin_port);
  const unsigned char address[4] = { 127, 0, 0, 1 };
  std::memcpy(loopback->address, address, 4);
  return s;
}

// The side that closes a connection first keeps its port in TIME_WAIT for
// a minute; a listener made again on that port at once must still bind,
// as a receiver restarted after a test does. A UDP port in use stays
// refused: a second receiver must not share it.
TEST(BindPortTest, AListenerTakesAPortInTimeWaitAUdpPortInUseIsRefused) {
  net::Endpoint to;
  net::NetError error;
  net::Socket listener = tcp_listener(&to);
  net::Socket client = net::open_socket(net::family_ipv4, false, &error);
  ASSERT_TRUE(net::connect_to(client, to, &error));
  net::Endpoint peer;
  net::Socket accepted = net::accept_one(listener, &peer, &error);
  ASSERT_NE(net::no_socket, accepted);
  net::close_socket(accepted);  // first: TIME_WAIT on the listener's port
  char byte;
  EXPECT_EQ(0, net::receive_bytes(client, &byte, 1, &error));
  net::close_socket(client);
  net::close_socket(listener);
  net::Socket again = net::open_socket(net::family_ipv4, false, &error);
  EXPECT_TRUE(net::bind_port(again, net::family_ipv4, to.port, &error))
      << error.code;
  EXPECT_TRUE(net::listen_for(again, 1, &error));
  net::close_socket(again);

  net::Endpoint taken;
  net::Socket first = bound_udp(&taken);
  net::Socket second = net::open_socket(net::family_ipv4, true, &error);
  EXPECT_FALSE(net::bind_port(second, net::family_ipv4, taken.port, &error));
  EXPECT_EQ(net::code_address_in_use, error.code);
  net::close_socket(second);
  net::close_socket(first);
}

// A connect made in time leaves the socket blocking, as connect_to does:
// the data phase's calls must not fail for want of data. One refused
// fails as connect_to's would.
TEST(ConnectWithinTest, MadeOrRefusedAsConnectTo) {
  net::Endpoint to;
  net::Socket listener = tcp_listener(&to);
  net::NetError error;
  net::Socket client = net::open_socket(net::family_ipv4, false, &error);
  ASSERT_TRUE(net::connect_within(client, to, 5000000, &error)) << error.code;
  EXPECT_EQ(0, fcntl(static_cast<int>(client), F_GETFL) & O_NONBLOCK);
  char byte;
  EXPECT_TRUE(net::set_receive_timeout(client, 300000, &error));
  std::int64_t before = steady_microseconds();
  EXPECT_EQ(-1, net::receive_bytes(client, &byte, 1, &error));
  EXPECT_GE(steady_microseconds() - before, 300000) << "did not block";
  net::close_socket(client);
  net::close_socket(listener);

  // Nothing listens there now.
  client = net::open_socket(net::family_ipv4, false, &error);
  EXPECT_FALSE(net::connect_within(client, to, 5000000, &error));
  EXPECT_EQ(10061, error.code);
  EXPECT_EQ(ECONNREFUSED, error.system);
  net::close_socket(client);
}

// A listener whose queue is full drops the next handshake unanswered, so
// that connect cannot complete. Connects with the bound until one runs out;
// false when every one was made. took is the last one's time.
bool connect_until_one_times_out(std::int64_t timeout_us, net::NetError* error,
                                 std::int64_t* took) {
  net::Endpoint to;
  net::Socket listener = tcp_listener(&to);
  std::vector<net::Socket> clients;
  bool timed_out = false;
  // Backlog 0 queues one connection or two, by kernel version.
  for (int i = 0; i < 4 && !timed_out; ++i) {
    net::Socket client = net::open_socket(net::family_ipv4, false, error);
    clients.push_back(client);
    std::int64_t before = steady_microseconds();
    timed_out = !net::connect_within(client, to, timeout_us, error);
    *took = steady_microseconds() - before;
  }
  for (net::Socket client : clients) {
    net::close_socket(client);
  }
  net::close_socket(listener);
  return timed_out;
}

// It fails once its bound has passed, as the system's own timeout says,
// and not much later.
TEST(ConnectWithinTest, GivesUpAfterItsBound) {
  net::NetError error;
  std::int64_t took = 0;
  ASSERT_TRUE(connect_until_one_times_out(300000, &error, &took))
      << "every connect was made";
  EXPECT_EQ(10060, error.code);
  EXPECT_EQ(ETIMEDOUT, error.system);
  EXPECT_GE(took, 300000);
  EXPECT_LT(took, 300000 + 1000000);  // a loaded machine's slack
  EXPECT_STREQ("Connection timed out", net::error_text(error).text);
}

// The wait counts whole milliseconds: a bound that is not one is rounded
// up, so a bound under a millisecond still waits, and none ends early.
TEST(ConnectWithinTest, ABoundOfPartMillisecondsWaitsItAll) {
  for (std::int64_t timeout_us : { 500, 1500 }) {
    SCOPED_TRACE(timeout_us);
    net::NetError error;
    std::int64_t took = 0;
    ASSERT_TRUE(connect_until_one_times_out(timeout_us, &error, &took));
    EXPECT_EQ(10060, error.code);
    EXPECT_GE(took, timeout_us);
  }
}

// Over a loopback connection that carried data: the kernel's figures, with
// nothing to retransmit; a UDP socket has none, and none reads as zero.
TEST(PathFiguresTest, LoopbackConnectionHasFiguresWithoutRetransmits) {
  net::Endpoint to;
  net::Socket listener = tcp_listener(&to);
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv4, false, &error);
  ASSERT_TRUE(net::connect_to(s, to, &error));
  net::Endpoint peer;
  net::Socket accepted = net::accept_one(listener, &peer, &error);
  ASSERT_NE(net::no_socket, accepted);
  const std::string data(100000, 'x');
  ASSERT_EQ(100000, net::send_bytes(s, data.data(), 100000, &error));
  std::vector<char> buffer(100000);
  for (std::int32_t got = 0; got < 100000;) {
    std::int32_t n =
        net::receive_bytes(accepted, buffer.data(), 100000 - got, &error);
    ASSERT_GT(n, 0);
    got += n;
  }

  net::PathFigures figures;
  ASSERT_TRUE(net::read_path_figures(s, &figures));
  // None lost; a machine too busy to ack in time may see a probe or two.
  EXPECT_GE(figures.retransmits, 0);
  EXPECT_LE(figures.retransmits, 2);
  EXPECT_GT(figures.rtt_us, 0);
  EXPECT_GE(figures.rtt_var_us, 0);
  EXPECT_GT(figures.cwnd_bytes, 0);

  net::Socket udp = net::open_socket(net::family_ipv4, true, &error);
  figures.retransmits = 0;
  EXPECT_FALSE(net::read_path_figures(udp, &figures));
  EXPECT_EQ(net::path_figure_absent, figures.retransmits);
  EXPECT_EQ(net::path_figure_absent, figures.cwnd_bytes);
  for (net::Socket each : { listener, s, accepted, udp }) {
    net::close_socket(each);
  }
}

// Over loopback a byte is acknowledged as soon as it lands in the peer's
// receive buffer: what is not acknowledged is what a full window holds
// back, and it drains once the peer reads.
TEST(UnacknowledgedBytesTest, CountsWhatThePeerHasNotTaken) {
  net::Endpoint to;
  net::Socket listener = tcp_listener(&to);
  net::NetError error;
  net::Socket client = net::open_socket(net::family_ipv4, false, &error);
  ASSERT_TRUE(net::connect_within(client, to, 5000000, &error));
  net::Endpoint peer;
  net::Socket server = net::accept_one(listener, &peer, &error);
  ASSERT_NE(net::no_socket, server);
  std::int64_t unacknowledged = -1;
  ASSERT_TRUE(net::unacknowledged_bytes(client, &unacknowledged, &error));
  EXPECT_EQ(0, unacknowledged);

  const std::string chunk = pattern(65536);
  std::int64_t written = 0;
  while (send(static_cast<int>(client), chunk.data(), chunk.size(),
              MSG_DONTWAIT) > 0) {
    written += static_cast<std::int64_t>(chunk.size());
  }
  ASSERT_TRUE(net::unacknowledged_bytes(client, &unacknowledged, &error));
  EXPECT_GT(unacknowledged, 0);
  EXPECT_LE(unacknowledged, written);

  std::vector<char> sink(1 << 20);
  const std::int64_t until = steady_microseconds() + 5000000;
  while (unacknowledged > 0 && steady_microseconds() < until) {
    if (net::wait_readable_for(&server, 1, 100000, &error) == 0) {
      net::receive_bytes(server, sink.data(),
                         static_cast<std::int32_t>(sink.size()), &error);
    }
    ASSERT_TRUE(net::unacknowledged_bytes(client, &unacknowledged, &error));
  }
  EXPECT_EQ(0, unacknowledged);
  net::close_socket(server);
  net::close_socket(client);
  net::close_socket(listener);
}

// A send to a peer that reads nothing ends at its timeout: with what it
// sent (the kernel's short send is not made again, which would wait a
// whole timeout more), and once no room is left, as a timed-out receive
// fails.
TEST(SendTimeoutTest, ASendEndsAtItsTimeoutWithWhatItSent) {
  net::Endpoint to;
  net::Socket listener = tcp_listener(&to);
  net::NetError error;
  net::Socket client = net::open_socket(net::family_ipv4, false, &error);
  ASSERT_TRUE(net::connect_within(client, to, 5000000, &error));
  net::Endpoint peer;
  net::Socket server = net::accept_one(listener, &peer, &error);
  ASSERT_NE(net::no_socket, server);
  ASSERT_TRUE(net::set_send_timeout(client, 500000, &error));
  const std::string big = pattern(64 << 20);  // more than both buffers hold
  std::int64_t before = steady_microseconds();
  std::int32_t n = net::send_bytes(
      client, big.data(), static_cast<std::int32_t>(big.size()), &error);
  std::int64_t took = steady_microseconds() - before;
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<std::int32_t>(big.size()));
  EXPECT_GE(took, 490000);  // the kernel counts in ticks of a few ms
  EXPECT_LT(took, 900000);
  // The buffers may still grow a little; once they are full, a send that
  // waited its whole timeout fails.
  for (int i = 0; i < 10 && n >= 0; ++i) {
    before = steady_microseconds();
    n = net::send_bytes(client, big.data(), 1 << 20, &error);
  }
  EXPECT_EQ(-1, n);
  EXPECT_TRUE(net::receive_timed_out(error)) << error.system;
  EXPECT_GE(steady_microseconds() - before, 490000);
  net::close_socket(server);
  net::close_socket(client);
  net::close_socket(listener);
}

// A kernel with UDP segmentation refuses a segment size it cannot take
// with EINVAL: that is an invalid argument, not a missing option.
TEST(UdpSegmentTest, ASizeTheKernelRefusesIsAnInvalidArgument) {
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv4, true, &error);
  ASSERT_NE(net::no_socket, s);
  if (!net::set_option(s, net::Option::udp_segment, 1472, &error)) {
    net::close_socket(s);
    GTEST_SKIP() << "the kernel has no UDP segmentation offload";
  }
  EXPECT_FALSE(net::set_option(s, net::Option::udp_segment, 70000, &error));
  EXPECT_EQ(net::code_invalid_argument, error.code);
  EXPECT_EQ(EINVAL, error.system);
  net::close_socket(s);
}

// The route's MTU, read without a packet sent: loopback's, which IPv4
// caps at its largest packet.
TEST(PathMtuTest, ReadsTheRoutesMtu) {
  net::Endpoint to;
  to.port = 9;
  const unsigned char loopback[4] = { 127, 0, 0, 1 };
  std::memcpy(to.address, loopback, 4);
  std::int32_t mtu = 0;
  net::NetError error;
  ASSERT_TRUE(net::path_mtu(to, &mtu, &error)) << error.system;
  EXPECT_GE(mtu, 1280);
  EXPECT_LE(mtu, 65536);
}

}  // namespace
