// The interval timer and the figures derived from its readings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fakes/platform_fake.h"
#include "measure/record.h"
#include "measure/timer.h"

namespace {

// Runs the timer over a fake platform with scripted clock readings, so the expected figures can be
// worked out by hand. A test queues two wall readings and two CPU readings, then calls timer_start
// and timer_stop on one record and checks the seconds derived from its totals. The fake also keeps
// the calls made, which lets a test check their order.
class TimerTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    record_ = TestRecord();
  }

  // One timer_start and timer_stop over scripted clocks: wall readings in
  // milliseconds, CPU times as { user, system } in microseconds.
  void time_interval(std::int64_t start_ms, std::int64_t start_user,
                     std::int64_t start_system, std::int64_t stop_ms,
                     std::int64_t stop_user, std::int64_t stop_system) {
    // Readings are queued by kind of call: both wall readings go in before the CPU ones, though
    // the timer asks for wall, CPU, CPU, wall. Within a kind the start reading must come first.
    fake::queue(fake::Call::monotonic_microseconds,
                fake::returns(start_ms * 1000));
    fake::queue(fake::Call::monotonic_microseconds,
                fake::returns(stop_ms * 1000));
    fake::queue(fake::Call::process_cpu_times,
                fake::cpu_times(start_user, start_system));
    fake::queue(fake::Call::process_cpu_times,
                fake::cpu_times(stop_user, stop_system));
    timer_start(&record_);
    timer_stop(&record_);
  }

  TestRecord record_;
};

TEST_F(TimerTest, WorkedExampleAndTheOrderOfTheClocks) {
  // Wall: 109120 - 100250 = 8870 ms. User: 1370000 - 120000 = 1250000 us; system: 310000 - 40000 =
  // 270000 us; the CPU figure is their sum, 1.52 s.
  time_interval(100250, 120000, 40000, 109120, 1370000, 310000);

  EXPECT_DOUBLE_EQ(8.87, real_seconds(record_.totals));
  EXPECT_DOUBLE_EQ(1.52, cpu_seconds(record_.totals));
  EXPECT_DOUBLE_EQ(1.25, user_seconds(record_.totals));
  EXPECT_DOUBLE_EQ(0.27, system_seconds(record_.totals));

  // Start: wall clock, then CPU; stop: CPU, then wall clock, so the CPU
  // readings lie inside the wall-clock interval.
  std::vector<fake::Call> order;
  for (const fake::CallRecord& record : fake::calls()) {
    // The fake may record other platform calls; only the clocks' order is compared.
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
    // The fixture is set up once for the whole test, so each row clears the fake and the record
    // itself; no row starts from the totals of the one before.
    SetUp();
    time_interval(5000, c.start_user, 0, 5004, c.stop_user, 0);
    EXPECT_DOUBLE_EQ(c.want, cpu_seconds(record_.totals));
    EXPECT_DOUBLE_EQ(0.004, real_seconds(record_.totals));
  }
}

// The text report's figures stay on the millisecond readings; the exact
// ones keep every microsecond and no floor, for the JSON document.
TEST_F(TimerTest, ExactReadingsKeepTheMicroseconds) {
  // The readings are 250 us apart but both fall in millisecond 7000, so the text figure is the
  // floor, 0.001 s. CPU use is 120 + 7 = 127 us, yet its text figure is 0.00001 s, not 0.000127.
  fake::queue(fake::Call::monotonic_microseconds, fake::returns(7000400));
  fake::queue(fake::Call::monotonic_microseconds, fake::returns(7000650));
  fake::queue(fake::Call::process_cpu_times, fake::cpu_times(10, 20));
  fake::queue(fake::Call::process_cpu_times, fake::cpu_times(130, 27));
  timer_start(&record_);
  EXPECT_FALSE(record_.measured);
  timer_stop(&record_);
  EXPECT_TRUE(record_.measured);
  EXPECT_DOUBLE_EQ(0.001, real_seconds(record_.totals));
  EXPECT_DOUBLE_EQ(0.00001, cpu_seconds(record_.totals));
  const ExactSeconds exact = exact_seconds(record_.totals);
  EXPECT_DOUBLE_EQ(0.000250, exact.real);
  EXPECT_DOUBLE_EQ(0.000120, exact.user);
  EXPECT_DOUBLE_EQ(0.000007, exact.system);
}

// With equal readings the wall time becomes one millisecond and the CPU time ten microseconds,
// never zero.
TEST_F(TimerTest, ShortIntervalGivesTheFloors) {
  time_interval(7000, 0, 0, 7000, 0, 0);
  EXPECT_DOUBLE_EQ(0.001, real_seconds(record_.totals));
  EXPECT_DOUBLE_EQ(0.00001, cpu_seconds(record_.totals));
}

}  // namespace
