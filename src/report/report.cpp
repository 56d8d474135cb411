#include "report/report.h"

#include <cstdio>

#include "measure/clock.h"
#include "measure/detail_figures.h"
#include "report/detail.h"
#include "report/messages.h"
#include "report/output.h"
#include "report/round_trips.h"
#include "settings/plan.h"
#include "settings/settings.h"

struct RateUnit {
  char letter;           // the -f letter, compared exactly
  double bits_per_byte;  // 8 for a unit of bits, 1 for one of bytes
  double divisor;        // bits or bytes per unit: powers of 1024
  const char* name;
  double decimal_divisor;  // --si: bits per unit in powers of 10
};

// The last row is also the unit of any letter not in the table. Sizes of
// bytes stay binary under --si, as the tool's sizes are.
static constexpr RateUnit rate_units[] = {
  { 'G', 1, 1073741824.0, "GB", 1073741824.0 },
  { 'M', 1, 1048576.0, "MB", 1048576.0 },
  { 'g', 8, 1073741824.0, "Gbit", 1e9 },
  { 'k', 8, 1024.0, "Kbit", 1e3 },
  { 'm', 8, 1048576.0, "Mbit", 1e6 },
  { 'K', 1, 1024.0, "KB", 1024.0 },
};

RateText format_rate(char unit, double bytes_per_second, bool decimal) {
  constexpr std::size_t count = sizeof rate_units / sizeof rate_units[0];
  const RateUnit* u = &rate_units[count - 1];
  for (const RateUnit& row : rate_units) {
    if (row.letter == unit) {
      u = &row;
      break;
    }
  }
  RateText rate;
  // Past its size a text is cut, never written beyond the buffer.
  std::snprintf(rate.text, sizeof rate.text, "%.2f %s",
                bytes_per_second * u->bits_per_byte /
                    (decimal ? u->decimal_divisor : u->divisor),
                u->name);
  return rate;
}

// A seconds difference, wrapped like the 32-bit counts it comes from, in
// hundredths. Held in 64 bits: the product would leave the 32-bit range
// after about 248 days.
static std::int64_t hundredths(std::int32_t later, std::int32_t earlier) {
  std::int32_t seconds = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(later) - static_cast<std::uint32_t>(earlier));
  return std::int64_t{ seconds } * 100;
}

// Each microsecond difference is truncated to hundredths on its own.
static std::int32_t microsecond_hundredths(std::int32_t later,
                                           std::int32_t earlier) {
  return (later - earlier) / 10000;
}

UsageText format_usage_summary(const RunTotals& t) {
  const CpuUsage& start = t.cpu_start;
  const CpuUsage& end = t.cpu_end;
  std::int64_t cpu_hundredths =
      microsecond_hundredths(end.user.microseconds, start.user.microseconds) +
      microsecond_hundredths(end.system.microseconds,
                             start.system.microseconds) +
      hundredths(end.system.seconds, start.system.seconds) +
      hundredths(end.user.seconds, start.user.seconds);
  std::int64_t wall_hundredths =
      microsecond_hundredths(t.wall_end.microseconds,
                             t.wall_start.microseconds) +
      hundredths(t.wall_end.seconds, t.wall_start.seconds);

  TimeValue user, system;
  time_subtract(&user, end.user, start.user);
  time_subtract(&system, end.system, start.system);
  char elapsed[48];
  format_elapsed(wall_hundredths / 100, elapsed, sizeof elapsed);
  long long share = static_cast<long long>(
      cpu_hundredths * 100 / (wall_hundredths == 0 ? 1 : wall_hundredths));

  UsageText usage;
  std::snprintf(usage.text, sizeof usage.text, "%d.%01duser %d.%01dsys %sreal %lld%%",
                user.seconds, user.microseconds / 100000, system.seconds,
                system.microseconds / 100000, elapsed, share);
  return usage;
}

