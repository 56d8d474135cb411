// The usage summary, elapsed-time text and the interval timer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fakes/platform_fake.h"
#include "measure/timer.h"
#include "measure/totals.h"

namespace {

constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();

// n milliseconds in the microseconds field.
constexpr std::int32_t ms(std::int32_t n) {
  return n * 1000;
}

struct SummaryCase {
  CpuUsage r0;  // { user, system } at the start
  CpuUsage r1;  // at the end
  TimeValue b;  // wall clock at the start
  TimeValue e;  // at the end
  const char* want;
  const char* why;
};

TEST(UsageSummaryTest, TemplateFilledWithTruncatingArithmetic) {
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
    char out[usage_text_size];
    format_usage_summary(c.r0, c.r1, c.e, c.b, out, sizeof out);
    EXPECT_STREQ(c.want, out);
  }
}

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

TEST(UsageSummaryTest, ElapsedTimeStaysInsideItsBuffer) {
  char out[8];
  std::memset(out, '#', sizeof out);
  format_elapsed(90061, out, 4);
  EXPECT_LT(std::strlen(out), 4u);
  EXPECT_EQ(std::string(4, '#'), std::string(out + 4, 4));
}

class TimerTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    totals = RunTotals();
  }

  // One timer_start and timer_stop over scripted clocks: wall readings in
  // milliseconds, CPU times as { user, system } in microseconds.
  void time_interval(std::int64_t start_ms, std::int64_t start_user,
                     std::int64_t start_system, std::int64_t stop_ms,
                     std::int64_t stop_user, std::int64_t stop_system) {
    fake::queue(fake::Call::monotonic_microseconds,
                fake::returns(start_ms * 1000));
    fake::queue(fake::Call::monotonic_microseconds,
                fake::returns(stop_ms * 1000));
    fake::queue(fake::Call::process_cpu_times,
                fake::cpu_times(start_user, start_system));
    fake::queue(fake::Call::process_cpu_times,
                fake::cpu_times(stop_user, stop_system));
    timer_start();
    timer_stop(totals.usage_text, usage_text_size);
  }
};

TEST_F(TimerTest, WorkedExampleAndTheOrderOfTheClocks) {
  time_interval(100250, 120000, 40000, 109120, 1370000, 310000);

  EXPECT_DOUBLE_EQ(8.87, totals.real_seconds);
  EXPECT_DOUBLE_EQ(1.52, totals.cpu_seconds);
  EXPECT_STREQ("1.2user 0.2sys 0:08real 17%", totals.usage_text);

  // Start: wall clock, then CPU; stop: CPU, then wall clock, so the CPU
  // readings lie inside the wall-clock interval.
  std::vector<fake::Call> order;
  for (const fake::CallRecord& record : fake::calls()) {
    if (record.call == fake::Call::monotonic_microseconds ||
        record.call == fake::Call::process_cpu_times) {
      order.push_back(record.call);
    }
  }
  const std::vector<fake::Call> want = { fake::Call::monotonic_microseconds,
                                         fake::Call::process_cpu_times,
                                         fake::Call::process_cpu_times,
                                         fake::Call::monotonic_microseconds };
  EXPECT_EQ(want, order);
}

TEST_F(TimerTest, CpuSecondsNeverBelowTheFloor) {
  const struct {
    std::int64_t start_user;
    std::int64_t stop_user;
    double want;
    const char* why;
  } cases[] = {
    { 1000, 1000, 0.00001, "no CPU time used" },
    { 5000000, 0, 0.00001, "negative, as after a failed sample" },
    { 0, 1000, 0.001, "one millisecond is kept" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    time_interval(5000, c.start_user, 0, 5004, c.stop_user, 0);
    EXPECT_DOUBLE_EQ(c.want, totals.cpu_seconds);
    EXPECT_DOUBLE_EQ(0.004, totals.real_seconds);
  }
}

TEST_F(TimerTest, ShortIntervalGivesZerosAndTheFloor) {
  time_interval(7000, 0, 0, 7000, 0, 0);
  EXPECT_EQ(0.0, totals.real_seconds);
  EXPECT_DOUBLE_EQ(0.00001, totals.cpu_seconds);
  EXPECT_STREQ("0.0user 0.0sys 0:00real 0%", totals.usage_text);
}

TEST_F(TimerTest, SummaryCutToTheDestination) {
  char destination[16];
  std::memset(destination, '#', sizeof destination);
  fake::queue(fake::Call::process_cpu_times, fake::cpu_times(120000, 40000));
  fake::queue(fake::Call::process_cpu_times, fake::cpu_times(1370000, 310000));
  timer_start();
  timer_stop(destination, 10);
  EXPECT_STREQ("1.2user 0", destination);
  EXPECT_EQ(std::string(6, '#'), std::string(destination + 10, 6));
}

}  // namespace
