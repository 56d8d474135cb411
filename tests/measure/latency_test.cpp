// The round-trip histogram and its exact sums against samples whose exact
// figures the test computes itself.
#include "measure/latency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace {

// Fixed memory whatever the count: the histogram is a plain array, and
// nothing in the record can own memory elsewhere (a vector or a pointer to
// more buckets would make it other than trivially copyable, or larger).
static_assert(std::is_trivially_copyable<LatencyFigures>::value,
              "the figures own no memory outside themselves");
static_assert(std::is_trivially_copyable<RoundTrips>::value,
              "the record's round trips copy as bytes");
static_assert(sizeof(LatencyHistogram) ==
                  sizeof(std::uint64_t) * latency_bucket_count,
              "the histogram is its counts and nothing more");
static_assert(sizeof(LatencyFigures) <=
                  sizeof(LatencyHistogram) + 4 * sizeof(std::uint64_t) +
                      2 * sizeof(latency_square_sum),
              "the figures are the histogram and their sums");

// A small generator of its own, so every build draws the same samples.
struct Draw {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  }
  double unit() {  // in (0, 1]
    return (static_cast<double>(next()) + 1.0) / 9007199254740992.0;
  }
};

std::vector<std::uint64_t> constant_samples() {
  return std::vector<std::uint64_t>(5000, 48213);
}

std::vector<std::uint64_t> small_constant_samples() {  // one-ns buckets
  return std::vector<std::uint64_t>(300, 97);
}

std::vector<std::uint64_t> uniform_samples() {
  Draw d{ 1 };
  std::vector<std::uint64_t> out;
  for (int i = 0; i < 20000; ++i) {
    out.push_back(1000 + d.next() % 2000000);
  }
  return out;
}

// 90 % near 20 us and 10 % near 5 ms: the 90th percentile sits on the
// boundary between the two, where a rank off by one shows.
std::vector<std::uint64_t> two_mode_samples() {
  Draw d{ 2 };
  std::vector<std::uint64_t> out;
  for (int i = 0; i < 20000; ++i) {
    const bool slow = i % 10 == 9;
    out.push_back(slow ? 5000000 + d.next() % 200000 : 20000 + d.next() % 3000);
  }
  return out;
}

// Pareto with shape 1.2 from 15 us: most round trips short, a few seconds
// long, the largest far past any linear bucket.
std::vector<std::uint64_t> long_tail_samples() {
  Draw d{ 3 };
  std::vector<std::uint64_t> out;
  for (int i = 0; i < 50000; ++i) {
    out.push_back(static_cast<std::uint64_t>(15000.0 /
                                             std::pow(d.unit(), 1 / 1.2)));
  }
  out.push_back(std::uint64_t{ 1 } << 45);  // one of 9 hours
  return out;
}

// Each at the top of the first, narrowest-for-its-size bucket of a power
// of two, 2^k + 2^(k-6) - 1: the worst place for a figure taken from a
// bucket's end rather than its middle.
std::vector<std::uint64_t> bucket_edge_samples() {
  std::vector<std::uint64_t> out;
  for (int k = 8; k <= 40; ++k) {
    const std::uint64_t at = (std::uint64_t{ 1 } << k) +
                             (std::uint64_t{ 1 } << (k - latency_sub_bits)) - 1;
    out.insert(out.end(), 100, at);
  }
  return out;
}

// The nearest rank of the sorted samples, the definition the figures keep.
std::uint64_t exact_percentile(std::vector<std::uint64_t> sorted,
                               std::uint64_t millionths) {
  std::sort(sorted.begin(), sorted.end());
  const std::uint64_t n = sorted.size();
  std::uint64_t rank = (n * millionths + 999999) / 1000000;
  rank = std::max<std::uint64_t>(rank, 1);
  return sorted[rank - 1];
}

LatencyFigures figures_of(const std::vector<std::uint64_t>& samples) {
  LatencyFigures f;
  for (std::uint64_t ns : samples) {
    latency_add(&f, ns);
  }
  return f;
}

struct DistributionCase {
  const char* why;
  std::vector<std::uint64_t> (*samples)();
};