void format_elapsed(std::int64_t seconds, char* out, std::size_t size) {
  std::int64_t h = seconds / 3600;
  std::int64_t r;
  int written;
  if (h != 0) {
    r = seconds % 3600;
    std::int64_t m = r / 60;
    written = std::snprintf(
        out, size, "%lld:%lld%lld", static_cast<long long>(h),
        static_cast<long long>(m / 10), static_cast<long long>(m % 10));
  } else {
    r = seconds;
    written =
        std::snprintf(out, size, "%lld", static_cast<long long>(seconds / 60));
  }
  if (written < 0 || static_cast<std::size_t>(written) >= size) {
    return;
  }
  std::int64_t s = r % 60;
  std::snprintf(out + written, size - static_cast<std::size_t>(written),
                ":%lld%lld", static_cast<long long>(s / 10),
                static_cast<long long>(s % 10));
}

void print_banner(const TestPlan& plan) {
  if (settings.json) {
    return;
  }
  char sockbufsize[32] = "";
  if (plan.sockbufsize != 0) {
    std::snprintf(sockbufsize, sizeof sockbufsize, ", sockbufsize=%d",
                  plan.sockbufsize);
  }
  const char* protocol = plan.use_udp ? "udp" : "tcp";
  print_text(
      stdout, "wrex%s: buflen=%d, nbuf=%d, align=%d/%d, port=%d%s%s  %s%s%s\n",
      role_tag(), plan.buflen, plan.nbuf, plan.align_modulus, plan.align_offset,
      plan.port, sockbufsize, settings.si ? ", decimal bit rates" : "",
      protocol, plan.connects ? "  -> " : "", plan.connects ? plan.host : "");
}

// The report's lines of figures, each after "wrex", tag and the stream's
// label ("" for the one stream of a usual run).
static void print_figure_lines(const RunTotals& t, const char* tag,
                               const char* label) {
  const double real = real_seconds(t);
  const double calls = static_cast<double>(t.io_calls);
  RateText real_rate = format_rate(settings.rate_format, t.bytes_moved / real,
                                   settings.si);
  print_stamped_text(stdout, "wrex%s: %s%.0f bytes in %.2f real seconds = %s/sec +++\n", tag,
              label, t.bytes_moved, real, real_rate.text);
  if (settings.verbose) {
    const double cpu = cpu_seconds(t);
    RateText cpu_rate = format_rate(settings.rate_format,
                                    t.bytes_moved / cpu, settings.si);
    print_stamped_text(stdout, "wrex%s: %s%.0f bytes in %.2f CPU seconds = %s/cpu sec\n", tag,
                label, t.bytes_moved, cpu, cpu_rate.text);
  }
  print_stamped_text(stdout, "wrex%s: %s%llu I/O calls, msec/call = %.2f, calls/sec = %.2f\n",
              tag, label, static_cast<unsigned long long>(t.io_calls),
              real * 1000 / calls, calls / real);
  print_stamped_text(stdout, "wrex%s: %s%s\n", tag, label, format_usage_summary(t).text);
}

// --rr: the transactions, and on the transmitter their round trips (and
// over UDP the ones lost), ahead of the bytes and calls.
static void print_round_trip_lines(const TestRecord& record, const char* tag,
                                   const char* label) {
  const TestPlan& plan = *record.plan;
  const RoundTrips& r = record.round_trips.view();
  print_stamped_text(
      stdout, "wrex%s: %s%s\n", tag, label,
      round_trip_rate_line(r, real_seconds(record.totals)).c_str());
  if (!plan.sends) {
    return;
  }
  print_stamped_text(stdout, "wrex%s: %s%s\n", tag, label,
                     round_trip_latency_line(r).c_str());
  if (plan.use_udp) {
    print_stamped_text(stdout, "wrex%s: %s%s\n", tag, label,
                       round_trip_lost_line(r).c_str());
  }
  if (plan.load == 0) {
    return;
  }
  // --load: each phase's figures, the round trips alone and then beside
  // the bulk streams, each counted by when its request went.
  double idle = 0;
  double loaded = 0;
  load_phase_seconds(real_seconds(record.totals), plan.run_seconds, &idle,
                     &loaded);
  const struct {
    const char* name;
    const RoundTrips* trips;
    double seconds;
  } phases[] = { { "idle", &record.round_trips_idle.view(), idle },
                 { "loaded", &record.round_trips_loaded.view(), loaded } };
  for (const auto& phase : phases) {
    print_stamped_text(
        stdout, "wrex%s: %s%s: %s\n", tag, label, phase.name,
        round_trip_rate_line(*phase.trips, phase.seconds).c_str());
    print_stamped_text(stdout, "wrex%s: %s%s: %s\n", tag, label, phase.name,
                       round_trip_latency_line(*phase.trips).c_str());
  }
}

