// What every transfer test starts from: default settings, zero totals, a
// small transfer buffer, a fresh platform script.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fakes/platform_fake.h"
#include "measure/record.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"
#include "transfer/transfer.h"

constexpr net::Socket test_socket = 7;

class TransferTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    settings = RunSettings();
    record_ = TestRecord();
    buffer_.assign(256, '\0');
    transfer_.block = buffer_.data();
    transfer_.start = buffer_.data();
    sockets_ = RunSockets();
    failure_ = Failure();
    sockets_.data = test_socket;
    endpoints_.remote = fake::ipv4("192.0.2.1", 5001);
  }

  // The record, with the plan of the settings as a test now sets them
  // up: a test changes settings, then runs.
  TestRecord* planned() {
    plan_ = plan_test(settings, record_.stream);
    record_.plan = &plan_;
    return &record_;
  }

  // The whole transfer with the fixture's sockets, buffer and receiver.
  TestEnd run() {
    const TestOutcome outcome =
        run_transfer(sockets_, transfer_, pattern_, endpoints_, planned());
    failure_ = outcome.failure;
    return outcome.end;
  }

  static void queue_all(fake::Call call,
                        const std::vector<fake::Result>& results) {
    for (const fake::Result& r : results) {
      fake::queue(call, r);
    }
  }

  std::vector<char> buffer_;
  RunSockets sockets_;
  TestPlan plan_;
  TestRecord record_;
  TransferBuffer transfer_;
  PatternFile pattern_;  // none: sends come from the buffer
  RunEndpoints endpoints_;
  Failure failure_;
};

// Runs body in a child process, so a crash is reported instead of ending
// the whole test program. The child prints its own failures; they come back
// as its exit status.
constexpr unsigned child_seconds = 20;

inline void expect_in_child(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    alarm(child_seconds);  // a loop that never ends fails instead of hanging
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status))
      << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the child's failures are shown above";
}
