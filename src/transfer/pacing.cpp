/*
 * Holds a sender to an average rate by comparing the bytes sent with the time since the start.
 * start_pacing fixes the rate and start time that pace_send later passes to pacing_delay_us before
 * it sleeps. Due times are reckoned from start_us, not from the last send, so a sleep that runs
 * long shortens the next wait.
 */
#include "transfer/pacing.h"

#include "settings/plan.h"

// IPv6, UDP and Ethernet headers: the most a datagram carries beside its
// data on the links the kernel paces.
constexpr std::uint64_t header_bytes = 40 + 8 + 14;

std::uint64_t kernel_pacing_rate(std::uint64_t rate_bits, std::int32_t buflen) {
  const std::uint64_t data =
      buflen > 0 ? static_cast<std::uint64_t>(buflen) : 1;
  // For 8000000 bits a second and a buflen of 1000 this is 1000000 * 1062 / 1000 = 1062000,
  // returned as 1062001.
  const double bytes_per_second = static_cast<double>(rate_bits) / 8 *
                                  static_cast<double>(data + header_bytes) /
                                  static_cast<double>(data);
  return static_cast<std::uint64_t>(bytes_per_second) + 1;
}

Pacer start_pacing(const TestPlan& plan, net::Socket s) {
  Pacer pacer;
  pacer.rate_bits = plan.rate_bits;
  if (pacer.rate_bits == 0) {
    return pacer;
  }
  net::NetError ignored;
  net::set_pacing_rate(s, kernel_pacing_rate(pacer.rate_bits, plan.buflen),
                       &ignored);
  pacer.start_us = net::monotonic_microseconds();
  return pacer;
}

std::int64_t pacing_delay_us(std::uint64_t rate_bits, std::int64_t start_us,
                             double bytes, std::int64_t now_us) {
  // rate_bits must not be 0 here; pace_send returns before that. At 8000000 bits a second, 1000
  // bytes are due 1000 us after the start: asked at 300 the wait is 700, at 850 it is 0.
  const double due_us = static_cast<double>(start_us) +
                        bytes * 8e6 / static_cast<double>(rate_bits);
  const double ahead_us = due_us - static_cast<double>(now_us);
  if (ahead_us < static_cast<double>(shortest_pause_us)) {
    return 0;
  }
  // A day at most: a rate of a few bits a second must not overflow.
  constexpr double longest_pause_us = 86400e6;
  return static_cast<std::int64_t>(
      ahead_us < longest_pause_us ? ahead_us : longest_pause_us);
}

bool pace_send(const Pacer& pacer, double bytes, std::int64_t deadline_us) {
  if (pacer.rate_bits == 0) {
    return true;
  }
  const std::int64_t now = net::monotonic_microseconds();
  const std::int64_t delay_us =
      pacing_delay_us(pacer.rate_bits, pacer.start_us, bytes, now);
  if (delay_us <= 0) {
    return true;
  }
  // A send due exactly at the deadline still goes out.
  if (deadline_us != 0 && now + delay_us > deadline_us) {
    net::pause_microseconds(deadline_us > now ? deadline_us - now : 0);
    return false;
  }
  net::pause_microseconds(delay_us);
  return true;
}
