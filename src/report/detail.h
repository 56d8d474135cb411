// --detail: the path's figures in words, for the run or one interval.
#pragma once

#include <cstdint>

#include "measure/detail_figures.h"
#include "platform/platform.h"

struct DetailText {
  char text[192];
};

// "91234 datagrams, 41 lost (0.045%), 3 out of order, 0 duplicated,
// jitter 0.012 ms".
DetailText format_seq_detail(const SeqFigures& figures);

// "91275 datagrams sent".
DetailText format_sent_detail(std::uint64_t datagrams);

// "1203 retransmits, rtt 0.41 ms (var 0.05), cwnd 2.1 MB", with "unknown"
// for each absent figure; the retransmits are those given (an interval's
// growth, say), and the window is in the tool's binary units ("512 B",
// "64.0 KB").
DetailText format_path_detail(std::int64_t retransmits,
                              const net::PathFigures& figures);

// The line for the side: over UDP with --seq the receiver's counts or the
// transmitter's datagrams sent; a TCP transmitter's figures; empty for any
// other side, which has none.
DetailText format_detail(const DetailFigures& figures, bool udp, bool seq,
                         bool transmitter);
