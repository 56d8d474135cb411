/*
 * Turns a run's totals into a snapshot of figures, and two snapshots into the figures of the
 * interval between them. detail_figures takes a snapshot, and detail_figures_since subtracts an
 * earlier one from a later one. Nothing is stored here, so the caller keeps the earlier snapshot
 * and passes the later one first.
 */
#include "measure/detail_figures.h"

#include <cstdint>

SeqFigures seq_figures(const SeqCount& count) {
  SeqFigures f;
  f.received = count.received;
  f.duplicated = count.duplicated;
  f.out_of_order = count.out_of_order;
  f.without_header = count.without_header;
  f.untrusted = count.untrusted + count.untrusted_tallies;
  f.expected = datagrams_expected(count);
  // 0 at least (late copies past the window), and below 2^63 since every
  // trusted number is; clamped all the same, so lost and any difference of
  // two of them stay in range.
  const std::uint64_t lost = datagrams_lost(count);
  f.lost = lost < seq_number_most ? static_cast<std::int64_t>(lost) : INT64_MAX;
  f.jitter_ms = count.jitter_us / 1000;
  return f;
}

SeqFigures seq_figures_since(const SeqFigures& now, const SeqFigures& before) {
  SeqFigures f;
  f.received = now.received - before.received;
  f.duplicated = now.duplicated - before.duplicated;
  f.out_of_order = now.out_of_order - before.out_of_order;
  f.without_header = now.without_header - before.without_header;
  f.untrusted = now.untrusted - before.untrusted;
  f.expected = now.expected - before.expected;
  f.lost = now.lost - before.lost;
  // Jitter is a level, not a running count, so the later value stands undivided.
  f.jitter_ms = now.jitter_ms;
  return f;
}

double loss_percent(const SeqFigures& figures) {
  // Avoids dividing by zero; otherwise 5 lost of 200 expected gives 2.5.
  if (figures.expected == 0) {
    return 0;
  }
  return 100.0 * static_cast<double>(figures.lost) /
         static_cast<double>(figures.expected);
}

DetailFigures detail_figures_since(const DetailFigures& now,
                                   const DetailFigures& before) {
  // The copy keeps path as now has it: d.path.retransmits stays the running total while
  // d.retransmits becomes the interval's.
  DetailFigures d = now;
  d.seq = seq_figures_since(now.seq, before.seq);
  d.datagrams_sent = now.datagrams_sent - before.datagrams_sent;
  // Absent at either end makes the difference absent, since subtracting the marker would look like
  // a real count.
  d.retransmits = now.retransmits == net::path_figure_absent ||
                          before.retransmits == net::path_figure_absent
                      ? net::path_figure_absent
                      : now.retransmits - before.retransmits;
  return d;
}

DetailFigures detail_figures(const RunTotals& t) {
  DetailFigures d;
  d.seq = seq_figures(t.seq);
  d.datagrams_sent = t.datagrams_sent;
  d.retransmits = t.path.retransmits;
  d.path = t.path;
  return d;
}
