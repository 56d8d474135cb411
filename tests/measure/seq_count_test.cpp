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
    { 5, std::uint64_t{ 1 } << 20, 5, 0, 1, "behind a jump past the window" },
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

// Numbers no transmitter sends: at or past 2^63, or a jump past 2^32. Each
// is counted as received and untrusted and moves nothing else, so the
// highest number stays below 2^63 and the work per datagram stays bounded
// (the first row used to loop for ever).
TEST(SeqTrustTest, CraftedNumbersAreUntrustedAndEndAtOnce) {
  constexpr std::uint64_t top = UINT64_MAX;
  constexpr std::uint64_t half = std::uint64_t{ 1 } << 63;
  struct TrustCase {
    std::uint64_t numbers[3];
    std::uint64_t untrusted;
    std::uint64_t expected;
    std::uint64_t lost;
    const char* why;
  };
  const TrustCase cases[] = {
    { { top - 1, top, 0 }, 2, 1, 0, "the two highest numbers, then 0" },
    { { 0, half, 1 }, 1, 2, 0, "2^63 after 0" },
    { { 0, half - 1, 1 }, 1, 2, 0, "2^63 - 1 is a jump past 2^32 from 1" },
    { { 0, seq_jump_most + 1, 2 },
      0,
      seq_jump_most + 2,
      seq_jump_most - 1,
      "a jump of exactly 2^32 past the next number is a real loss" },
    { { 0, seq_jump_most + 2, 1 }, 1, 2, 0, "one further is not" },
    { { seq_jump_most + 1, 0, 1 }, 1, 2, 0, "nor a first number past it" },
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.why);
    SeqCount count;
    for (std::uint64_t n : c.numbers) {
      count_datagram(&count, n, 0, 0);
    }
    EXPECT_EQ(3u, count.received);
    EXPECT_EQ(c.untrusted, count.untrusted);
    EXPECT_EQ(c.expected, datagrams_expected(count));
    EXPECT_EQ(c.lost, datagrams_lost(count));
    EXPECT_LE(count.next_sequence, half);
  }
}

// A tally no transmitter sends is not taken, so it cannot turn the loss
// figure into 2^64 - 1 or, through a signed view, into "0 lost".
TEST(SeqTrustTest, CraftedTalliesAreNotTaken) {
  const std::uint64_t tallies[] = { UINT64_MAX, std::uint64_t{ 1 } << 63,
                                    10 + seq_jump_most + 1 };
  for (std::uint64_t tally : tallies) {
    SCOPED_TRACE(tally);
    SeqCount count;
    for (std::uint64_t n = 0; n < 10; ++n) {
      count_datagram(&count, n, 0, 0);
    }
    count_tally(&count, tally);
    EXPECT_EQ(1u, count.untrusted_tallies);
    EXPECT_FALSE(count.tally_seen);
    EXPECT_EQ(10u, datagrams_expected(count));
    count_tally(&count, 12);  // the real one still counts
    EXPECT_EQ(2u, datagrams_lost(count));
  }
}

// Send times a real clock never gives: at the ends of the range or 2^62
// apart. Under the sanitizers nothing overflows; the transit that jumps is
// left out, and the jitter stays what the honest datagrams make it.
TEST(SeqJitterTest, SendTimesThatJumpAreLeftOut) {
  const std::int64_t high = INT64_MAX;
  const std::int64_t low = INT64_MIN;
  const std::int64_t far = std::int64_t{ 1 } << 62;
  struct JumpCase {
    std::int64_t send_us[4];
    double want_us;
    const char* why;
  };
  // Datagrams arrive 1000 us apart; an honest one is sent 1000 us apart
  // too, but the third is 160 us late on its path: one D of 160.
  const JumpCase cases[] = {
    { { 0, 1000, 1840, 3000 }, 10 + (160 - 10) / 16.0, "honest: two Ds" },
    { { high, low, high, low }, 0, "the ends of the range" },
    { { 0, far, -far, 3000 }, 0, "2^62 apart" },
    { { 0, 1000, 2000 + seq_transit_step_most_us + 1, 3000 },
      0,
      "a minute and a microsecond: left out, and the next against it" },
    { { 0, 1000, 2000 - seq_transit_step_most_us, 3000 },
      60000000.0 * 31 / 256,
      "a minute exactly is still a transit, twice" },
  };
  for (const JumpCase& c : cases) {
    SCOPED_TRACE(c.why);
    SeqCount count;
    for (int i = 0; i < 4; ++i) {
      count_datagram(&count, static_cast<std::uint64_t>(i), c.send_us[i],
                     1000 * i);
    }
    EXPECT_NEAR(c.want_us, count.jitter_us, 1e-6);
  }
}

// --omit: after the restart only the numbers from the one after the
// highest seen count; a late one of the omitted seconds is no datagram of
// the test, a copy of a number counted before is still told, and the
// tally (a count from 0) expects only the numbers from the restart.
TEST(SeqRestartTest, CountsStartAgainAfterTheHighestSeen) {
  SeqCount count;
  for (std::uint64_t n = 0; n < 10; ++n) {
    if (n != 4) {
      count_datagram(&count, n, static_cast<std::int64_t>(n) * 1000,
                     static_cast<std::int64_t>(n) * 1000 + 300);
    }
  }
  restart_seq_count(&count);
  count_datagram(&count, 4, 4000, 12000);  // late, from before the restart
  count_datagram(&count, 10, 10000, 10300);
  count_datagram(&count, 12, 12000, 12300);
  count_datagram(&count, 12, 12000, 12400);
  EXPECT_EQ(3u, count.received);
  EXPECT_EQ(1u, count.duplicated);
  EXPECT_EQ(0u, count.out_of_order);
  EXPECT_EQ(3u, datagrams_expected(count));
  EXPECT_EQ(1u, datagrams_lost(count));
  count_tally(&count, 15);
  EXPECT_EQ(5u, datagrams_expected(count));
  EXPECT_EQ(3u, datagrams_lost(count));
  EXPECT_EQ(0, count.jitter_us);
}

}  // namespace
