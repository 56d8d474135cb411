#include "measure/timer.h"

#include <cstdio>

#include "measure/clock.h"

static TimeValue start_wall_time;
static CpuUsage start_cpu_usage;

void timer_start() {
  sample_wall_clock(&start_wall_time);
  sample_cpu_usage(&start_cpu_usage);
}

static double to_seconds(const TimeValue& t) {
  return t.microseconds / 1000000.0 + t.seconds;
}

void timer_stop(char* destination, std::size_t capacity) {
  CpuUsage end_usage;
  TimeValue end_wall_time;
  sample_cpu_usage(&end_usage);
  sample_wall_clock(&end_wall_time);

  format_usage_summary(start_cpu_usage, end_usage, end_wall_time,
                       start_wall_time, destination, capacity);

  TimeValue d;
  time_subtract(&d, end_wall_time, start_wall_time);
  totals.real_seconds = to_seconds(d);

  TimeValue a, b;
  time_add(&a, end_usage.user, end_usage.system);
  time_add(&b, start_cpu_usage.user, start_cpu_usage.system);
  time_subtract(&d, a, b);
  totals.cpu_seconds = to_seconds(d);
  if (totals.cpu_seconds < 0.00001) {
    totals.cpu_seconds = 0.00001;
  }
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

void format_usage_summary(const CpuUsage& r0, const CpuUsage& r1,
                          const TimeValue& e, const TimeValue& b, char* out,
                          std::size_t size) {
  std::int64_t cpu_hundredths =
      microsecond_hundredths(r1.user.microseconds, r0.user.microseconds) +
      microsecond_hundredths(r1.system.microseconds, r0.system.microseconds) +
      hundredths(r1.system.seconds, r0.system.seconds) +
      hundredths(r1.user.seconds, r0.user.seconds);
  std::int64_t wall_hundredths =
      microsecond_hundredths(e.microseconds, b.microseconds) +
      hundredths(e.seconds, b.seconds);

  // Each directive is formatted on its own, then appended with a bound.
  static const char summary_template[] = "%Uuser %Ssys %Ereal %P";
  std::size_t used = 0;
  out[0] = '\0';
  for (const char* p = summary_template; *p != '\0'; ++p) {
    char piece[48] = "";
    TimeValue d;
    if (*p != '%') {
      piece[0] = *p;
      piece[1] = '\0';
    } else if (p[1] == '\0') {
      break;
    } else {
      switch (*++p) {
      case 'U':
        time_subtract(&d, r1.user, r0.user);
        std::snprintf(piece, sizeof piece, "%d.%01d", d.seconds,
                      d.microseconds / 100000);
        break;
      case 'S':
        time_subtract(&d, r1.system, r0.system);
        std::snprintf(piece, sizeof piece, "%d.%01d", d.seconds,
                      d.microseconds / 100000);
        break;
      case 'E':
        format_elapsed(wall_hundredths / 100, piece, sizeof piece);
        break;
      case 'P':
        std::snprintf(piece, sizeof piece, "%lld%%",
                      static_cast<long long>(
                          cpu_hundredths * 100 /
                          (wall_hundredths == 0 ? 1 : wall_hundredths)));
        break;
      default:
        break;
      }
    }
    int written = std::snprintf(out + used, size - used, "%s", piece);
    if (written > 0) {
      used += static_cast<std::size_t>(written);
    }
    if (used + 1 >= size) {
      break;
    }
  }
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
  std::int64_t t = r % 60;
  std::snprintf(out + written, size - static_cast<std::size_t>(written),
                ":%lld%lld", static_cast<long long>(t / 10),
                static_cast<long long>(t % 10));
}
