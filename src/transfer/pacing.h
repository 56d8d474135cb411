// --rate: the transmitter's own pacing of its datagrams, so that the data
// phase averages the asked rate however fast the host could send.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "settings/plan.h"

// A paced run: the rate and when its data began. rate_bits 0 paces nothing.
struct Pacer {
  std::uint64_t rate_bits = 0;
  std::int64_t start_us = 0;
};

// The pacer of the run, started now. It also asks the kernel to pace the
// socket a little above the rate, which where the system can (the fq
// queueing discipline) spreads each burst over the wire; where it cannot,
// the tool's own pacing alone holds the rate, without a word.
Pacer start_pacing(const TestPlan& plan, net::Socket s);

// Waits, if ahead, until a send that brings the data sent to bytes is due;
// false when that is after deadline_us (a monotonic reading; 0 for none):
// the wait then ends at the deadline.
bool pace_send(const Pacer& pacer, double bytes, std::int64_t deadline_us);

// Sleeps shorter than this are not taken: the sends go out at once and the
// next sleep is that much longer, so a fast rate costs a few thousand
// sleeps a second instead of one per datagram.
constexpr std::int64_t shortest_pause_us = 200;

// How long to wait before a send that brings the data sent since start_us
// to bytes, at now_us: until those bytes are due at rate_bits, or 0 when
// that is less than shortest_pause_us away or already past (a run that
// fell behind catches up without waiting).
std::int64_t pacing_delay_us(std::uint64_t rate_bits, std::int64_t start_us,
                             double bytes, std::int64_t now_us);

// The rate asked of the kernel, in bytes per second: the data rate plus
// room for the headers of each datagram of buflen bytes, which the kernel
// counts and the data rate does not; so the kernel smooths the bursts and
// the tool sets the average.
std::uint64_t kernel_pacing_rate(std::uint64_t rate_bits, std::int32_t buflen);
