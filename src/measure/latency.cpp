#include "measure/latency.h"

#include <cmath>

namespace {

// The place of the highest bit set in a value above 0: 0 to 63. Six steps
// of halving, with no compiler built-in, so every build gives the same.
int highest_bit(std::uint64_t value) {
  int bit = 0;
  for (int step = 32; step > 0; step /= 2) {
    if (value >> step != 0) {
      value >>= step;
      bit += step;
    }
  }
  return bit;
}

}  // namespace

// A value at or past 2^7 with its highest bit at k falls in row k - 6 of 64
// buckets, at the column its next six bits give: its top seven bits, 64 to
// 127, are the column plus 64, so the bucket is 64 (k - 6) plus those bits.
// Below 2^7 the same sum, with k - 6 taken as 0, is the value itself.
int latency_bucket_of(std::uint64_t ns) {
  if (ns < (std::uint64_t{ 1 } << latency_linear_bits)) {
    return static_cast<int>(ns);
  }
  const int shift = highest_bit(ns) - latency_sub_bits;
  return latency_sub_buckets * shift + static_cast<int>(ns >> shift);
}

std::uint64_t latency_bucket_low_ns(int bucket) {
  if (bucket < (1 << latency_linear_bits)) {
    return static_cast<std::uint64_t>(bucket);
  }
  const int shift = bucket / latency_sub_buckets - 1;
  const std::uint64_t top =
      static_cast<std::uint64_t>(bucket % latency_sub_buckets + latency_sub_buckets);
  return top << shift;
}

std::uint64_t latency_bucket_high_ns(int bucket) {
  if (bucket < (1 << latency_linear_bits)) {
    return static_cast<std::uint64_t>(bucket);
  }
  const int shift = bucket / latency_sub_buckets - 1;
  // Added to the low end rather than taken from the next bucket's, which
  // the last bucket has not: its high end is 2^64 - 1.
  return latency_bucket_low_ns(bucket) + ((std::uint64_t{ 1 } << shift) - 1);
}

double latency_relative_error() {
  return 1.0 / (2.0 * latency_sub_buckets);
}

void latency_add(LatencyFigures* f, std::uint64_t ns) {
  if (f->count == 0 || ns < f->min_ns) {
    f->min_ns = ns;
  }
  if (f->count == 0 || ns > f->max_ns) {
    f->max_ns = ns;
  }
  ++f->count;
  f->sum_ns += ns;
  f->sum_squares += static_cast<latency_square_sum>(ns) * ns;
  ++f->histogram.counts[latency_bucket_of(ns)];
}

void latency_merge(LatencyFigures* into, const LatencyFigures& from) {
  if (from.count == 0) {
    return;
  }
  if (into->count == 0 || from.min_ns < into->min_ns) {
    into->min_ns = from.min_ns;
  }
  if (into->count == 0 || from.max_ns > into->max_ns) {
    into->max_ns = from.max_ns;
  }
  into->count += from.count;
  into->sum_ns += from.sum_ns;
  into->sum_squares += from.sum_squares;
  for (int b = 0; b < latency_bucket_count; ++b) {
    into->histogram.counts[b] += from.histogram.counts[b];
  }
}

void round_trips_merge(RoundTrips* into, const RoundTrips& from) {
  into->transactions += from.transactions;
  into->lost += from.lost;
  latency_merge(&into->latency, from.latency);
}

double latency_mean_ns(const LatencyFigures& f) {
  if (f.count == 0) {
    return 0;
  }
  return static_cast<double>(f.sum_ns) / static_cast<double>(f.count);
}

// sum of (x - mean)^2 = sum of squares - sum^2 / count. The first two
// terms are whole numbers, so their difference is taken exactly before
// any rounding; only the fraction of sum^2 / count is left to the double.
// By Cauchy-Schwarz the sum of squares is never below sum^2 / count.
double latency_stddev_ns(const LatencyFigures& f) {
  if (f.count == 0) {
    return 0;
  }
  const latency_square_sum square_of_sum =
      static_cast<latency_square_sum>(f.sum_ns) * f.sum_ns;
  const latency_square_sum whole = square_of_sum / f.count;
  const latency_square_sum rest = square_of_sum % f.count;
  if (f.sum_squares <= whole) {
    return 0;
  }
  const double spread =
      static_cast<double>(f.sum_squares - whole) -
      static_cast<double>(rest) / static_cast<double>(f.count);
  if (spread <= 0) {
    return 0;
  }
  return std::sqrt(spread / static_cast<double>(f.count));
}

std::uint64_t latency_percentile_ns(const LatencyFigures& f, double percent) {
  if (f.count == 0) {
    return 0;
  }
  // In millionths (1/10000 of a percent): whole numbers, so the rank of
  // 99.9 % of 1000 is 999 and never 1000 for a rounding of 99.9.
  const double millionths = std::floor(percent * 10000.0 + 0.5);
  if (!(millionths > 0)) {  // NaN too
    return f.min_ns;
  }
  if (millionths >= 1000000.0) {
    return f.max_ns;
  }
  const latency_square_sum scaled =
      static_cast<latency_square_sum>(f.count) *
      static_cast<std::uint64_t>(millionths);
  std::uint64_t rank = static_cast<std::uint64_t>((scaled + 999999) / 1000000);
  if (rank == 0) {
    rank = 1;
  }
  std::uint64_t seen = 0;
  for (int b = 0; b < latency_bucket_count; ++b) {
    seen += f.histogram.counts[b];
    if (seen >= rank) {
      const std::uint64_t low = latency_bucket_low_ns(b);
      const std::uint64_t high = latency_bucket_high_ns(b);
      std::uint64_t middle = low + (high - low) / 2;
      if (middle < f.min_ns) {
        middle = f.min_ns;
      }
      if (middle > f.max_ns) {
        middle = f.max_ns;
      }
      return middle;
    }
  }
  return f.max_ns;  // counts that do not add up to count: never from latency_add
}
