// The POSIX layer's signals: the ignored SIGPIPE. Each case runs in a
// forked child, so nothing the layer sets reaches the other tests; the
// child reports on a pipe.
#include "platform/platform.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "child.h"

namespace {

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
