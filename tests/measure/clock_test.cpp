// Time arithmetic and the two clocks, read through the platform test double.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fakes/platform_fake.h"
#include "measure/clock.h"

namespace {

// The extremes of a 32-bit seconds count, used to build cases on both sides of its wrap: one
// second after max32 is min32.
constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();

// Compares field by field, so { 0, 1000000 } and { 1, 0 } differ though they are the same length
// of time; the carry cases depend on that. A mismatch is reported at these lines, so the
// table-driven tests add a trace to tell which row failed.
void expect_time(const TimeValue& want, const TimeValue& got) {
  EXPECT_EQ(want.seconds, got.seconds);
  EXPECT_EQ(want.microseconds, got.microseconds);
}

struct ArithmeticCase {
  TimeValue a;
  TimeValue b;
  TimeValue want;
  const char* why;
};

// The carry is taken once and only above 1000000: 600000 + 401000 gives 1001000, so one second and
// 1000 are left, while 1000000 + 1000000 carries one second and leaves 1000000.
TEST(TimeArithmeticTest, AddCarriesOnlyAboveOneMillion) {
  const ArithmeticCase cases[] = {
    { { 0, 600000 }, { 0, 400000 }, { 0, 1000000 }, "exactly 1000000 stays" },
    { { 0, 600000 }, { 0, 401000 }, { 1, 1000 }, "1001000 carries" },
    { { 0, 999999 }, { 0, 2 }, { 1, 1 }, "1000001 carries" },
    { { 1, 500000 }, { 2, 250000 }, { 3, 750000 }, "no carry" },
    { { 0, 1000000 }, { 0, 1000000 }, { 1, 1000000 }, "one carry at most" },
    { { max32, 0 }, { 1, 0 }, { min32, 0 }, "seconds wrap, never overflow" },
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(c.why);
    TimeValue got;
    time_add(&got, c.a, c.b);
    expect_time(c.want, got);
  }
}

TEST(TimeArithmeticTest, SubtractBorrowsOnce) {
  // In the wrap row the seconds differ by 3 modulo 2^32, and 100000 - 900000 borrows one of them,
  // which leaves 2 s and 200000.
  const ArithmeticCase cases[] = {
    { { 5, 100000 }, { 3, 200000 }, { 1, 900000 }, "borrow a second" },
    { { 7, 250000 }, { 7, 250000 }, { 0, 0 }, "a value less itself" },
    { { 2, 1000000 }, { 0, 0 }, { 2, 1000000 }, "1000000 is kept" },
    { { 4, 500000 }, { 5, 0 }, { -1, 500000 }, "negative seconds" },
    { { 0, 0 }, { 1, 0 }, { -1, 0 }, "negative result" },
    { { min32 + 1, 100000 },
      { max32 - 1, 900000 },
      { 2, 200000 },
      "a difference across the wrap of the seconds count" },
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(c.why);
    TimeValue got;
    time_subtract(&got, c.a, c.b);
    expect_time(c.want, got);
  }
}

class ClockTest : public testing::Test {
 protected:
  // Results left in a queue, or the clock's last reading, would otherwise carry over into the next
  // test.
  void SetUp() override {
    fake::reset();
  }
};

TEST_F(ClockTest, WallClockKeepsItsMillisecondsAndWrapsItsSeconds) {
  const std::int64_t second = 1000000;
  fake::queue(fake::Call::monotonic_microseconds,
              fake::returns(12345 * second + 999999));
  fake::queue(fake::Call::monotonic_microseconds,
              fake::returns(max32 * second + 500000));
  // The 64-bit 2 keeps the sum from overflowing an int. This reading's seconds wrap to min32 + 1,
  // yet less max32 they still give 2, and the borrow for 250000 - 500000 makes that 1 s and
  // 750000.
  fake::queue(fake::Call::monotonic_microseconds,
              fake::returns((max32 + std::int64_t{ 2 }) * second + 250000));
  TimeValue first, before, after;
  // The samples take the queued readings in order, so these calls must follow the order of the
  // queue calls above.
  sample_wall_clock(&first);
  sample_wall_clock(&before);
  sample_wall_clock(&after);

  expect_time({ 12345, 999000 }, first);
  TimeValue d;
  time_subtract(&d, after, before);
  expect_time({ 1, 750000 }, d);
}

TEST_F(ClockTest, CpuTimesInWholeMilliseconds) {
  const struct {
    std::int64_t user_us;
    std::int64_t system_us;
    TimeValue want_user;
    TimeValue want_system;
    const char* why;
  } cases[] = {
    { 999,
      123456700,
      { 0, 0 },
      { 123, 456000 },
      "2 min 3.4567 s; below a millisecond dropped" },
    { 1000,
      5000000000,
      { 0, 1000 },
      { 5000, 0 },
      "a count of microseconds beyond 32 bits" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fake::queue(fake::Call::process_cpu_times,
                fake::cpu_times(c.user_us, c.system_us));
    CpuUsage usage;
    sample_cpu_usage(&usage);
    expect_time(c.want_user, usage.user);
    expect_time(c.want_system, usage.system);
  }
}

TEST_F(ClockTest, FailedProcessTimesReadAsFourZeros) {
  fake::queue(fake::Call::process_cpu_times, fake::fails(0, 0));
  // Starts nonzero, so the zeros expected below must have been written by the sampling call.
  CpuUsage usage = { { 7, 7000 }, { 8, 8000 } };
  sample_cpu_usage(&usage);
  expect_time({ 0, 0 }, usage.user);
  expect_time({ 0, 0 }, usage.system);
}

}  // namespace
