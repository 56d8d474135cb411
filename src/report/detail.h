// --detail and --json: what the path did, as counts of numbered datagrams
// (--seq) or a TCP connection's own figures, for the run or one interval.
#pragma once

#include <cstdint>

#include "measure/seq_count.h"
#include "platform/platform.h"

// The receiver's counts of numbered datagrams at a moment, or their
// growth over an interval.
struct SeqFigures {
  std::uint64_t received = 0;  // duplicates included
  std::uint64_t duplicated = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t without_header = 0;
  std::uint64_t expected = 0;  // numbered by the transmitter (see SeqCount)
  // Expected minus taken. Over an interval it may be below 0: a datagram
  // overtaken at one interval's end and arriving in the next counts as lost
  // in the first and found in the second.
  std::int64_t lost = 0;
  double jitter_ms = 0;  // at the moment; never a difference
};

SeqFigures seq_figures(const SeqCount& count);
// The growth from before to now; the jitter is now's.
SeqFigures seq_figures_since(const SeqFigures& now, const SeqFigures& before);

// Lost as a share of expected, in percent; 0 when none were expected.
double loss_percent(const SeqFigures& figures);

struct DetailText {
  char text[192];
};

// "91234 datagrams, 41 lost (0.045%), 3 out of order, 0 duplicated,
// jitter 0.012 ms".
DetailText format_seq_detail(const SeqFigures& figures);

// "1203 retransmits, rtt 0.41 ms (var 0.05), cwnd 2.1 MB", with "unknown"
// for each absent figure; the retransmits are those given (an interval's
// growth, say), and the window is in the tool's binary units ("512 B",
// "64.0 KB").
DetailText format_path_detail(std::int64_t retransmits,
                              const net::PathFigures& figures);
