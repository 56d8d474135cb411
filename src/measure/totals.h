// What a run measured, once for the process, and the time records it is
// measured in.
#pragma once

#include <cstdint>

// A point or a length of time: seconds + microseconds / 1000000.
struct TimeValue {
  std::int32_t seconds;
  std::int32_t microseconds;
};

// CPU time the process has used since it started.
struct CpuUsage {
  TimeValue user;
  TimeValue system;
};

constexpr int usage_text_size = 128;

struct RunTotals {
  double bytes_moved;  // whole data reads or writes; markers excluded
  std::uint64_t io_calls;  // every recv, recvfrom, send and sendto, even failed
  double real_seconds;  // wall-clock length of the measured interval
  double cpu_seconds;  // CPU time of the interval, never below 0.00001
  char usage_text[usage_text_size];  // user, system, elapsed, CPU share
};

extern RunTotals totals;
