/*
 * Checks the text of progress notes and failure reports, and that each goes to its own stream.
 * Notes belong on stdout and failures on stderr, so both streams are captured and the other one
 * must stay empty. The tag, wrex-r or wrex-t, follows the side that set_side puts in the global
 * settings, which each test resets when its loop is done.
 */
#include "report/messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "settings/settings.h"

namespace {

struct NoteCase {
  int role;
  const char* word;
  const char* line;
};

TEST(ProgressNoteTest, RoleTaggedLineOnStdout) {
  const NoteCase cases[] = {
    { receive, "socket", "wrex-r: socket\n" },
    { transmit, "socket", "wrex-t: socket\n" },
    { transmit, "connect", "wrex-t: connect\n" },
    { receive, "rcvbuf", "wrex-r: rcvbuf\n" },
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.line);
    set_side(&settings, c.role);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    progress_note(c.word);
    // Stdout is released before the first check, because gtest prints its failure messages there
    // and they would end up in the captured text.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.line, out);
  }
  settings = RunSettings();
}

struct FailureCase {
  int role;
  // The Windows Sockets code comes first, then the system's error number, as in 10061 beside
  // ECONNREFUSED.
  net::NetError error;
  const char* label;
  // Selects the other form of report, which has no role tag and does print the first code, here
  // 10048.
  bool bind;
  const char* report;  // the whole of stderr
};

// The report gives the system's number and text, never the Windows Sockets
// code beside them; a number the C library has no text for still gets its
// generic text.
TEST(FailureTest, RoleTaggedLinesOrTheBindFailuresOwn) {
  const FailureCase cases[] = {
    { transmit,
      { 10061, ECONNREFUSED },
      "connect",
      false,
      "wrex-t: connect: Connection refused\nerrno=111\n" },
    { receive,
      { 10061, ECONNREFUSED },
      "connect",
      false,
      "wrex-r: connect: Connection refused\nerrno=111\n" },
    { receive, net::c_library_error(ENOMEM), "malloc", false,
      "wrex-r: malloc: Cannot allocate memory\n"
      "errno=12\n" },
    { transmit,
      { 10058, EPIPE },
      "IO",
      false,
      "wrex-t: IO: Broken pipe\nerrno=32\n" },
    { transmit,
      { 0, 0 },
      "connect",
      false,
      "wrex-t: connect: Success\nerrno=0\n" },
    { receive,
      { net::code_system_failure, 9999 },
      "setsockopt: rcvbuf",
      false,
      "wrex-r: setsockopt: rcvbuf: Unknown error 9999\nerrno=9999\n" },
    { receive,
      { 10048, EADDRINUSE },
      "bind",
      true,
      "bind: 10048 is the error\nbind: Address already in use\n" },
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.report);
    set_side(&settings, c.role);
    Failure failure = failure_of(c.label, c.error);
    // failure_of takes just the label and the error, so the flag is set afterwards.
    failure.bind = c.bind;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_failure(TestRecord(), failure);
    EXPECT_EQ(c.report, testing::internal::GetCapturedStderr());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
  }
  settings = RunSettings();
}

}  // namespace
