#include "report/report.h"

#include <cstdio>

#include "measure/clock.h"
#include "report/messages.h"
#include "settings/settings.h"

struct RateUnit {
  char letter;           // the -f letter, compared exactly
  double bits_per_byte;  // 8 for a unit of bits, 1 for one of bytes
  double divisor;        // bits or bytes per unit: powers of 1024 throughout
  const char* name;
};

// The last row is also the unit of any letter not in the table.
static constexpr RateUnit rate_units[] = {
  { 'G', 1, 1073741824.0, "GB" },   { 'M', 1, 1048576.0, "MB" },
  { 'g', 8, 1073741824.0, "Gbit" }, { 'k', 8, 1024.0, "Kbit" },
  { 'm', 8, 1048576.0, "Mbit" },    { 'K', 1, 1024.0, "KB" },
};

RateText format_rate(char unit, double bytes_per_second) {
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
                bytes_per_second * u->bits_per_byte / u->divisor, u->name);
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

void print_banner() {
  if (settings.json) {
    return;
  }
  std::printf("wrex%s: buflen=%d, nbuf=%d, align=%d/%d, port=%d", role_tag(),
              settings.buflen, settings.nbuf, settings.align_modulus,
              settings.align_offset, settings.port);
  if (settings.sockbufsize != 0) {
    std::printf(", sockbufsize=%d", settings.sockbufsize);
  }
  const char* protocol = settings.use_udp ? "udp" : "tcp";
  if (settings.connects) {
    std::printf("  %s  -> %s\n", protocol, settings.host);
  } else {
    std::printf("  %s\n", protocol);
  }
  flush_standard_output();
}

void print_report(const TestRecord& record, const void* buffer_start) {
  const RunTotals& t = record.totals;
  const char* tag = role_tag();
  const StreamLabel stream = stream_label(record.stream);
  const char* label = stream.text;
  const double real = real_seconds(t);
  const double calls = static_cast<double>(t.io_calls);
  RateText real_rate = format_rate(settings.rate_format, t.bytes_moved / real);
  std::printf("wrex%s: %s%.0f bytes in %.2f real seconds = %s/sec +++\n", tag,
              label, t.bytes_moved, real, real_rate.text);
  if (settings.verbose) {
    const double cpu = cpu_seconds(t);
    RateText cpu_rate = format_rate(settings.rate_format, t.bytes_moved / cpu);
    std::printf("wrex%s: %s%.0f bytes in %.2f CPU seconds = %s/cpu sec\n", tag,
                label, t.bytes_moved, cpu, cpu_rate.text);
  }
  std::printf("wrex%s: %s%llu I/O calls, msec/call = %.2f, calls/sec = %.2f\n",
              tag, label, static_cast<unsigned long long>(t.io_calls),
              real * 1000 / calls, calls / real);
  std::printf("wrex%s: %s%s\n", tag, label, format_usage_summary(t).text);
  if (settings.verbose) {
    // The whole address, however wide a pointer is.
    std::printf("wrex%s: %sbuffer address %#llx\n", tag, label,
                static_cast<unsigned long long>(
                    reinterpret_cast<std::uintptr_t>(buffer_start)));
  }
  flush_standard_output();
}
