// Rate text and the result report, compared byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "measure/report.h"
#include "measure/totals.h"
#include "run/settings.h"
#include "setup/transfer_buffer.h"

namespace {

// Pins the text of format_rate and print_report. format_rate is tested through its arguments and
// the value it returns, whereas print_report takes its input from the globals settings, totals and
// transfer_buffer and writes to standard output. Report tests therefore fill the globals first,
// then capture the output around the call. The fixture puts the globals back to their initial
// values before each of its tests, which matters because print_report also writes to totals.
class ReportTest : public testing::Test {
 protected:
  void SetUp() override {
    settings = RunSettings();
    totals = RunTotals();
    transfer_buffer = TransferBuffer();
  }
};

// Capitals count bytes and small letters bits, eight times as many; each step up divides by 1024,
// and an unknown letter falls back to KB. For 'k' and 1000 bytes that is 8000 / 1024 = 7.8125,
// printed as 7.81.
TEST(FormatRateTest, RateInEachUnit) {
  const struct {
    char unit;
    double bytes_per_second;
    const char* want;
  } cases[] = {
    { 'G', 1048576, "0.00 GB" },
    { 'M', 1048576, "1.00 MB" },
    { 'g', 1048576, "0.01 Gbit" },
    { 'k', 1048576, "8192.00 Kbit" },
    { 'm', 1048576, "8.00 Mbit" },
    { 'K', 1048576, "1024.00 KB" },
    { 'x', 1048576, "1024.00 KB" },
    { '\0', 1048576, "1024.00 KB" },
    { 'k', 1000, "7.81 Kbit" },
    { 'K', 1000, "0.98 KB" },
    // A giga is 1024^3 too: 10^9 would print 1.00 in both rows.
    { 'G', 1e9, "0.93 GB" },
    { 'g', 125e6, "0.93 Gbit" },
    { 'G', 5368709120.0, "5.00 GB" },
    { 'g', 5368709120.0, "40.00 Gbit" },
  };
  for (const auto& c : cases) {
    // The unit is shown as a number because one row's is the null character.
    SCOPED_TRACE(testing::Message() << "unit " << static_cast<int>(c.unit)
                                    << ", " << c.bytes_per_second);
    EXPECT_STREQ(c.want, format_rate(c.unit, c.bytes_per_second).text);
  }
}

TEST(FormatRateTest, DependsOnItsArgumentsAlone) {
  // A plain TEST has no fixture to reset the globals, so it does so itself before choosing a
  // format that differs from the argument.
  settings = RunSettings();
  settings.rate_format = 'G';
  EXPECT_STREQ("1024.00 KB", format_rate('K', 1048576).text);
  // An earlier text is a value of its own, not a buffer the next call reuses.
  RateText first = format_rate('M', 1048576);
  // Both texts are made before either is compared; checking the first at once would not notice a
  // shared buffer.
  RateText second = format_rate('m', 1048576);
  EXPECT_STREQ("1.00 MB", first.text);
  EXPECT_STREQ("8.00 Mbit", second.text);
}

// 63 characters and the terminator make 64. The number alone fills them, so neither decimals nor
// unit survive the cut.
TEST(FormatRateTest, RateTooLongForItsBufferIsCut) {
  // Some 300 digits, cut to what the text's buffer holds.
  EXPECT_EQ(63u, std::strlen(format_rate('K', 1e300).text));
}

// Input and expected output of one report. The usage text is expected on the last line unchanged,
// even when empty.
struct ReportCase {
  int role;
  int verbose;
  char unit;
  double bytes;
  double real_seconds;
  double cpu_seconds;
  std::uint64_t io_calls;
  const char* usage;
  const char* want;
  const char* why;
};

TEST_F(ReportTest, LinesInOrderWithTheirFigures) {
  // Worked for the first row: 16777216 / 8.87 * 8 / 1048576 = 14.43 Mbit/sec, 8870 ms / 2048 =
  // 4.33 and 2048 / 8.87 = 230.89. With no calls the time per call is a division by zero and
  // prints as inf.
  const ReportCase cases[] = {
    { transmit, 0, 'm', 16777216, 8.87, 1.52, 2048,
      "1.2user 0.2sys 0:08real 17%",
      "wrex-t: 16777216 bytes in 8.87 real seconds = 14.43 Mbit/sec +++\n"
      "wrex-t: 2048 I/O calls, msec/call = 4.33, calls/sec = 230.89\n"
      "wrex-t: 1.2user 0.2sys 0:08real 17%\n",
      "worked example in Mbit: three lines without -v" },
    { receive, 0, 'K', 0, 0, 0.00001, 0, "0.0user 0.0sys 0:00real 0%",
      "wrex-r: 0 bytes in 0.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-r: 0 I/O calls, msec/call = inf, calls/sec = 0.00\n"
      "wrex-r: 0.0user 0.0sys 0:00real 0%\n",
      "no data, no calls, real seconds 0" },
    { receive, 0, 'K', 1024, -2.5, 0.00001, 4, "",
      "wrex-r: 1024 bytes in 0.00 real seconds = 1000.00 KB/sec +++\n"
      "wrex-r: 4 I/O calls, msec/call = 0.25, calls/sec = 4000.00\n"
      "wrex-r: \n",
      "a negative interval divides by 0.001" },
    { receive, 0, 'K', 0, 10, 1, 400, "x",
      "wrex-r: 0 bytes in 10.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-r: 400 I/O calls, msec/call = 25.00, calls/sec = 40.00\n"
      "wrex-r: x\n",
      "milliseconds per call and calls per second" },
    { receive, 0, 'K', 0, 1, 1, 4294967295u, "x",
      "wrex-r: 0 bytes in 1.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-r: 4294967295 I/O calls, msec/call = 0.00, "
      "calls/sec = 4294967295.00\n"
      "wrex-r: x\n",
      "the call count is unsigned" },
    { receive, 0, 'K', 0, 1000, 1, std::uint64_t{ 1 } << 32, "x",
      "wrex-r: 0 bytes in 1000.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-r: 4294967296 I/O calls, msec/call = 0.00, "
      "calls/sec = 4294967.30\n"
      "wrex-r: x\n",
      "one call past 32 bits does not wrap to 0" },
    { transmit, 0, 'K', 0, 100000000, 1, 10000000000u, "x",
      "wrex-t: 0 bytes in 100000000.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-t: 10000000000 I/O calls, msec/call = 10.00, "
      "calls/sec = 100.00\n"
      "wrex-t: x\n",
      "a count well past 32 bits, in every figure of its line" },
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.why);
    // The fixture calls this once per test, not per row, so it is repeated here to clear what the
    // previous report stored.
    SetUp();
    settings.role = c.role;
    settings.verbose = c.verbose;
    settings.rate_format = c.unit;
    totals.bytes_moved = c.bytes;
    totals.real_seconds = c.real_seconds;
    totals.cpu_seconds = c.cpu_seconds;
    totals.io_calls = c.io_calls;
    std::snprintf(totals.usage_text, sizeof totals.usage_text, "%s", c.usage);

    testing::internal::CaptureStdout();
    print_report();
    EXPECT_EQ(c.want, testing::internal::GetCapturedStdout());
    // Written as a negation so that zero and negative times both enter. The report prints 0.00 for
    // them but computes with 0.001: 1024 bytes become 1000.00 KB/sec.
    if (!(c.real_seconds > 0)) {
      EXPECT_EQ(0.001, totals.real_seconds) << "the floor is stored back";
    }
  }
}

