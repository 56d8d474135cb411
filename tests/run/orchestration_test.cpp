// How run/ puts tests together, over the platform double (which runs a
// thread in the caller): what a server checks before its first test, how
// streams that never came end the test, and how a worker ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/platform_fake.h"
#include "run/run.h"
#include "run/serve.h"
#include "run/workers.h"
#include "settings/settings.h"

namespace {

using fake::Call;

class OrchestrationTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    settings = RunSettings();
    set_side(&settings, receive);
    settings.move_data = true;
  }
};

// The double cannot discard what it receives: a server asked for
// --skip-rx-copy refuses to start, as a one-shot receiver does, before its
// banner and before any socket, over TCP and UDP alike.
TEST_F(OrchestrationTest, ServerMakesTheCopyFreeCheckBeforeItsFirstTest) {
  for (const bool udp : { false, true }) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    fake::reset();
    settings.serve = true;
    settings.serve_tests = 1;
    settings.use_udp = udp;
    settings.skip_rx_copy = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_serving();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, err.find("wrex-r: --skip-rx-copy: ")) << err;
    EXPECT_EQ("", out);
    EXPECT_TRUE(fake::calls_of(Call::open_socket).empty());
  }
}

// Under --parallel 3 only the first stream came: the wait for the second
// ran out, so the test runs on the one it has, says how many came, and
// fails; no further stream is waited for.
TEST_F(OrchestrationTest, StreamsThatNeverCameFailTheTestRunOnTheRest) {
  settings.streams = 3;
  fake::queue(Call::wait_readable_for, fake::returns(net::wait_timed_out));
  fake::queue(Call::receive_bytes, fake::delivers(std::string(100, 'x')));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = run_once();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, err.find("wrex-r: 1 of 3 streams came\n")) << err;
  EXPECT_NE(std::string::npos, out.find("wrex-r: [1] 100 bytes in ")) << out;
  EXPECT_NE(std::string::npos, out.find("wrex-r: [sum] 100 bytes in ")) << out;
  EXPECT_EQ(std::string::npos, out.find("[2]")) << out;
  EXPECT_EQ(1u, fake::calls_of(Call::accept_one).size());
  EXPECT_EQ(1u, fake::calls_of(Call::wait_readable_for).size());
}

// Each worker runs its item once and ends done; one that closed its own
// socket is left alone by a later wake, which shuts only a socket still
// open, both ways.
TEST_F(OrchestrationTest, WorkersEndDoneAndAWakeShutsOnlyOpenSockets) {
  int runs[2] = { 0, 0 };
  Worker workers[2];
  for (int i = 0; i < 2; ++i) {
    workers[i].work = [](void* item) { ++*static_cast<int*>(item); };
    workers[i].item = &runs[i];
    workers[i].socket = 7 + i;
  }
  std::size_t started = 0;
  EXPECT_FALSE(run_workers(workers, 2, nullptr, nullptr, &started).failed());
  EXPECT_EQ(2u, started);
  EXPECT_EQ(1, runs[0]);
  EXPECT_EQ(1, runs[1]);
  EXPECT_TRUE(workers[0].done.load());
  EXPECT_TRUE(workers[1].done.load());
  EXPECT_EQ(nullptr, workers[0].thread);

  close_worker_socket(&workers[0]);
  EXPECT_EQ(net::no_socket, workers[0].socket);
  wake_worker(&workers[0]);
  wake_worker(&workers[1]);
  const std::vector<fake::CallRecord> receiving =
      fake::calls_of(Call::shut_receiving);
  const std::vector<fake::CallRecord> sending =
      fake::calls_of(Call::shut_sending);
  ASSERT_EQ(1u, receiving.size());
  ASSERT_EQ(1u, sending.size());
  EXPECT_EQ(8, receiving[0].socket);
  EXPECT_EQ(8, sending[0].socket);
  ASSERT_EQ(1u, fake::calls_of(Call::close_socket).size());
  EXPECT_EQ(7, fake::calls_of(Call::close_socket)[0].socket);
}

}  // namespace
