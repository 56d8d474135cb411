// The end of a run bounded in time and the lines of --interval, over a
// scripted clock.
#include <cstdint>
#include <vector>

#include "fakes/platform_fake.h"
#include "measure/record.h"
#include "report/intervals.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "transfer/phase_clock.h"

#include <gtest/gtest.h>

namespace {

using fake::Call;

class PhaseClockTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    settings = RunSettings();
    settings.json = true;  // the lines are kept, not printed
    record_ = TestRecord();
    clock_ = PhaseClock();
  }
  PhaseClock clock_;
  // The record, with the plan of the settings as the test has set them.
  TestRecord* planned() {
    plan_ = plan_test(settings, record_.stream);
    record_.plan = &plan_;
    return &record_;
  }
  TestPlan plan_;
  TestRecord record_;
  static void clock_reads(double seconds) {
    fake::queue(Call::monotonic_microseconds,
                fake::returns(static_cast<std::int64_t>(seconds * 1e6 + 0.5)));
  }
};

TEST_F(PhaseClockTest, WithoutTimeOrIntervalTheClockIsNeverRead) {
  EXPECT_FALSE(phase_clock_watched(plan_test(settings, 0)));
  phase_clock_start(&clock_, planned());
  phase_clock_finish(&clock_, planned());
  EXPECT_TRUE(fake::calls_of(Call::monotonic_microseconds).empty());
  EXPECT_TRUE(record_.intervals.empty());
  EXPECT_EQ(0, phase_wake_microseconds(plan_test(settings, 0)));
}

TEST_F(PhaseClockTest, TimeIsUpAtTheFirstTickPastIt) {
  settings.run_seconds = 2.5;
  clock_reads(100);
  phase_clock_start(&clock_, planned());
  const struct {
    double at;
    bool go_on;
  } ticks[] = { { 100.1, true }, { 102.4999, true }, { 102.5, false } };
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.at);
    clock_reads(t.at);
    EXPECT_EQ(t.go_on, phase_clock_tick(&clock_, planned()));
  }
}

struct Line {
  double start, end, bytes;
};

