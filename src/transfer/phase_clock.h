// The data phase's own clock: the end of a run bounded in time (--time) and
// the lines of --interval. Without either option nothing here reads the
// clock, and the loops never call it.
#pragma once

#include <cstdint>

#include "measure/detail_figures.h"
#include "measure/record.h"
#include "platform/platform.h"
#include "settings/plan.h"

// Times in microseconds since the clock opened, unless named otherwise.
struct PhaseClock {
  std::int64_t opened_at_us = 0;
  std::int64_t deadline_us = 0;       // 0 for none
  std::int64_t interval_us = 0;       // 0 for none
  std::int64_t next_boundary_us = 0;  // end of the interval not yet printed
  std::int64_t line_start_us = 0;     // start of that interval
  double bytes_at_line_start = 0;
  // The interval's line waits a tenth of an interval after its boundary, so
  // a phase that ends in that time folds its tail into it. The bytes at the
  // boundary are those of the last tick before it: a buffer is counted
  // where its call ended, so one that crosses the boundary falls in the
  // later interval, on either side.
  bool boundary_passed = false;
  double bytes_at_boundary = 0;
  // The path's figures at the same moments as the bytes.
  DetailFigures detail_at_line_start;
  DetailFigures detail_at_boundary;
  // The TCP transmitter's socket, whose figures each line gives, set by
  // the caller and kept when the clock reopens; no_socket for none.
  net::Socket path_socket = net::no_socket;
  // --rr: the round trips since the last line, which each line takes and
  // empties; set by the caller and kept as path_socket is; null for none.
  RoundTrips* round_trips_since_line = nullptr;
  double bytes_at_last_tick = 0;
  std::int64_t last_tick_us = 0;  // the clock's reading at the last tick
  // --omit: the seconds before omit_end_us are not measured; at the first
  // tick past it the record starts again and the clock reopens.
  bool omitting = false;
  std::int64_t omit_end_us = 0;
};

// Whether the loops must tick at each buffer.
bool phase_clock_watched(const TestPlan& plan);

// Opens (or, at the UDP start marker, reopens) the clock with the
// measured interval; the record's interval lines start again.
void phase_clock_start(PhaseClock* clock, TestRecord* record);

// --omit, on a receiver at its first data: the omitted seconds start.
// A sender's start with the clock; a receiver's never before this.
void phase_clock_first_data(const TestPlan& plan, PhaseClock* clock);

// At a buffer boundary or a wake-up: adds to the record and prints the
// interval lines that are due; false once the run's time is up.
bool phase_clock_tick(PhaseClock* clock, TestRecord* record);

// At the end of the phase: the last, partial interval. One shorter than a
// tenth of an interval is folded into the line before it, so a run of 2 s
// in lines of 0.5 s gives four lines on both sides.
void phase_clock_finish(PhaseClock* clock, TestRecord* record);

// With --time: the time left at the last tick, and the deadline as a
// monotonic reading (0 without --time); with --omit, until the omitted
// seconds end, the deadline of a run that long again.
std::int64_t phase_time_left_us(const PhaseClock& clock);
std::int64_t phase_deadline_at_us(const PhaseClock& clock);

// How long a receiver waiting for data may sleep before it ticks: a tenth
// of an interval; 0 without --interval.
std::int64_t phase_wake_microseconds(const TestPlan& plan);
