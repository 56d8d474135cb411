// What a test measured, as numbers only, and the time records it is
// measured in. Every figure of the report is derived from
// this record and nothing else.
#pragma once

#include <cstdint>

#include "measure/seq_count.h"
#include "platform/platform.h"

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

// One reading of both clocks as the system gives it, to the microsecond.
struct ExactReading {
  std::int64_t wall_us;
  std::int64_t user_us;  // with system_us, 0 when the times cannot be read
  std::int64_t system_us;
};

struct RunTotals {
  double bytes_moved;  // whole data reads or writes; markers excluded
  std::uint64_t io_calls;  // every recv, recvfrom, send and sendto, even failed
  // Of io_calls, the receives that ended with their timeout: the wake-ups
  // that look at the clock, the interrupt and --idle.
  std::uint64_t wakeups;
  // The measured interval's two readings of each clock, to the millisecond.
  TimeValue wall_start;
  TimeValue wall_end;
  CpuUsage cpu_start;
  CpuUsage cpu_end;
  // --seq: the receiver's counts of the numbered datagrams, and the data
  // datagrams the transmitter numbered and sent.
  SeqCount seq;
  std::uint64_t datagrams_sent;
  // A receiver without --seq: the transmitter's --seq tallies it got,
  // which are no data.
  std::uint64_t tallies_dropped;
  // A TCP transmitter's connection once the receiver has the stream.
  net::PathFigures path;
  // --omit: the connection's retransmits when the omitted seconds ended,
  // which the path's count, since the connection opened, leaves out.
  std::int64_t retransmits_omitted;
  // The same readings to the microsecond, for the JSON document; the text
  // report's figures come from the millisecond ones alone.
  ExactReading exact_start;
  ExactReading exact_end;
};

// The figures of an interval. Each floor is applied here and only here: a
// zero length would leave a rate without meaning.
constexpr double real_seconds_floor = 0.001;
constexpr double cpu_seconds_floor = 0.00001;

// Wall-clock length of the interval, never below real_seconds_floor.
double real_seconds(const RunTotals& t);
// User plus system time of the interval, never below cpu_seconds_floor.
double cpu_seconds(const RunTotals& t);
// Each CPU clock of the interval on its own, without a floor.
double user_seconds(const RunTotals& t);
double system_seconds(const RunTotals& t);

// The interval's lengths from the microsecond readings, without floors:
// 0 where no time passed (or the CPU times could not be read).
struct ExactSeconds {
  double real;
  double user;
  double system;
};
ExactSeconds exact_seconds(const RunTotals& t);
