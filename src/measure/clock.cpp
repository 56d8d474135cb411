#include "measure/clock.h"

#include <cstdint>

#include "platform/platform.h"

// 32-bit modular arithmetic: a sum or difference that leaves the range wraps
// instead of being undefined, so a difference of two readings stays right
// across a wrap of the seconds count.
static std::int32_t wrap32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

void sample_wall_clock(TimeValue* now) {
  ClockReading reading;
  read_monotonic_clock(&reading);
  now->seconds = wrap32(reading.seconds);
  now->microseconds = static_cast<std::int32_t>(reading.milliseconds) * 1000;
}

static TimeValue filetime_value(const FILETIME& time) {
  std::uint64_t units = (std::uint64_t{ time.dwHighDateTime } << 32) |
                        time.dwLowDateTime;
  TimeValue value;
  value.seconds = wrap32(static_cast<std::int64_t>(units / 10000000u));
  value.microseconds = static_cast<std::int32_t>(units / 10000u % 1000u) * 1000;
  return value;
}

void sample_cpu_usage(CpuUsage* usage) {
  FILETIME creation, exit, kernel, user;
  if (GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel,
                      &user) != 1) {
    *usage = CpuUsage{ { 0, 0 }, { 0, 0 } };
    return;
  }
  usage->system = filetime_value(kernel);
  usage->user = filetime_value(user);
}

void time_add(TimeValue* result, const TimeValue& a, const TimeValue& b) {
  result->seconds = wrap32(std::int64_t{ a.seconds } + b.seconds);
  result->microseconds = wrap32(std::int64_t{ a.microseconds } + b.microseconds);
  if (result->microseconds > 1000000) {
    result->seconds = wrap32(std::int64_t{ result->seconds } + 1);
    result->microseconds -= 1000000;
  }
}

void time_subtract(TimeValue* result, const TimeValue& a, const TimeValue& b) {
  result->seconds = wrap32(std::int64_t{ a.seconds } - b.seconds);
  result->microseconds = wrap32(std::int64_t{ a.microseconds } - b.microseconds);
  if (result->microseconds < 0) {
    result->seconds = wrap32(std::int64_t{ result->seconds } - 1);
    result->microseconds += 1000000;
  }
}
