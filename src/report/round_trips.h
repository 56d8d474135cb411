// The figures of a --rr test in words and as JSON: each function gives the
// text after the line's role tag and stream label, and the caller prints it
// as the report's other lines, so the stamps and tags stay in one place.
#pragma once

#include <cstdint>
#include <string>

#include "measure/latency.h"
#include "platform/platform.h"

// "1234 transactions in 10.00 real seconds = 123.40 transactions/s"; the
// rate is 0 over no time.
std::string round_trip_rate_line(const RoundTrips& r, double real_seconds);
// "round trip us: min 12.3 mean 20.1 p50 19.0 p90 25.0 p99 40.2 p99.9 80.1
// max 120.0 stddev 5.2", in microseconds to a tenth; "round trip: none"
// without a completed transaction.
std::string round_trip_latency_line(const RoundTrips& r);
// "3 transactions lost": UDP's, after --rr-timeout each.
std::string round_trip_lost_line(const RoundTrips& r);
// The figures of one --interval line: "123.40 transactions/s p50 19.0 us
// p99 40.2 us", and "p50 none p99 none" for an interval in which no
// response came.
std::string round_trip_interval_text(const RoundTrips& interval,
                                     double seconds);

// The JSON object of the figures, "{...}" without a line break, for the
// caller to put after its key ("round_trips"):
//   "transactions", "transactions_per_second" (null over no time), "lost",
//   "latency_ns": {"min", "mean", "p50", "p90", "p99", "p99_9", "max",
//   "stddev"} (null without a completed transaction), "relative_error"
//   (the histogram's own bound, a fraction), "clock_resolution_ns", and
//   "histogram": [[low_ns, high_ns, count], ...], the non-empty buckets in
//   ascending order, each holding the round trips from low_ns to high_ns.
// The resolution is that of the clock that timed the round trips: this
// side's.
std::string round_trips_json(
    const RoundTrips& r, double real_seconds,
    std::int64_t clock_resolution_ns = net::monotonic_resolution_nanoseconds());
// The object of one --interval entry: "transactions",
// "transactions_per_second" (null over no time), "lost", "p50_ns" and
// "p99_ns" (null when no response came in it); no histogram, which the
// run's object holds.
std::string round_trip_interval_json(const RoundTrips& interval,
                                     double seconds);

// --load: the seconds of each phase of a test that ran real_seconds of its
// run_seconds, the first quarter idle, the rest loaded.
void load_phase_seconds(double real_seconds, double run_seconds,
                        double* idle_seconds, double* loaded_seconds);
