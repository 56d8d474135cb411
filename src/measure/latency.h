// The round trips of a --rr test: their count and exact sums, and a
// histogram for the percentiles that keeps no sample and takes the same
// memory whatever the count.
#pragma once

#include <cstdint>

// Log-linear buckets over nanoseconds. Each value below
// 2^latency_linear_bits (128 ns) has a bucket of its own; above, each power
// of two [2^k, 2^(k+1)) is split into 2^latency_sub_bits (64) buckets of
// equal width 2^(k-6). A bucket of width w starts at 64 w or more, so its
// middle lies within w / 2 <= 1/128 (0.78 %) of any value in it; the
// percentiles are those middles, held within the least and greatest value
// seen. With the clock's own step the figures are good to the larger of 1 %
// and the clock's resolution. The buckets reach 2^64 - 1: any value has one.
constexpr int latency_sub_bits = 6;
constexpr int latency_linear_bits = latency_sub_bits + 1;
constexpr int latency_sub_buckets = 1 << latency_sub_bits;
// 128 one-nanosecond buckets, then 64 for each of the 57 powers of two
// from 2^7 to 2^63.
constexpr int latency_bucket_count =
    latency_sub_buckets * (64 - latency_sub_bits + 1);

// The sum of squares' type; __extension__ keeps -Wpedantic quiet about a
// type that g++, clang and mingw all have.
__extension__ typedef unsigned __int128 latency_square_sum;

struct LatencyHistogram {
  std::uint64_t counts[latency_bucket_count] = {};  // round trips a bucket
};

// One stream's, one interval's or a sum's round trips. Copying it or
// setting it to LatencyFigures() is all a caller does besides the calls
// below; it holds no pointer, so a copy is whole.
struct LatencyFigures {
  std::uint64_t count = 0;
  std::uint64_t min_ns = 0;  // meaningful when count > 0
  std::uint64_t max_ns = 0;  // meaningful when count > 0
  // Exact while the sum stays below 2^64 ns (584 years of round trips);
  // the sum of squares, at most the square of the sum, then fits too.
  std::uint64_t sum_ns = 0;
  latency_square_sum sum_squares = 0;  // ns^2
  LatencyHistogram histogram;
};

// What a --rr test counted: a field of the test's record.
struct RoundTrips {
  std::uint64_t transactions = 0;  // completed: a response came
  std::uint64_t lost = 0;          // UDP: counted lost after --rr-timeout
  LatencyFigures latency;          // of the completed ones
};

// One round trip of ns nanoseconds: a few operations, no allocation.
void latency_add(LatencyFigures* f, std::uint64_t ns);
// into holds afterwards what it would hold had it been given from's round
// trips too: counts, least, greatest, sums and buckets, all exact.
void latency_merge(LatencyFigures* into, const LatencyFigures& from);
// What latency_merge does for each field of RoundTrips.
void round_trips_merge(RoundTrips* into, const RoundTrips& from);

// 0 without round trips.
double latency_mean_ns(const LatencyFigures& f);
// The population's: sqrt(sum of (x - mean)^2 / count), from the exact
// sums; 0 without round trips.
double latency_stddev_ns(const LatencyFigures& f);
// The nearest-rank percentile: the round trip at rank ceil(percent / 100 *
// count) (at least 1) in ascending order, taken to 1/10000 of a percent
// (99.9 is exactly 99.9), as the middle of its bucket held within min and
// max; within latency_relative_error() of the exact one. percent 0 or less
// gives min_ns, 100 or more max_ns; 0 without round trips.
std::uint64_t latency_percentile_ns(const LatencyFigures& f, double percent);

// The bucket of any value, 0 to latency_bucket_count - 1.
int latency_bucket_of(std::uint64_t ns);
// The least and greatest value of bucket (0 to latency_bucket_count - 1).
std::uint64_t latency_bucket_low_ns(int bucket);
std::uint64_t latency_bucket_high_ns(int bucket);
// The histogram's own bound on a percentile's error, as a fraction of the
// exact value: 1/128.
double latency_relative_error();
