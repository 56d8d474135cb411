// --detail's lines, byte for byte, from the figures they are given.
#include "report/detail.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SeqDetailTest, LineOfTheRunAndOfAnInterval) {
  SeqCount count;
  for (std::uint64_t n = 0; n < 1000; ++n) {
    if (n % 250 != 7) {  // 4 lost
      count_datagram(&count, n, 0, 0);
    }
  }
  count_datagram(&count, 3, 0, 0);  // a copy
  count_tally(&count, 1002);        // and 2 lost at the tail
  const SeqFigures run = seq_figures(count);
  EXPECT_EQ(std::string("997 datagrams, 6 lost (0.599%), 0 out of order, "
                        "1 duplicated, jitter 0.000 ms"),
            format_seq_detail(run).text);

  SeqFigures before = run;
  before.received = 990;
  before.expected = 990;
  before.lost = 8;  // more than now: some came late
  const SeqFigures interval = seq_figures_since(run, before);
  EXPECT_EQ(-2, interval.lost);
  EXPECT_EQ(std::string("7 datagrams, -2 lost (-16.667%), 0 out of order, "
                        "0 duplicated, jitter 0.000 ms"),
            format_seq_detail(interval).text);
  EXPECT_EQ(0, loss_percent(SeqFigures())) << "none expected, none lost";
}

TEST(PathDetailTest, FiguresOrUnknownNeverZero) {
  struct PathCase {
    std::int64_t retransmits;
    net::PathFigures figures;
    const char* want;
  };
  const std::int64_t absent = net::path_figure_absent;
  const PathCase cases[] = {
    { 1203,
      { 1203, 410, 50, 2202010 },
      "1203 retransmits, rtt 0.41 ms (var 0.05), cwnd 2.1 MB" },
    { 0,
      { 0, 25, 12, 65536 },
      "0 retransmits, rtt 0.03 ms (var 0.01), cwnd 64.0 KB" },
    { 3,
      { 3, 1500, absent, 14480 },
      "3 retransmits, rtt 1.50 ms (var unknown), cwnd 14.1 KB" },
    { 0,
      { 0, 25, 12, 512 },
      "0 retransmits, rtt 0.03 ms (var 0.01), cwnd 512 B" },
    { 0,
      { 0, 25, 12, 1048576 },
      "0 retransmits, rtt 0.03 ms (var 0.01), cwnd 1.0 MB" },
    { 0,
      { 0, 25, 12, 1048575 },
      "0 retransmits, rtt 0.03 ms (var 0.01), cwnd 1024.0 KB" },
    { absent, net::PathFigures(),
      "unknown retransmits, rtt unknown (var unknown), cwnd unknown" },
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(std::string(c.want),
              format_path_detail(c.retransmits, c.figures).text);
  }
}

// Which side has a line: a --seq receiver its counts, a --seq transmitter
// its datagrams sent, a TCP transmitter its connection's figures; a TCP
// receiver and a UDP side without --seq none, not a line of unknowns.
TEST(DetailLineTest, EachSideItsOwnLineOrNone) {
  DetailFigures figures;
  figures.datagrams_sent = 12;
  const struct {
    bool udp;
    bool seq;
    bool transmitter;
    const char* want;
  } cases[] = {
    { true, true, false,
      "0 datagrams, 0 lost (0.000%), 0 out of order, 0 duplicated, "
      "jitter 0.000 ms" },
    { true, true, true, "12 datagrams sent" },
    { false, false, true,
      "unknown retransmits, rtt unknown (var unknown), cwnd unknown" },
    { false, false, false, "" },
    { true, false, true, "" },
    { true, false, false, "" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(std::string(c.want),
              format_detail(figures, c.udp, c.seq, c.transmitter).text);
  }
}

}  // namespace
