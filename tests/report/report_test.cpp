// Rate text and the result report, compared byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "measure/record.h"
#include "report/report.h"
#include "settings/settings.h"

namespace {

// Shared by set_interval, report_text and both report tests, so a figure set in one place is what
// the later print shows. SetUp replaces it whole.
TestRecord record;  // the test printed

// Puts the global settings and the record back to their defaults, since the tests write straight
// into both and a leftover verbose flag or unit would change the printed text.
class ReportTest : public testing::Test {
 protected:
  void SetUp() override {
    settings = RunSettings();
    record = TestRecord();
  }
};

// An interval opened at 0 and closed after wall, with user and system
// CPU time used in it.
void set_interval(TimeValue wall, TimeValue user, TimeValue system) {
  // The start readings are zero, so the end readings are themselves the differences the report
  // works from: an end of { 8, 870000 } is an interval of 8.87 s.
  record.totals.wall_start = { 0, 0 };
  record.totals.wall_end = wall;
  record.totals.cpu_start = CpuUsage{ { 0, 0 }, { 0, 0 } };
  record.totals.cpu_end = CpuUsage{ user, system };
}

// Returns what print_report writes to standard output for the current record. The null second
// argument is the buffer address, which only the verbose test needs.
std::string report_text() {
  // Capturing has to start before the print and end after it; the text is then compared as one
  // string, so line order and newlines count too.
  testing::internal::CaptureStdout();
  print_report(record, nullptr);
  return testing::internal::GetCapturedStdout();
}

// One row: the inputs for settings and record, then the exact text wanted. System time has no
// column because the loop passes zero for it.
struct ReportCase {
  int role;
  char unit;
  double bytes;
  TimeValue wall;
  TimeValue user;
  std::uint64_t io_calls;
  const char* want;
  const char* why;
};

TEST_F(ReportTest, LinesInOrderWithTheirFigures) {
  const ReportCase cases[] = {
    { transmit, 'm', 16777216, { 8, 870000 }, { 1, 520000 }, 2048,
      "wrex-t: 16777216 bytes in 8.87 real seconds = 14.43 Mbit/sec +++\n"
      "wrex-t: 2048 I/O calls, msec/call = 4.33, calls/sec = 230.89\n"
      "wrex-t: 1.5user 0.0sys 0:08real 17%\n",
      "worked example in Mbit: three lines without -v" },
    { receive, 'K', 0, { 0, 0 }, { 0, 0 }, 0,
      "wrex-r: 0 bytes in 0.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-r: 0 I/O calls, msec/call = inf, calls/sec = 0.00\n"
      "wrex-r: 0.0user 0.0sys 0:00real 0%\n",
      "no data, no calls, an interval of 0 divides by 0.001" },
    { receive, 'K', 0, { 10, 0 }, { 1, 0 }, 400,
      "wrex-r: 0 bytes in 10.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-r: 400 I/O calls, msec/call = 25.00, calls/sec = 40.00\n"
      "wrex-r: 1.0user 0.0sys 0:10real 10%\n",
      "milliseconds per call and calls per second" },
    { receive, 'K', 0, { 1, 0 }, { 0, 0 }, 4294967295u,
      "wrex-r: 0 bytes in 1.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-r: 4294967295 I/O calls, msec/call = 0.00, "
      "calls/sec = 4294967295.00\n"
      "wrex-r: 0.0user 0.0sys 0:01real 0%\n",
      "the call count is unsigned" },
    { receive, 'K', 0, { 1000, 0 }, { 0, 0 }, std::uint64_t{ 1 } << 32,
      "wrex-r: 0 bytes in 1000.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-r: 4294967296 I/O calls, msec/call = 0.00, "
      "calls/sec = 4294967.30\n"
      "wrex-r: 0.0user 0.0sys 16:40real 0%\n",
      "one call past 32 bits does not wrap to 0" },
    { transmit, 'K', 0, { 100000000, 0 }, { 0, 0 }, 10000000000u,
      "wrex-t: 0 bytes in 100000000.00 real seconds = 0.00 KB/sec +++\n"
      "wrex-t: 10000000000 I/O calls, msec/call = 10.00, "
      "calls/sec = 100.00\n"
      "wrex-t: 0.0user 0.0sys 27777:46:40real 0%\n",
      "a count well past 32 bits, in every figure of its line" },
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.why);
    // The framework runs SetUp once per test, not once per row, so the loop calls it again to keep
    // one row's figures out of the next.
    SetUp();
    set_side(&settings, c.role);
    settings.rate_format = c.unit;
    record.totals.bytes_moved = c.bytes;
    record.totals.io_calls = c.io_calls;
    // In the first row 1.52 s of CPU over 8.87 s gives 17%, and 8870 ms over 2048 calls gives 4.33
    // ms per call.
    set_interval(c.wall, c.user, { 0, 0 });
    EXPECT_EQ(c.want, report_text());
  }
}