const DistributionCase distributions[] = {
  { "constant", constant_samples },
  { "constant within the one-nanosecond buckets", small_constant_samples },
  { "uniform", uniform_samples },
  { "two modes", two_mode_samples },
  { "long tail", long_tail_samples },
  { "at the ends of the narrowest buckets", bucket_edge_samples },
};

TEST(LatencyPercentileTest, EachLiesWithinTheStatedErrorOfTheExactOne) {
  // 1 / 128 of the exact value: under the 1 % the figures are stated to.
  ASSERT_LT(latency_relative_error(), 0.01);
  const double percents[] = { 1, 10, 25, 50, 75, 89.99, 90, 90.01,
                              99, 99.9, 99.99, 99.999 };
  for (const DistributionCase& c : distributions) {
    SCOPED_TRACE(c.why);
    const std::vector<std::uint64_t> samples = c.samples();
    const LatencyFigures f = figures_of(samples);
    for (double percent : percents) {
      SCOPED_TRACE(percent);
      const std::uint64_t millionths =
          static_cast<std::uint64_t>(std::llround(percent * 10000));
      const double exact =
          static_cast<double>(exact_percentile(samples, millionths));
      const double got = static_cast<double>(latency_percentile_ns(f, percent));
      EXPECT_LE(std::fabs(got - exact), exact * latency_relative_error())
          << "exact " << exact << " got " << got;
    }
    // The ends are the least and greatest round trip, exactly.
    EXPECT_EQ(*std::min_element(samples.begin(), samples.end()),
              latency_percentile_ns(f, 0));
    EXPECT_EQ(*std::max_element(samples.begin(), samples.end()),
              latency_percentile_ns(f, 100));
  }
}

TEST(LatencySumsTest, MinMaxMeanAndDeviationAreTheSamplesOwn) {
  for (const DistributionCase& c : distributions) {
    SCOPED_TRACE(c.why);
    const std::vector<std::uint64_t> samples = c.samples();
    const LatencyFigures f = figures_of(samples);
    long double sum = 0;
    for (std::uint64_t ns : samples) {
      sum += static_cast<long double>(ns);
    }
    const long double mean = sum / static_cast<long double>(samples.size());
    long double spread = 0;
    for (std::uint64_t ns : samples) {
      const long double d = static_cast<long double>(ns) - mean;
      spread += d * d;
    }
    const double stddev = static_cast<double>(
        std::sqrt(spread / static_cast<long double>(samples.size())));
    EXPECT_EQ(samples.size(), f.count);
    EXPECT_EQ(*std::min_element(samples.begin(), samples.end()), f.min_ns);
    EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), f.max_ns);
    EXPECT_DOUBLE_EQ(static_cast<double>(mean), latency_mean_ns(f));
    EXPECT_NEAR(stddev, latency_stddev_ns(f), stddev * 1e-9 + 1e-9);
  }
}

// Round trips of about 17 minutes that differ by a nanosecond: the
// deviation is sqrt(2/3) ns, which the mean of squares less the square of
// the mean, taken in doubles, loses entirely.
TEST(LatencySumsTest, DeviationOfLargeCloseValuesIsExact) {
  LatencyFigures f;
  const std::uint64_t base = std::uint64_t{ 1 } << 40;
  for (std::uint64_t ns : { base, base + 1, base + 2 }) {
    latency_add(&f, ns);
  }
  EXPECT_NEAR(std::sqrt(2.0 / 3.0), latency_stddev_ns(f), 1e-6);
  EXPECT_DOUBLE_EQ(static_cast<double>(base + 1), latency_mean_ns(f));
}

TEST(LatencySumsTest, NoRoundTripsGiveZeros) {
  const LatencyFigures f;
  EXPECT_EQ(0u, latency_percentile_ns(f, 50));
  EXPECT_EQ(0, latency_mean_ns(f));
  EXPECT_EQ(0, latency_stddev_ns(f));
}

