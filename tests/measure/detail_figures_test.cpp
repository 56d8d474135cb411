// The path's figures of the run and of an interval: what clamps, what is
// a difference and what is the moment's reading.
#include "measure/detail_figures.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Late copies past the window are taken for first copies, so more may be
// taken than were expected; the run's loss is 0 then, never below.
TEST(SeqFiguresTest, RunLossNeverGoesBelowZero) {
  SeqCount count;
  count_datagram(&count, 0, 0, 0);
  count_datagram(&count, seq_window + 1, 0, 0);
  count_datagram(&count, 0, 0, 0);  // a copy too late to be told from one
  count_tally(&count, seq_window + 2);
  EXPECT_EQ(static_cast<std::int64_t>(seq_window - 1), seq_figures(count).lost);
  for (std::uint64_t n = 1; n <= seq_window; ++n) {
    count_datagram(&count, n, 0, 0);
  }
  EXPECT_EQ(0, seq_figures(count).lost);
  EXPECT_EQ(seq_window + 2, seq_figures(count).expected);
}

// Crafted numbers and a crafted tally leave every figure in range: no
// count past 2^63 reaches the signed loss, and the interval's difference
// of two losses cannot overflow.
TEST(SeqFiguresTest, CraftedTrainsGiveFiguresInRange) {
  SeqCount count;
  count_datagram(&count, 0, 0, 0);
  const SeqFigures before = seq_figures(count);
  count_datagram(&count, std::uint64_t{ 1 } << 63, 0, 0);
  count_datagram(&count, UINT64_MAX, 0, 0);
  count_tally(&count, UINT64_MAX);
  const SeqFigures now = seq_figures(count);
  EXPECT_EQ(3u, now.untrusted);
  EXPECT_EQ(1u, now.expected);
  EXPECT_EQ(0, now.lost);
  const SeqFigures interval = seq_figures_since(now, before);
  EXPECT_EQ(2u, interval.received);
  EXPECT_EQ(3u, interval.untrusted);
  EXPECT_EQ(0, interval.lost);
  EXPECT_EQ(0, loss_percent(now));
}

// An interval's counts are differences; its jitter is the moment's, and
// its retransmits are there only when both readings have them.
TEST(DetailFiguresTest, IntervalTakesDifferencesExceptJitterAndPath) {
  DetailFigures before;
  before.seq.received = 100;
  before.seq.expected = 104;
  before.seq.lost = 4;
  before.seq.jitter_ms = 0.5;
  before.datagrams_sent = 90;
  before.retransmits = 7;
  DetailFigures now = before;
  now.seq.received = 150;
  now.seq.expected = 152;
  now.seq.lost = 2;
  now.seq.jitter_ms = 0.2;
  now.datagrams_sent = 140;
  now.retransmits = 10;
  now.path.rtt_us = 410;
  DetailFigures d = detail_figures_since(now, before);
  EXPECT_EQ(50u, d.seq.received);
  EXPECT_EQ(48u, d.seq.expected);
  EXPECT_EQ(-2, d.seq.lost);
  EXPECT_EQ(0.2, d.seq.jitter_ms);
  EXPECT_EQ(50u, d.datagrams_sent);
  EXPECT_EQ(3, d.retransmits);
  EXPECT_EQ(410, d.path.rtt_us);

  const std::int64_t absent = net::path_figure_absent;
  const struct {
    std::int64_t before;
    std::int64_t now;
    const char* why;
  } cases[] = {
    { absent, 10, "the first reading lacks them" },
    { 7, absent, "the second reading lacks them" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    before.retransmits = c.before;
    now.retransmits = c.now;
    EXPECT_EQ(absent, detail_figures_since(now, before).retransmits);
  }
}

}  // namespace
