// --seq: what the receiver saw of the numbered datagrams of one test. A
// field of the test's record; count_datagram is called once per data
// datagram in the order they were read, and costs a few operations.
#pragma once

#include <cstdint>

// Duplicates are told from late arrivals within this many numbers behind
// the highest seen (a bitmap of 8 KiB). A datagram further behind is
// counted as received and out of order, never as a duplicate: a
// duplicate that late is taken for a late first copy, and the loss figure
// is one lower for it.
constexpr std::uint64_t seq_window = 65536;

struct SeqCount {
  std::uint64_t received = 0;        // datagrams with a header, copies too
  std::uint64_t duplicated = 0;      // second and later copies of a number
  std::uint64_t out_of_order = 0;    // first copies that came after a higher
  std::uint64_t without_header = 0;  // data datagrams that carried none
  // The highest number seen plus one; 0 before the first datagram.
  std::uint64_t next_sequence = 0;
  bool tally_seen = false;  // the transmitter's count has come
  std::uint64_t sent = 0;   // that count
  // RFC 3550's interarrival jitter, in microseconds: each first copy's
  // transit time (arrival minus send time, two clocks that need not agree)
  // against the one read before it, J += (|D| - J) / 16.
  double jitter_us = 0;
  bool transit_seen = false;
  std::int64_t last_transit_us = 0;
  // Bit n % seq_window: number n seen, for the window behind the highest.
  std::uint64_t seen[seq_window / 64] = {};
};

// A data datagram's header: its number, its send time and when it was
// read, both in microseconds.
void count_datagram(SeqCount* count, std::uint64_t sequence,
                    std::int64_t send_us, std::int64_t arrival_us);
// The transmitter's tally of datagrams sent; a copy after the first
// changes nothing.
void count_tally(SeqCount* count, std::uint64_t sent);

// The datagrams the transmitter numbered: its tally, or without one the
// highest number seen plus one (a tail lost with every tally is then not
// seen); the larger of the two when a number passes the tally.
std::uint64_t datagrams_expected(const SeqCount& count);
// Numbers expected that never came, 0 at least.
std::uint64_t datagrams_lost(const SeqCount& count);