// Each line waits a tenth of an interval past its boundary and carries the
// bytes counted at the last tick before the boundary, so the call that
// ended past it (the buffer that crossed it) counts in the later line; a
// tail shorter than a tenth is folded into the last line, a longer one is
// a line of its own, and a tick late by several intervals owes a line for
// each.
TEST_F(PhaseClockTest, IntervalLines) {
  const struct {
    std::vector<std::vector<double>> ticks;  // { seconds, bytes counted }
    double finish_at;
    double finish_bytes;
    std::vector<Line> want;
    const char* why;
  } cases[] = {
    { { { 0.3, 100 }, { 0.51, 200 }, { 0.56, 300 }, { 1.2, 400 } },
      2.004,
      500,
      { { 0, 0.5, 100 }, { 0.5, 1.0, 200 }, { 1.0, 1.5, 100 },
        { 1.5, 2.004, 100 } },
      "four lines over 2 s, the short tail folded in" },
    { { { 0.3, 100 } },
      0.53,
      200,
      { { 0, 0.53, 200 } },
      "a run ending 0.03 s past a boundary folds its tail in" },
    { { { 0.51, 100 }, { 0.6, 150 } },
      0.8,
      150,
      { { 0, 0.5, 0 }, { 0.5, 0.8, 150 } },
      "a tail of 0.3 s is a line of its own; the buffer that ended at "
      "0.51 s is in it" },
    { { { 1.8, 100 } },
      1.8,
      100,
      { { 0, 0.5, 0 }, { 0.5, 1.0, 0 }, { 1.0, 1.5, 0 }, { 1.5, 1.8, 100 } },
      "a tick late by three intervals: the call that ended there is in the "
      "last" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.interval_seconds = 0.5;
    clock_reads(0);
    phase_clock_start(&clock_, planned());
    for (const std::vector<double>& t : c.ticks) {
      clock_reads(t[0]);
      record_.totals.bytes_moved = t[1];
      EXPECT_TRUE(phase_clock_tick(&clock_, planned()));
    }
    clock_reads(c.finish_at);
    record_.totals.bytes_moved = c.finish_bytes;
    phase_clock_finish(&clock_, planned());
    const std::vector<IntervalFigures>& got = record_.intervals;
    ASSERT_EQ(c.want.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(c.want[i].start, got[i].start_seconds, 1e-9);
      EXPECT_NEAR(c.want[i].end, got[i].end_seconds, 1e-9);
      EXPECT_EQ(c.want[i].bytes, got[i].bytes);
    }
  }
  EXPECT_EQ(50000, phase_wake_microseconds(plan_test(settings, 0)));
}

// --omit: the sender's omitted seconds run from its start and lengthen the
// run by them; their lines are marked and never kept; at the first tick
// past them every count starts again and the clock reopens there, so the
// lines and the deadline count from it.
TEST_F(PhaseClockTest, OmittedSecondsStartEveryFigureAgain) {
  settings.sends = true;
  settings.run_seconds = 2;
  settings.omit_seconds = 1;
  settings.interval_seconds = 0.5;
  EXPECT_TRUE(phase_clock_watched(plan_test(settings, 0)));
  clock_reads(100);
  phase_clock_start(&clock_, planned());
  clock_reads(100.3);
  record_.totals.bytes_moved = 100;
  EXPECT_TRUE(phase_clock_tick(&clock_, planned()));
  clock_reads(100.56);
  record_.totals.bytes_moved = 200;
  EXPECT_TRUE(phase_clock_tick(&clock_, planned()));
  ASSERT_EQ(1u, record_.intervals.size());
  EXPECT_TRUE(record_.intervals[0].omitted);
  EXPECT_EQ(100, record_.intervals[0].bytes);

  // Past the omitted second: the tick, the timer's wall clock, the reopen.
  for (int i = 0; i < 3; ++i) {
    clock_reads(101.02);
  }
  record_.totals.bytes_moved = 300;
  record_.totals.io_calls = 30;
  record_.totals.datagrams_sent = 30;
  record_.totals.seq.next_sequence = 30;
  record_.totals.seq.received = 29;
  EXPECT_TRUE(phase_clock_tick(&clock_, planned()));
  EXPECT_TRUE(record_.intervals.empty());
  EXPECT_EQ(0, record_.totals.bytes_moved);
  EXPECT_EQ(0u, record_.totals.io_calls);
  EXPECT_EQ(0u, record_.totals.datagrams_sent);
  EXPECT_EQ(0u, record_.totals.seq.received);
  EXPECT_EQ(30u, record_.totals.seq.first_counted);
  EXPECT_EQ(101020000, record_.totals.exact_start.wall_us);

  const struct {
    double at, bytes;
    bool go_on;
  } ticks[] = { { 101.6, 100, true }, { 103.0199, 900, true },
                { 103.02, 1000, false } };
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.at);
    clock_reads(t.at);
    record_.totals.bytes_moved = t.bytes;
    EXPECT_EQ(t.go_on, phase_clock_tick(&clock_, planned()));
  }
  clock_reads(103.02);
  phase_clock_finish(&clock_, planned());
  double sum = 0;
  for (const IntervalFigures& line : record_.intervals) {
    EXPECT_FALSE(line.omitted);
    sum += line.bytes;
  }
  EXPECT_EQ(4u, record_.intervals.size());
  EXPECT_NEAR(2.0, record_.intervals.back().end_seconds, 1e-9);
  EXPECT_EQ(1000, sum);
}

// A receiver omits from its first data, however long it waited for it,
// and only once; without --time it has no deadline.
TEST_F(PhaseClockTest, AReceiverOmitsFromItsFirstData) {
  settings.omit_seconds = 1;
  clock_reads(100);
  phase_clock_start(&clock_, planned());
  clock_reads(105);
  EXPECT_TRUE(phase_clock_tick(&clock_, planned()));
  clock_reads(105);
  phase_clock_first_data(plan_test(settings, 0), &clock_);
  record_.totals.bytes_moved = 50;
  clock_reads(105.9);
  EXPECT_TRUE(phase_clock_tick(&clock_, planned()));
  EXPECT_EQ(50, record_.totals.bytes_moved);
  for (int i = 0; i < 3; ++i) {
    clock_reads(106);
  }
  EXPECT_TRUE(phase_clock_tick(&clock_, planned()));
  EXPECT_EQ(0, record_.totals.bytes_moved);
  phase_clock_first_data(plan_test(settings, 0),
                         &clock_);  // the first bytes after it: no effect
  record_.totals.bytes_moved = 70;
  clock_reads(200);
  EXPECT_TRUE(phase_clock_tick(&clock_, planned()));
  EXPECT_EQ(70, record_.totals.bytes_moved);
}

}  // namespace
