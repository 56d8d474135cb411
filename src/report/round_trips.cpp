/*
 * Formats the counts and latencies of request and response round trips, for a whole run or one
 * interval, as text and as JSON. The text functions print into fixed local buffers and give
 * microseconds; the JSON functions grow one string piece by piece and keep nanoseconds. Both ask
 * the latency's count before they take a percentile, so an empty set ends as "none" or null.
 * Nothing is kept between calls.
 */
#include "report/round_trips.h"

#include <cstdio>

// A figure in microseconds to a tenth, as the lines give them.
struct MicrosecondText {
  // The largest 64-bit count of nanoseconds gives 17 digits, a point and one digit, 19 characters,
  // so 32 leave room.
  char text[32];
};

static MicrosecondText microseconds(double ns) {
  MicrosecondText out;
  std::snprintf(out.text, sizeof out.text, "%.1f", ns / 1000);
  return out;
}

static MicrosecondText percentile_us(const LatencyFigures& f, double percent) {
  return microseconds(static_cast<double>(latency_percentile_ns(f, percent)));
}

static double per_second(std::uint64_t count, double seconds) {
  // No time gives 0 here, as the text lines show a number in any case; the JSON makes its own
  // check in append_rate and says null.
  return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

std::string round_trip_rate_line(const RoundTrips& r, double real_seconds) {
  char line[128];
  std::snprintf(line, sizeof line,
                "%llu transactions in %.2f real seconds = %.2f transactions/s",
                static_cast<unsigned long long>(r.transactions), real_seconds,
                per_second(r.transactions, real_seconds));
  return line;
}

std::string round_trip_latency_line(const RoundTrips& r) {
  const LatencyFigures& f = r.latency;
  if (f.count == 0) {
    return "round trip: none";
  }
  char line[384];  // eight figures of at most 31 characters each
  // Each figure comes back by value, and the temporaries live to the end of this statement, so the
  // .text pointers are good while snprintf reads them; one shared buffer would show the same
  // figure eight times. The fixed words take 60 characters and the figures at most 248, within the
  // 384.
  std::snprintf(
      line, sizeof line,
      "round trip us: min %s mean %s p50 %s p90 %s p99 %s p99.9 %s max %s "
      "stddev %s",
      microseconds(static_cast<double>(f.min_ns)).text,
      microseconds(latency_mean_ns(f)).text, percentile_us(f, 50).text,
      percentile_us(f, 90).text, percentile_us(f, 99).text,
      percentile_us(f, 99.9).text,
      microseconds(static_cast<double>(f.max_ns)).text,
      microseconds(latency_stddev_ns(f)).text);
  return line;
}

std::string round_trip_lost_line(const RoundTrips& r) {
  char line[64];
  std::snprintf(line, sizeof line, "%llu transactions lost",
                static_cast<unsigned long long>(r.lost));
  return line;
}

std::string round_trip_interval_text(const RoundTrips& interval,
                                     double seconds) {
  char text[128];
  const double rate = per_second(interval.transactions, seconds);
  const LatencyFigures& f = interval.latency;
  if (f.count == 0) {
    std::snprintf(text, sizeof text, "%.2f transactions/s p50 none p99 none",
                  rate);
  } else {
    std::snprintf(text, sizeof text, "%.2f transactions/s p50 %s us p99 %s us",
                  rate, percentile_us(f, 50).text, percentile_us(f, 99).text);
  }
  return text;
}

static void append(std::string* out, const char* format,
                   unsigned long long value) {
  // The format must hold exactly one %llu. The longest one used here, the clock resolution's, has
  // 25 characters of text and at most 20 digits; a piece past 63 characters would be cut without a
  // sign.
  char piece[64];
  std::snprintf(piece, sizeof piece, format, value);
  *out += piece;
}

static void append_number(std::string* out, const char* format, double value) {
  char piece[64];
  std::snprintf(piece, sizeof piece, format, value);
  *out += piece;
}

// Writes one member with its leading comma, so another member must already stand before it in the
// object.
static void append_percentile(std::string* out, const char* key,
                              const LatencyFigures& f, double percent) {
  *out += ", \"";
  *out += key;
  append(out, "\": %llu", latency_percentile_ns(f, percent));
}

static void append_rate(std::string* out, std::uint64_t count, double seconds) {
  *out += ", \"transactions_per_second\": ";
  if (seconds > 0) {
    append_number(out, "%.3f", static_cast<double>(count) / seconds);
  } else {
    *out += "null";
  }
}

std::string round_trip_interval_json(const RoundTrips& interval,
                                     double seconds) {
  const LatencyFigures& f = interval.latency;
  std::string out = "{";
  append(&out, "\"transactions\": %llu", interval.transactions);
  append_rate(&out, interval.transactions, seconds);
  append(&out, ", \"lost\": %llu", interval.lost);
  if (f.count == 0) {
    out += ", \"p50_ns\": null, \"p99_ns\": null}";
  } else {
    append_percentile(&out, "p50_ns", f, 50);
    append_percentile(&out, "p99_ns", f, 99);
    out += "}";
  }
  return out;
}

std::string round_trips_json(const RoundTrips& r, double real_seconds,
                             std::int64_t clock_resolution_ns) {
  const LatencyFigures& f = r.latency;
  std::string out = "{";
  append(&out, "\"transactions\": %llu", r.transactions);
  append_rate(&out, r.transactions, real_seconds);
  append(&out, ", \"lost\": %llu", r.lost);
  out += ", \"latency_ns\": ";
  if (f.count == 0) {
    out += "null";
  } else {
    append(&out, "{\"min\": %llu", f.min_ns);
    append_number(&out, ", \"mean\": %.1f", latency_mean_ns(f));
    append_percentile(&out, "p50", f, 50);
    append_percentile(&out, "p90", f, 90);
    append_percentile(&out, "p99", f, 99);
    append_percentile(&out, "p99_9", f, 99.9);
    append(&out, ", \"max\": %llu", f.max_ns);
    append_number(&out, ", \"stddev\": %.1f", latency_stddev_ns(f));
    out += "}";
  }
  append_number(&out, ", \"relative_error\": %.7f", latency_relative_error());
  append(&out, ", \"clock_resolution_ns\": %llu",
         static_cast<unsigned long long>(clock_resolution_ns));
  out += ", \"histogram\": [";
  // Kept apart from b, because the first bucket with a count need not be bucket 0; an empty
  // histogram leaves [].
  bool first = true;
  for (int b = 0; b < latency_bucket_count; ++b) {
    const std::uint64_t count = f.histogram.counts[b];
    if (count == 0) {
      continue;
    }
    out += first ? "[" : ", [";
    first = false;
    append(&out, "%llu", latency_bucket_low_ns(b));
    append(&out, ", %llu", latency_bucket_high_ns(b));
    append(&out, ", %llu]", count);
  }
  out += "]}";
  return out;
}

void load_phase_seconds(double real_seconds, double run_seconds,
                        double* idle_seconds, double* loaded_seconds) {
  // The quarter is of the planned length, not of the time run: of 20 planned seconds, a full run
  // gives 5 idle and 15 loaded, one cut at 3 gives 3 and 0. The two add up to real_seconds.
  const double quarter = run_seconds / 4;
  *idle_seconds = real_seconds < quarter ? real_seconds : quarter;
  *loaded_seconds = real_seconds - *idle_seconds;
}
