/*
 * Converts round trips between the full histogram table and the short list of filled buckets that
 * an interval line keeps. A merge expands both lines, leaves the adding to round_trips_merge and
 * compacts the sum, so this code has no adding rules of its own.
 */
#include "measure/interval_round_trips.h"

#include <memory>

IntervalRoundTrips compact_round_trips(const RoundTrips& r) {
  IntervalRoundTrips line;
  line.transactions = r.transactions;
  line.lost = r.lost;
  const LatencyFigures& f = r.latency;
  line.count = f.count;
  line.min_ns = f.min_ns;
  line.max_ns = f.max_ns;
  line.sum_ns = f.sum_ns;
  line.sum_squares = f.sum_squares;
  // With a count of 0 the loop ends at once and the list stays empty.
  for (int b = 0; b < latency_bucket_count && f.count > 0; ++b) {
    if (f.histogram.counts[b] != 0) {
      line.buckets.emplace_back(b, f.histogram.counts[b]);
    }
  }
  return line;
}

void expand_round_trips(const IntervalRoundTrips& line, RoundTrips* r) {
  *r = RoundTrips();
  r->transactions = line.transactions;
  r->lost = line.lost;
  LatencyFigures& f = r->latency;
  f.count = line.count;
  f.min_ns = line.min_ns;
  f.max_ns = line.max_ns;
  f.sum_ns = line.sum_ns;
  f.sum_squares = line.sum_squares;
  // The reset of *r above has zeroed the table, so buckets not listed read 0.
  for (const std::pair<int, std::uint64_t>& bucket : line.buckets) {
    f.histogram.counts[bucket.first] = bucket.second;
  }
}

void merge_interval_round_trips(IntervalRoundTrips* into,
                                const IntervalRoundTrips& from) {
  // On the heap: two tables are 60 KiB, much for a thread's stack.
  std::unique_ptr<RoundTrips> a(new RoundTrips());
  std::unique_ptr<RoundTrips> b(new RoundTrips());
  expand_round_trips(*into, a.get());
  expand_round_trips(from, b.get());
  round_trips_merge(a.get(), *b);
  *into = compact_round_trips(*a);
}
