// The POSIX layer's signals: the interrupt watch (SIGINT and SIGTERM cut a
// blocking call short once, a repeat at once is the same request, a later
// one ends the process; a stop and continue is none) and the ignored
// SIGPIPE. Each case runs in a forked child, so no handler the
// layer sets reaches the other tests; the child reports on a pipe.
#include "platform/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"

namespace {

std::int64_t steady_milliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{ now.tv_sec } * 1000 + now.tv_nsec / 1000000;
}

void report_result(const char* what, long result, const net::NetError& error) {
  char line[160];
  std::snprintf(line, sizeof line, "%s %ld code %d flag %d\n", what, result,
                error.code, net::interrupt_requested() ? 1 : 0);
  report(line);
}

// Runs body, which reports "ready\n" just before the call it blocks in,
// sends it the signals one by one, each once the child sleeps again
// after the one before, and gives its reports and wait status.
std::string run_signalled(void (*body)(), const std::vector<int>& signals,
                          int* status) {
  Child child = start_child(body);
  if (child.pid < 0) {
    return "";
  }
  for (int number : signals) {
    EXPECT_TRUE(read_reports(child, "ready\n")) << child.text;
    EXPECT_TRUE(wait_until_sleeping(child.pid));
    child.text += "(signal)\n";
    kill(child.pid, number);
  }
  read_reports(child, nullptr);
  *status = finish_child(child);
  return child.text;
}

net::Socket quiet_udp_socket() {
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv4, true, &error);
  net::bind_port(s, net::family_ipv4, 0, &error);
  return s;
}

void wait_in_child() {
  net::Socket s = quiet_udp_socket();
  net::catch_interrupts();
  net::NetError error;
  report("ready\n");
  int result = net::wait_readable_for(&s, 1, 10000000, &error);
  report_result("wait", result, error);
}

void receive_in_child() {
  net::Socket s = quiet_udp_socket();
  net::catch_interrupts();
  net::NetError error;
  char buffer[100];
  net::Endpoint sender;
  report("ready\n");
  long result = net::receive_datagram(s, buffer, 100, &sender, &error);
  report_result("receive", result, error);
}

char send_data[8 << 20];

// The peer never reads: the send blocks with part of the buffer taken.
void send_in_child() {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  net::Socket s = pair[0];
  net::catch_interrupts();
  net::NetError error;
  report("ready\n");
  long sent = net::send_bytes(s, send_data, sizeof send_data, &error);
  report(sent > 0 && sent < static_cast<long>(sizeof send_data) ? "part sent\n"
                                                                : "not part\n");
  report_result("send", sent > 0 ? 1 : sent, error);
}

// The connection's buffers are full before the send: it moves nothing.
void full_send_in_child() {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  while (write(pair[0], send_data, sizeof send_data) > 0) {
  }
  fcntl(pair[0], F_SETFL, 0);
  net::Socket s = pair[0];
  net::catch_interrupts();
  net::NetError error;
  report("ready\n");
  long sent = net::send_bytes(s, send_data, sizeof send_data, &error);
  report_result("send", sent, error);
}

// A TCP listener at a free loopback port whose queue is full, so a
// connect to it stays in progress; to is where it listens.
net::Socket full_listener(net::Endpoint* to) {
  net::NetError error;
  net::Socket listener = net::open_socket(net::family_ipv4, false, &error);
  net::bind_port(listener, net::family_ipv4, 0, &error);
  net::listen_for(listener, 0, &error);
  sockaddr_in bound;
  socklen_t length = sizeof bound;
  getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&bound),
              &length);
  *to = net::Endpoint();
  to->port = ntohs(bound.sin_port);
  const unsigned char loopback[4] = { 127, 0, 0, 1 };
  std::memcpy(to->address, loopback, 4);
  // Backlog 0 queues one connection or two, by kernel version.
  for (int i = 0; i < 4; ++i) {
    net::Socket queued = net::open_socket(net::family_ipv4, false, &error);
    if (!net::connect_within(queued, *to, 200000, &error)) {
      break;
    }
  }
  return listener;
}