void print_report(const TestRecord& record, const void* buffer_start) {
  const char* tag = role_tag();
  const StreamLabel stream = stream_label(record.stream);
  const char* label = stream.text;
  if (record.plan != nullptr && record.plan->rr) {
    print_round_trip_lines(record, tag, label);
  }
  print_figure_lines(record.totals, tag, label);
  if (settings.verbose) {
    // The whole address, however wide a pointer is.
    print_stamped_text(stdout, "wrex%s: %sbuffer address %#llx\n", tag, label,
                static_cast<unsigned long long>(
                    reinterpret_cast<std::uintptr_t>(buffer_start)));
  }
}

void print_detail_report(const TestRecord& record) {
  const TestPlan& plan = *record.plan;
  const DetailText detail = format_detail(detail_figures(record.totals),
                                          plan.use_udp, plan.seq, plan.sends);
  if (detail.text[0] == '\0') {
    return;
  }
  print_stamped_text(stdout, "wrex%s: %s%s\n", role_tag(),
             stream_label(record.stream).text, detail.text);
}

void print_receiver_report(const TestRecord& record) {
  const TestPlan& plan = *record.plan;
  if (!(plan.exchange && plan.sends) && !plan.controlled) {
    return;
  }
  // Under --control a missing answer has its own line already.
  if (plan.controlled && record.receiver_answer != ReceiverAnswer::figures) {
    return;
  }
  switch (record.receiver_answer) {
  case ReceiverAnswer::not_awaited:
    return;
  case ReceiverAnswer::nothing:
  case ReceiverAnswer::unusable:
    receiver_figures_missing(record.receiver_answer ==
                             ReceiverAnswer::unusable);
    return;
  case ReceiverAnswer::too_small:
    receiver_figures_too_small();
    return;
  case ReceiverAnswer::figures:
    break;
  }
  if (settings.json) {
    return;
  }
  // Under --control the other side of a stream this side received is
  // its sender.
  char tag[32];
  std::snprintf(tag, sizeof tag, "%s: %s", role_tag(),
                plan.sends ? "receiver" : "sender");
  const StreamLabel stream = stream_label(record.stream);
  print_figure_lines(record.receiver.totals, tag, stream.text);
  const ExchangedFigures& f = record.receiver;
  if (f.has_datagrams) {
    char more[64] = "";
    if (f.has_more_counts) {
      std::snprintf(more, sizeof more, ", %llu duplicated",
                    static_cast<unsigned long long>(f.datagrams_duplicated));
    }
    char jitter[64] = "";
    if (f.has_jitter) {
      std::snprintf(jitter, sizeof jitter, ", jitter %.3f ms",
                    static_cast<double>(f.jitter_nanoseconds) / 1e6);
    }
    print_stamped_text(stdout, "wrex%s: %s%llu datagrams, %llu lost, %llu out of order%s%s\n",
               tag, stream.text,
               static_cast<unsigned long long>(f.datagrams_received),
               static_cast<unsigned long long>(f.datagrams_lost),
               static_cast<unsigned long long>(f.datagrams_out_of_order), more,
               jitter);
  }
  if (f.has_more_counts && f.datagrams_without_header > 0) {
    print_stamped_text(stdout, "wrex%s: %s%llu datagrams without a sequence header\n",
               tag, stream.text,
               static_cast<unsigned long long>(f.datagrams_without_header));
  }
}