void expect_same_figures(const LatencyFigures& want, const LatencyFigures& got) {
  EXPECT_EQ(want.count, got.count);
  EXPECT_EQ(want.min_ns, got.min_ns);
  EXPECT_EQ(want.max_ns, got.max_ns);
  EXPECT_EQ(want.sum_ns, got.sum_ns);
  EXPECT_TRUE(want.sum_squares == got.sum_squares);
  for (int b = 0; b < latency_bucket_count; ++b) {
    ASSERT_EQ(want.histogram.counts[b], got.histogram.counts[b]) << "bucket " << b;
  }
}

// Streams dealt the samples unevenly, one of them none, and merged in
// turn into an empty sum: the sum is the one histogram of all of them.
TEST(LatencyMergeTest, MergedStreamsEqualOneHistogramOfAllSamples) {
  for (const DistributionCase& c : distributions) {
    SCOPED_TRACE(c.why);
    const std::vector<std::uint64_t> samples = c.samples();
    RoundTrips streams[4];
    Draw d{ 7 };
    for (std::uint64_t ns : samples) {
      RoundTrips& stream = streams[d.next() % 3 == 0 ? 0 : 1 + d.next() % 2];
      ++stream.transactions;
      latency_add(&stream.latency, ns);
    }
    streams[2].lost = 5;
    streams[3].lost = 2;  // lost all it sent
    RoundTrips sum;
    for (const RoundTrips& stream : streams) {
      round_trips_merge(&sum, stream);
    }
    EXPECT_EQ(samples.size(), sum.transactions);
    EXPECT_EQ(7u, sum.lost);
    expect_same_figures(figures_of(samples), sum.latency);
    EXPECT_EQ(latency_percentile_ns(figures_of(samples), 99),
              latency_percentile_ns(sum.latency, 99));
  }
}

// The layout the error bound rests on, over every bucket: they tile 0 to
// 2^64 - 1 without gap or overlap, each value's bucket holds it, and a
// bucket past the one-nanosecond ones is at most 1/64 of its low end wide.
TEST(LatencyBucketTest, BucketsTileTheWholeRangeNarrowly) {
  EXPECT_EQ(0, latency_bucket_of(0));
  EXPECT_EQ(0u, latency_bucket_low_ns(0));
  EXPECT_EQ(latency_bucket_count - 1, latency_bucket_of(UINT64_MAX));
  EXPECT_EQ(UINT64_MAX, latency_bucket_high_ns(latency_bucket_count - 1));
  for (int b = 0; b < latency_bucket_count; ++b) {
    SCOPED_TRACE(b);
    const std::uint64_t low = latency_bucket_low_ns(b);
    const std::uint64_t high = latency_bucket_high_ns(b);
    ASSERT_LE(low, high);
    ASSERT_EQ(b, latency_bucket_of(low));
    ASSERT_EQ(b, latency_bucket_of(high));
    ASSERT_EQ(b, latency_bucket_of(low + (high - low) / 2));
    if (b + 1 < latency_bucket_count) {
      ASSERT_EQ(high + 1, latency_bucket_low_ns(b + 1));
    }
    if (low < 128) {
      ASSERT_EQ(low, high);
    } else {
      ASSERT_LE((high - low + 1) * latency_sub_buckets, low);
    }
  }
}

// The extremes add without harm: one bucket each, the sums exact.
TEST(LatencyBucketTest, ExtremeValuesAreCounted) {
  LatencyFigures f;
  latency_add(&f, 0);
  latency_add(&f, UINT64_MAX);
  EXPECT_EQ(1u, f.histogram.counts[0]);
  EXPECT_EQ(1u, f.histogram.counts[latency_bucket_count - 1]);
  EXPECT_EQ(0u, f.min_ns);
  EXPECT_EQ(UINT64_MAX, f.max_ns);
  EXPECT_LE(static_cast<double>(UINT64_MAX - latency_percentile_ns(f, 99)),
            static_cast<double>(UINT64_MAX) * latency_relative_error());
  EXPECT_EQ(UINT64_MAX, latency_percentile_ns(f, 100));
  EXPECT_EQ(0u, latency_percentile_ns(f, 50));
}

}  // namespace
