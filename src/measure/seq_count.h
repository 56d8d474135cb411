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

// A transmitter numbers from 0 and never reaches 2^63; nor does it skip
// 2^32 numbers (at a million datagrams a second, over an hour of loss at
// once). A number or a tally at or past either bound comes from no real
// transmitter: it is counted as received and untrusted, and moves nothing
// else, so every count stays below 2^63 and no loop or figure can wrap.
constexpr std::uint64_t seq_number_most = std::uint64_t{ 1 } << 63;
constexpr std::uint64_t seq_jump_most = std::uint64_t{ 1 } << 32;
// No path's delay changes by a minute from one datagram to the next: a
// transit time that moved more than this since the datagram before (a
// send time no real clock gives) is left out of the jitter, and the next
// datagram's transit is taken against it.
constexpr std::int64_t seq_transit_step_most_us = 60000000;

struct SeqCount {
  std::uint64_t received = 0;        // datagrams with a header, copies too
  std::uint64_t duplicated = 0;      // second and later copies of a number
  std::uint64_t out_of_order = 0;    // first copies that came after a higher
  std::uint64_t without_header = 0;  // data datagrams that carried none
  // Data datagrams (among those received) and tallies numbered past
  // seq_number_most or seq_jump_most: with any, the counts cannot be
  // trusted.
  std::uint64_t untrusted = 0;
  std::uint64_t untrusted_tallies = 0;
  // The highest number seen plus one; 0 before the first datagram.
  std::uint64_t next_sequence = 0;
  // --omit: numbers below this were sent in the omitted seconds and are
  // no longer counted; the counts above are of the numbers from it.
  std::uint64_t first_counted = 0;
  bool tally_seen = false;  // the transmitter's count has come
  std::uint64_t sent = 0;   // that count
  // RFC 3550's interarrival jitter, in microseconds: each first copy's
  // transit time (arrival minus send time, two clocks that need not agree)
  // against the one read before it, J += (|D| - J) / 16. D is taken as the
  // difference of the two clocks' steps, which cannot overflow whatever
  // the send time says; each |D| is at most seq_transit_step_most_us.
  double jitter_us = 0;
  bool transit_seen = false;
  std::int64_t last_send_us = 0;
  std::int64_t last_arrival_us = 0;
  // Bit n % seq_window: number n seen, for the window behind the highest.
  std::uint64_t seen[seq_window / 64] = {};
};

// A data datagram's header: its number, its send time and when it was
// read, both in microseconds.
void count_datagram(SeqCount* count, std::uint64_t sequence,
                    std::int64_t send_us, std::int64_t arrival_us);
// --omit, at the end of the omitted seconds: the counts start again from
// the number after the highest seen, and the jitter from 0; the window
// and the last transit stay, so a late copy or the next D are still told.
void restart_seq_count(SeqCount* count);
// The transmitter's tally of datagrams sent; a copy after the first
// changes nothing, nor does an untrusted one.
void count_tally(SeqCount* count, std::uint64_t sent);

// The datagrams the transmitter numbered from first_counted on: its tally,
// or without one the highest number seen plus one (a tail lost with every
// tally is then not seen); the larger of the two when a number passes the
// tally.
std::uint64_t datagrams_expected(const SeqCount& count);
// Numbers expected that never came, 0 at least; below 2^63.
std::uint64_t datagrams_lost(const SeqCount& count);
