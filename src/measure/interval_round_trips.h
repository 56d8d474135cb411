// --rr: one interval line's round trips. A line keeps its histogram's
// non-empty buckets alone, a handful where the whole table is 30 KiB, so
// that a long run of short lines stays small; expanded, they give the
// line's percentiles, and the streams' lines merge exactly into the sum's.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "measure/latency.h"

struct IntervalRoundTrips {
  std::uint64_t transactions = 0;
  std::uint64_t lost = 0;
  std::uint64_t count = 0;  // the LatencyFigures fields, as they were
  std::uint64_t min_ns = 0;
  std::uint64_t max_ns = 0;
  std::uint64_t sum_ns = 0;
  latency_square_sum sum_squares = 0;
  // (bucket, round trips) of each bucket holding any, in bucket order.
  std::vector<std::pair<int, std::uint64_t>> buckets;
};

IntervalRoundTrips compact_round_trips(const RoundTrips& r);
// The whole figures of line, into *r.
void expand_round_trips(const IntervalRoundTrips& line, RoundTrips* r);
// into holds afterwards both lines' round trips, exactly.
void merge_interval_round_trips(IntervalRoundTrips* into,
                                const IntervalRoundTrips& from);
