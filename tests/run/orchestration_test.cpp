// How run/ puts tests together, over the platform double (which runs a
// thread in the caller): what a server checks before its first test, and
// how streams that never came end the test.
#include <gtest/gtest.h>

#include <string>

#include "fakes/platform_fake.h"
#include "run/run.h"
#include "run/serve.h"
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

}  // namespace