TEST_F(ReportTest, VerboseAddsCpuRateAndTheWholeBufferAddress) {
  // The address needs 47 bits; a 32-bit pointer would keep only 0xdeadbee0 and the expected text
  // could not match.
  if (sizeof(void*) < 8) {
    GTEST_SKIP() << "the address below needs 64-bit pointers";
  }
  settings.role = transmit;
  settings.verbose = 1;
  settings.rate_format = 'M';
  totals.bytes_moved = 16777216;
  totals.real_seconds = 8.87;
  totals.cpu_seconds = 1.52;
  totals.io_calls = 2048;
  std::snprintf(totals.usage_text, sizeof totals.usage_text, "%s",
                "1.2user 0.2sys 0:08real 17%");
  // Printed, never dereferenced.
  transfer_buffer.start = reinterpret_cast<char*>(
      static_cast<std::uintptr_t>(std::uint64_t{ 0x7f00deadbee0 }));

  testing::internal::CaptureStdout();
  print_report();
  // Verbose output puts the CPU rate second, 16 MB / 1.52 = 10.53, and the address last.
  EXPECT_EQ(
      "wrex-t: 16777216 bytes in 8.87 real seconds = 1.80 MB/sec +++\n"
      "wrex-t: 16777216 bytes in 1.52 CPU seconds = 10.53 MB/cpu sec\n"
      "wrex-t: 2048 I/O calls, msec/call = 4.33, calls/sec = 230.89\n"
      "wrex-t: 1.2user 0.2sys 0:08real 17%\n"
      "wrex-t: buffer address 0x7f00deadbee0\n",
      testing::internal::GetCapturedStdout());
}

}  // namespace
