// The usage summary and its elapsed-time text, from the interval's readings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "measure/record.h"
#include "report/report.h"

namespace {

// The two ends of the 32-bit range, for the row whose clock wraps: from max32 - 1 to min32 + 2 is
// four steps, shown as 0:04.
constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();

// n milliseconds in the microseconds field.
constexpr std::int32_t ms(std::int32_t n) {
  return n * 1000;
}

// Two pairs of readings and the summary wanted from their differences. An empty { } in a row is a
// reading of zero.
struct SummaryCase {
  CpuUsage r0;  // { user, system } at the start
  CpuUsage r1;  // at the end
  TimeValue b;  // wall clock at the start
  TimeValue e;  // at the end
  const char* want;
  const char* why;
};

// The sums run in hundredths of a second. In the first row T = 100 + 25 + 27 = 152 and W = 900 -
// 13 = 887, and 15200 / 887 cuts to 17%. Rounding instead of cutting at any step would change
// several rows.
TEST(UsageSummaryTest, FilledWithTruncatingArithmetic) {
  const SummaryCase cases[] = {
    { { { 0, ms(120) }, { 0, ms(40) } },
      { { 1, ms(370) }, { 0, ms(310) } },
      { 100, ms(250) },
      { 109, ms(120) },
      "1.2user 0.2sys 0:08real 17%",
      "first worked example; 0.27 s of system time shows as 0.2" },
    { {},
      { { 125, ms(500) }, { 3, ms(90) } },
      { 0, 0 },
      { 4000, 0 },
      "125.5user 3.0sys 1:06:40real 3%",
      "second worked example" },
    { {},
      { { 0, ms(30) }, { 0, 0 } },
      { 100, 0 },
      { 100, 0 },
      "0.0user 0.0sys 0:00real 300%",
      "W = 0 divides by 1" },
    { {},
      {},
      { 100, ms(5) },
      { 100, ms(5) },
      "0.0user 0.0sys 0:00real 0%",
      "nothing used" },
    { { { 0, ms(999) }, {} },
      { { 1, ms(3) }, {} },
      { 100, ms(999) },
      { 101, ms(3) },
      "0.0user 0.0sys 0:00real 100%",
      "each microsecond term truncated on its own: T = 1, W = 1" },
    { {},
      { { 1, ms(10) }, {} },
      { 100, ms(999) },
      { 102, ms(3) },
      "1.0user 0.0sys 0:01real 100%",
      "W = -99 + 200 = 101, not 100 from the whole 1.004 s" },
    { {},
      { { 300000, 0 }, {} },
      { 0, 0 },
      { 300000, 0 },
      "300000.0user 0.0sys 83:20:00real 100%",
      "T x 100 beyond 32 bits" },
    { {},
      { { 15000000, 0 }, {} },
      { 0, 0 },
      { 30000000, 0 },
      "15000000.0user 0.0sys 8333:20:00real 50%",
      "the seconds term of W beyond 32 bits" },
    { {},
      {},
      { max32 - 1, 0 },
      { min32 + 2, 0 },
      "0.0user 0.0sys 0:04real 0%",
      "wall seconds across the wrap of the count" },
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.why);
    // Only the four readings matter to the summary; the other totals stay at their initial values.
    RunTotals t = RunTotals();
    t.cpu_start = c.r0;
    t.cpu_end = c.r1;
    t.wall_start = c.b;
    t.wall_end = c.e;
    EXPECT_STREQ(c.want, format_usage_summary(t).text);
  }
}

// Minutes have no leading zero until there are hours before them, and hours are not folded into
// days: 90061 s is 25 h, 1 min and 1 s.
TEST(UsageSummaryTest, ElapsedTimeAsMinutesOrHours) {
  const struct {
    std::int64_t seconds;
    const char* want;
  } cases[] = {
    { 0, "0:00" },       { 5, "0:05" },         { 60, "1:00" },
    { 74, "1:14" },      { 3599, "59:59" },     { 3600, "1:00:00" },
    { 3725, "1:02:05" }, { 90061, "25:01:01" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    char out[32];
    format_elapsed(c.seconds, out, sizeof out);
    EXPECT_STREQ(c.want, out);
  }
}

// "25:01:01" needs nine bytes with its terminator, but the function is told it has four.
TEST(UsageSummaryTest, ElapsedTimeStaysInsideItsBuffer) {
  char out[8];
  // The filler makes a write past the fourth byte visible: the last four bytes must still be '#'
  // afterwards.
  std::memset(out, '#', sizeof out);
  format_elapsed(90061, out, 4);
  // A length below 4 means the terminator lies within the four bytes given.
  EXPECT_LT(std::strlen(out), 4u);
  EXPECT_EQ(std::string(4, '#'), std::string(out + 4, 4));
}

}  // namespace