// A connect with a bound far past the test's: the signal ends it, and the
// next one, made with the flag set, does not start.
void connect_within_in_child() {
  net::catch_interrupts();
  net::Endpoint to;
  full_listener(&to);
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv4, false, &error);
  report("ready\n");
  bool made = net::connect_within(s, to, 60000000, &error);
  report_result("connect", made ? 0 : -1, error);
  s = net::open_socket(net::family_ipv4, false, &error);
  made = net::connect_within(s, to, 60000000, &error);
  report_result("connect again", made ? 0 : -1, error);
}

// Both pauses would outlast the test's bound: the signal ends the first,
// and the second, made with the flag set, does not start.
void pause_in_child() {
  net::catch_interrupts();
  report("ready\n");
  for (int i = 0; i < 2; ++i) {
    std::int64_t before = steady_milliseconds();
    net::pause_microseconds(60000000);
    std::int64_t took = steady_milliseconds() - before;
    net::NetError none;
    report_result(took < 5000 ? "pause cut" : "paused in full", 0, none);
  }
}

// After the first signal the child waits again, at once or after more
// than a second.
void wait_twice(bool late) {
  net::Socket s = quiet_udp_socket();
  net::catch_interrupts();
  net::NetError error;
  report("ready\n");
  int result = net::wait_readable_for(&s, 1, 10000000, &error);
  report_result("wait", result, error);
  if (late) {
    timespec nap = { 1, 200000000 };
    nanosleep(&nap, nullptr);
  }
  // A wait would not start now the flag is set; a receive still blocks.
  char buffer[100];
  net::Endpoint sender;
  report("ready\n");
  result = net::receive_datagram(s, buffer, 100, &sender, &error);
  report_result("still waiting", result, error);
}

void wait_twice_in_child() {
  wait_twice(false);
}

void wait_twice_late_in_child() {
  wait_twice(true);
}

// Started ignoring one signal, as a shell starts a background job (which
// ignores SIGINT) or nohup-like wrappers do.
void ignoring(int ignored) {
  signal(ignored, SIG_IGN);
  net::Socket s = quiet_udp_socket();
  net::catch_interrupts();
  net::NetError error;
  report("ready\n");
  int result = net::wait_readable_for(&s, 1, 500000, &error);
  report_result("wait", result, error);
  report("ready\n");
  result = net::wait_readable_for(&s, 1, 10000000, &error);
  report_result("wait", result, error);
}

void ignoring_sigint_child() {
  ignoring(SIGINT);
}

void ignoring_sigterm_child() {
  ignoring(SIGTERM);
}

struct SignalCase {
  const char* why;
  void (*body)();
  std::vector<int> signals;
  std::string reports;  // the child's, with "(signal)" where one was sent
  int ended_by;         // the signal that ended the child; 0 for exit 0
};

TEST(WatchInterruptsTest, FirstSignalCutsTheCallShortSecondEndsTheProcess) {
  const SignalCase cases[] = {
    { "a wait",
      wait_in_child,
      { SIGINT },
      "ready\n(signal)\nwait -1 code 10004 flag 1\n",
      0 },
    { "SIGTERM too",
      wait_in_child,
      { SIGTERM },
      "ready\n(signal)\nwait -1 code 10004 flag 1\n",
      0 },
    { "a receive",
      receive_in_child,
      { SIGINT },
      "ready\n(signal)\nreceive -1 code 10004 flag 1\n",
      0 },
    { "a send gives what it sent",
      send_in_child,
      { SIGINT },
      "ready\n(signal)\npart sent\nsend 1 code 0 flag 1\n",
      0 },
    { "or fails when it sent nothing",
      full_send_in_child,
      { SIGINT },
      "ready\n(signal)\nsend -1 code 10004 flag 1\n",
      0 },
    { "a connect with a bound",
      connect_within_in_child,
      { SIGTERM },
      "ready\n(signal)\nconnect -1 code 10004 flag 1\n"
      "connect again -1 code 10004 flag 1\n",
      0 },
    { "a pause ends, and the next does not start",
      pause_in_child,
      { SIGINT },
      "ready\n(signal)\npause cut 0 code 0 flag 1\npause cut 0 code 0 flag 1\n",
      0 },
    { "the same signal again at once is the same request",
      wait_twice_in_child,
      { SIGTERM, SIGTERM },
      "ready\n(signal)\nwait -1 code 10004 flag 1\nready\n(signal)\n"
      "still waiting -1 code 10004 flag 1\n",
      0 },
    { "SIGINT too",
      wait_twice_in_child,
      { SIGINT, SIGINT },
      "ready\n(signal)\nwait -1 code 10004 flag 1\nready\n(signal)\n"
      "still waiting -1 code 10004 flag 1\n",
      0 },
    { "a second signal later than a second ends the process",
      wait_twice_late_in_child,
      { SIGTERM, SIGTERM },
      "ready\n(signal)\nwait -1 code 10004 flag 1\nready\n(signal)\n",
      SIGTERM },
    { "so does the other kind at once",
      wait_twice_in_child,
      { SIGTERM, SIGINT },
      "ready\n(signal)\nwait -1 code 10004 flag 1\nready\n(signal)\n",
      SIGINT },
    { "SIGINT is caught though it started ignored",
      ignoring_sigint_child,
      { SIGINT },
      "ready\n(signal)\nwait -1 code 10004 flag 1\nready\n"
      "wait -1 code 10004 flag 1\n",
      0 },
    { "an ignored SIGTERM stays ignored",
      ignoring_sigterm_child,
      { SIGTERM, SIGINT },
      "ready\n(signal)\nwait -2 code 0 flag 0\nready\n(signal)\n"
      "wait -1 code 10004 flag 1\n",
      0 },
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.why);
    int status = -1;
    EXPECT_EQ(c.reports, run_signalled(c.body, c.signals, &status));
    if (c.ended_by == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ended_by)
          << status;
    }
  }
}

