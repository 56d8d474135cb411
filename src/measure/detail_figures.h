// What the path did, as counts of numbered datagrams (--seq) or a TCP
// connection's own figures, for the run or one interval: the numbers that
// --detail words and the JSON report carries.
#pragma once

#include <cstdint>

#include "measure/seq_count.h"
#include "measure/totals.h"
#include "platform/platform.h"

// The receiver's counts of numbered datagrams at a moment, or their
// growth over an interval.
struct SeqFigures {
  std::uint64_t received = 0;  // duplicates included
  std::uint64_t duplicated = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t without_header = 0;
  std::uint64_t untrusted = 0;  // numbers no transmitter sends
  std::uint64_t expected = 0;  // numbered by the transmitter (see SeqCount)
  // Expected minus taken. Over an interval it may be below 0: a datagram
  // overtaken at one interval's end and arriving in the next counts as lost
  // in the first and found in the second. Each side of that difference
  // lies in 0 to 2^63 - 1, so it cannot overflow.
  std::int64_t lost = 0;
  double jitter_ms = 0;  // at the moment; never a difference
};

SeqFigures seq_figures(const SeqCount& count);
// The growth from before to now; the jitter is now's.
SeqFigures seq_figures_since(const SeqFigures& now, const SeqFigures& before);

// Lost as a share of expected, in percent; 0 when none were expected.
double loss_percent(const SeqFigures& figures);

// The path's figures of a run or an interval.
struct DetailFigures {
  SeqFigures seq;                    // a --seq receiver's
  std::uint64_t datagrams_sent = 0;  // a --seq transmitter's
  // A TCP transmitter's segments sent again (since the connection opened,
  // or in the interval), and its connection's figures.
  std::int64_t retransmits = net::path_figure_absent;
  net::PathFigures path;
};

// The growth of the counts from before to now; the jitter and the TCP
// figures are now's, and the retransmits absent unless both have them.
DetailFigures detail_figures_since(const DetailFigures& now,
                                   const DetailFigures& before);

// The figures of the whole run.
DetailFigures detail_figures(const RunTotals& t);
