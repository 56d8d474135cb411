#include "measure/clock.h"

#include <cstdint>

#include "platform/platform.h"

// 32-bit modular arithmetic: a sum or difference that leaves the range wraps
// instead of being undefined, so a difference of two readings stays right
// across a wrap of the seconds count.
static std::int32_t wrap32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Both clocks are read to the millisecond, the resolution every figure of
// the report is built on.
static TimeValue millisecond_value(std::int64_t microseconds) {
  TimeValue value;
  value.seconds = wrap32(microseconds / 1000000);
  value.microseconds =
      static_cast<std::int32_t>(microseconds / 1000 % 1000) * 1000;
  return value;
}

void sample_wall_clock(TimeValue* now, ExactReading* exact) {
  const std::int64_t microseconds = net::monotonic_microseconds();
  *now = millisecond_value(microseconds);
  if (exact != nullptr) {
    exact->wall_us = microseconds;
  }
}

void sample_cpu_usage(CpuUsage* usage, ExactReading* exact) {
  std::int64_t user = 0;
  std::int64_t system = 0;
  if (!net::process_cpu_times(&user, &system)) {
    user = 0;
    system = 0;
    *usage = CpuUsage{ { 0, 0 }, { 0, 0 } };
  } else {
    usage->user = millisecond_value(user);
    usage->system = millisecond_value(system);
  }
  if (exact != nullptr) {
    exact->user_us = user;
    exact->system_us = system;
  }
}

void time_add(TimeValue* result, const TimeValue& a, const TimeValue& b) {
  result->seconds = wrap32(std::int64_t{ a.seconds } + b.seconds);
  result->microseconds =
      wrap32(std::int64_t{ a.microseconds } + b.microseconds);
  if (result->microseconds > 1000000) {
    result->seconds = wrap32(std::int64_t{ result->seconds } + 1);
    result->microseconds -= 1000000;
  }
}

void time_subtract(TimeValue* result, const TimeValue& a, const TimeValue& b) {
  result->seconds = wrap32(std::int64_t{ a.seconds } - b.seconds);
  result->microseconds =
      wrap32(std::int64_t{ a.microseconds } - b.microseconds);
  if (result->microseconds < 0) {
    result->seconds = wrap32(std::int64_t{ result->seconds } - 1);
    result->microseconds += 1000000;
  }
}