// A receive with a timeout (the --interval wake-up), stopped and continued
// as by Ctrl-Z and fg: the kernel cuts it short with EINTR, which is no
// interrupt; the receive goes on and runs out as it would have.
void stopped_datagram_child() {
  net::Socket s = quiet_udp_socket();
  net::catch_interrupts();
  net::NetError error;
  net::set_receive_timeout(s, 1000000, &error);
  char buffer[100];
  net::Endpoint sender;
  report("ready\n");
  long result = net::receive_datagram(s, buffer, 100, &sender, &error);
  report_result("receive", result, error);
}

void stopped_stream_child() {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  net::Socket s = pair[0];
  net::catch_interrupts();
  net::NetError error;
  net::set_receive_timeout(s, 1000000, &error);
  char buffer[100];
  report("ready\n");
  long result = net::receive_bytes(s, buffer, 100, &error);
  report_result("receive", result, error);
}

TEST(WatchInterruptsTest, AStopAndContinueIsNoInterrupt) {
  void (*bodies[])() = { stopped_datagram_child, stopped_stream_child };
  for (auto body : bodies) {
    Child child = start_child(body);
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(read_reports(child, "ready\n")) << child.text;
    EXPECT_TRUE(wait_until_sleeping(child.pid));
    kill(child.pid, SIGSTOP);
    EXPECT_TRUE(wait_for_state(child.pid, 'T'));
    kill(child.pid, SIGCONT);
    read_reports(child, nullptr);
    int status = finish_child(child);
    EXPECT_EQ("ready\nreceive -1 code 10035 flag 0\n", child.text);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Before the watch a signal ends the process as it always did.
void unwatched_child() {
  net::Socket s = quiet_udp_socket();
  net::NetError error;
  report("ready\n");
  int result = net::wait_readable_for(&s, 1, 10000000, &error);
  report_result("wait", result, error);
}

TEST(WatchInterruptsTest, WithoutTheWatchASignalEndsTheProcess) {
  int status = -1;
  EXPECT_EQ("ready\n(signal)\n",
            run_signalled(unwatched_child, { SIGINT }, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

// A write to a pipe nobody reads fails with EPIPE once the platform has
// started, instead of killing the process.
void closed_pipe_child() {
  int ends[2];
  if (pipe(ends) != 0) {
    return;
  }
  close(ends[0]);
  net::start_platform();
  ssize_t n = write(ends[1], "x", 1);
  net::NetError error = net::c_library_error(n < 0 ? errno : 0);
  report(error.system == EPIPE ? "EPIPE\n" : "no EPIPE\n");
}

TEST(StartPlatformTest, AClosedPipeIsAFailedWriteNotADeath) {
  Child child = start_child(closed_pipe_child);
  ASSERT_GT(child.pid, 0);
  read_reports(child, nullptr);
  int status = finish_child(child);
  EXPECT_EQ("EPIPE\n", child.text);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
