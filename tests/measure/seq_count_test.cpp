// --seq's counter on its own: RFC 3550 jitter over trains of known send and
// arrival spacing, and the bounds of the duplicate window.
#include "measure/seq_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

// Jitter is smoothed over 16 datagrams: after n differences of the same
// size d it is d * (1 - (15/16)^n). Stated tolerance: 1e-6 us, far below
// the microsecond the clocks read.
TEST(SeqJitterTest, FollowsRfc3550OverKnownSpacing) {
  struct JitterCase {
    std::int64_t clock_offset_us;  // receiver's clock minus transmitter's
    std::int64_t send_spacing_us;
    std::int64_t arrival_wobble_us;  // arrivals alternately early and late
    double want_us;
    const char* why;
  };
  constexpr int datagrams = 200;
  const double settled = 1 - std::pow(15.0 / 16.0, datagrams - 1);
  const JitterCase cases[] = {
    { 0, 1000, 0, 0, "arrivals spaced as sent: no jitter" },
    { 0, 1000, 50, 100 * settled, "each transit 100 us off the last" },
    { 0, 10, 50, 100 * settled, "spacing does not matter, only its change" },
    { -3600000000000, 1000, 50, 100 * settled,
      "clocks an hour apart: only differences count" },
  };
  for (const JitterCase& c : cases) {
    SCOPED_TRACE(c.why);
    SeqCount count;
    for (int i = 0; i < datagrams; ++i) {
      const std::int64_t send_us = 1000000 + i * c.send_spacing_us;
      const std::int64_t wobble =
          i % 2 == 0 ? -c.arrival_wobble_us : c.arrival_wobble_us;
      count_datagram(&count, static_cast<std::uint64_t>(i), send_us,
                     send_us + 300 + c.clock_offset_us + wobble);
    }
    EXPECT_NEAR(c.want_us, count.jitter_us, 1e-6);
  }
}

TEST(SeqJitterTest, DuplicatesLeaveItAlone) {
  SeqCount count;
  count_datagram(&count, 0, 0, 100);
  count_datagram(&count, 1, 1000, 1100);
  count_datagram(&count, 1, 1000, 9100);  // a copy 8 ms later
  count_datagram(&count, 2, 2000, 2100);
  EXPECT_EQ(0, count.jitter_us);
  EXPECT_EQ(1u, count.duplicated);
}

// Within seq_window behind the highest number a copy is told from a late
// first arrival; beyond it, it cannot be and is taken for one.
TEST(SeqWindowTest, DuplicatesAreToldApartWithinTheWindowOnly) {
  struct WindowCase {
    std::uint64_t first;
    std::uint64_t highest;
    std::uint64_t again;
    std::uint64_t duplicated;
    std::uint64_t out_of_order;
    const char* why;
  };
  const WindowCase cases[] = {
    { 1, seq_window, 1, 1, 0, "the oldest number the window holds" },
    { 0, seq_window, 0, 0, 1, "one further behind: taken for a first copy" },
    { 0, seq_window, 1, 0, 1,
      "a number the window passed over is not taken for its namesake" },
    { 5, std::uint64_t{ 1 } << 40, 5, 0, 1, "behind a jump past the window" },
    { 5, 5 + seq_window - 1, 5 + seq_window - 1, 1, 0, "the highest again" },
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.why);
    SeqCount count;
    count_datagram(&count, c.first, 0, 0);
    count_datagram(&count, c.highest, 0, 0);
    count_datagram(&count, c.again, 0, 0);
    EXPECT_EQ(3u, count.received);
    EXPECT_EQ(c.duplicated, count.duplicated);
    EXPECT_EQ(c.out_of_order, count.out_of_order);
  }
}

}  // namespace