// Verbose output adds the CPU rate line and the address line. 16777216 bytes are 16 MB, so 16 /
// 8.87 = 1.80 MB/sec and 16 / 1.52 = 10.53 MB per CPU second.
TEST_F(ReportTest, VerboseAddsCpuRateAndTheWholeBufferAddress) {
  if (sizeof(void*) < 8) {
    GTEST_SKIP() << "the address below needs 64-bit pointers";
  }
  set_side(&settings, transmit);
  settings.verbose = true;
  settings.rate_format = 'M';
  record.totals.bytes_moved = 16777216;
  record.totals.io_calls = 2048;
  // User and system time add up to the 1.52 CPU seconds, yet the summary line cuts each to one
  // decimal: 1.25 shows as 1.2 and 0.27 as 0.2.
  set_interval({ 8, 870000 }, { 1, 250000 }, { 0, 270000 });
  // Printed, never dereferenced.
  const void* start = reinterpret_cast<const void*>(
      static_cast<std::uintptr_t>(std::uint64_t{ 0x7f00deadbee0 }));

  testing::internal::CaptureStdout();
  print_report(record, start);
  EXPECT_EQ(
      "wrex-t: 16777216 bytes in 8.87 real seconds = 1.80 MB/sec +++\n"
      "wrex-t: 16777216 bytes in 1.52 CPU seconds = 10.53 MB/cpu sec\n"
      "wrex-t: 2048 I/O calls, msec/call = 4.33, calls/sec = 230.89\n"
      "wrex-t: 1.2user 0.2sys 0:08real 17%\n"
      "wrex-t: buffer address 0x7f00deadbee0\n",
      testing::internal::GetCapturedStdout());
}

// 10^9 bits a second (125000000 bytes) in each unit, binary and --si.
TEST(RateTextTest, SiMakesOnlyTheBitUnitsDecimal) {
  struct RateCase {
    char unit;
    bool decimal;
    const char* want;
  };
  // 10^9 / 1024 = 976562.50 Kbit, or 1000000.00 when decimal. The byte units give the same text
  // either way: 125000000 / 1024 = 122070.31 KB. The unknown letter x comes out as KB.
  const RateCase cases[] = {
    { 'k', false, "976562.50 Kbit" }, { 'k', true, "1000000.00 Kbit" },
    { 'm', false, "953.67 Mbit" },    { 'm', true, "1000.00 Mbit" },
    { 'g', false, "0.93 Gbit" },      { 'g', true, "1.00 Gbit" },
    { 'K', false, "122070.31 KB" },   { 'K', true, "122070.31 KB" },
    { 'M', true, "119.21 MB" },       { 'G', true, "0.12 GB" },
    { 'x', true, "122070.31 KB" },
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_STREQ(c.want, format_rate(c.unit, 125000000, c.decimal).text);
  }
}

}  // namespace
