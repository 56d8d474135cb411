// The lines and the JSON object of a --rr test, byte for byte, from round
// trips whose buckets the test works out: the percentiles are the middles
// of their buckets, the rest exact.
#include "report/round_trips.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 1000 transactions: 900 of 20 us, 90 of 25 us, 9 of 40 us and one of
// 120 us. p50 and p90 fall in the bucket 19968-20223 ns (middle 20095),
// p99 in 24832-25087 (24959), p99.9 in 39936-40447 (40191). The mean is
// 20730 ns, the deviation sqrt(445050000 - 20730^2) = 3913.7 ns.
RoundTrips known_round_trips() {
  RoundTrips r;
  const struct {
    int times;
    std::uint64_t ns;
  } groups[] = { { 900, 20000 }, { 90, 25000 }, { 9, 40000 }, { 1, 120000 } };
  for (const auto& g : groups) {
    for (int i = 0; i < g.times; ++i) {
      ++r.transactions;
      latency_add(&r.latency, g.ns);
    }
  }
  r.lost = 3;
  return r;
}

TEST(RoundTripLinesTest, ReportLinesOfKnownRoundTrips) {
  const RoundTrips r = known_round_trips();
  EXPECT_EQ("1000 transactions in 2.50 real seconds = 400.00 transactions/s",
            round_trip_rate_line(r, 2.5));
  EXPECT_EQ(
      "round trip us: min 20.0 mean 20.7 p50 20.1 p90 20.1 p99 25.0 "
      "p99.9 40.2 max 120.0 stddev 3.9",
      round_trip_latency_line(r));
  EXPECT_EQ("3 transactions lost", round_trip_lost_line(r));
  EXPECT_EQ("400.00 transactions/s p50 20.1 us p99 25.0 us",
            round_trip_interval_text(r, 2.5));
}

// Nothing answered: no figure that looks measured, no division by no time.
TEST(RoundTripLinesTest, NoRoundTripsSayNone) {
  RoundTrips r;
  r.lost = 12;
  EXPECT_EQ("0 transactions in 0.00 real seconds = 0.00 transactions/s",
            round_trip_rate_line(r, 0));
  EXPECT_EQ("round trip: none", round_trip_latency_line(r));
  EXPECT_EQ("12 transactions lost", round_trip_lost_line(r));
  EXPECT_EQ("0.00 transactions/s p50 none p99 none",
            round_trip_interval_text(r, 1));
}

TEST(RoundTripJsonTest, EveryFigureAndTheNonEmptyBuckets) {
  EXPECT_EQ(
      "{\"transactions\": 1000, \"transactions_per_second\": 400.000, "
      "\"lost\": 3, \"latency_ns\": {\"min\": 20000, \"mean\": 20730.0, "
      "\"p50\": 20095, \"p90\": 20095, \"p99\": 24959, "
      "\"p99_9\": 40191, \"max\": 120000, \"stddev\": 3913.7}, "
      "\"relative_error\": 0.0078125, \"clock_resolution_ns\": 1, "
      "\"histogram\": [[19968, 20223, 900], [24832, 25087, 90], "
      "[39936, 40447, 9], [119808, 120831, 1]]}",
      round_trips_json(known_round_trips(), 2.5, 1));
  EXPECT_EQ(
      "{\"transactions\": 0, \"transactions_per_second\": null, "
      "\"lost\": 0, \"latency_ns\": null, "
      "\"relative_error\": 0.0078125, \"clock_resolution_ns\": 100, "
      "\"histogram\": []}",
      round_trips_json(RoundTrips(), 0, 100));
}

TEST(RoundTripJsonTest, IntervalObjectCarriesRateAndTwoPercentiles) {
  EXPECT_EQ(
      "{\"transactions\": 1000, \"transactions_per_second\": 1000.000, "
      "\"lost\": 3, \"p50_ns\": 20095, \"p99_ns\": 24959}",
      round_trip_interval_json(known_round_trips(), 1));
  EXPECT_EQ(
      "{\"transactions\": 0, \"transactions_per_second\": null, "
      "\"lost\": 0, \"p50_ns\": null, \"p99_ns\": null}",
      round_trip_interval_json(RoundTrips(), 0));
}

}  // namespace
