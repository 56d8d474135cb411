#include "measure/seq_count.h"

static bool test_bit(const SeqCount& count, std::uint64_t n) {
  const std::uint64_t bit = n % seq_window;
  return (count.seen[bit / 64] >> (bit % 64) & 1) != 0;
}

static void set_bit(SeqCount* count, std::uint64_t n) {
  const std::uint64_t bit = n % seq_window;
  count->seen[bit / 64] |= std::uint64_t{ 1 } << (bit % 64);
}

static void clear_bit(SeqCount* count, std::uint64_t n) {
  const std::uint64_t bit = n % seq_window;
  count->seen[bit / 64] &= ~(std::uint64_t{ 1 } << (bit % 64));
}

// The window moves up to end at sequence: the numbers it takes in were
// never seen, and their bits still hold numbers seq_window lower.
static void advance_window(SeqCount* count, std::uint64_t sequence) {
  const std::uint64_t from = count->next_sequence;
  if (sequence - from >= seq_window) {
    for (std::uint64_t& word : count->seen) {
      word = 0;
    }
    return;
  }
  for (std::uint64_t n = from; n <= sequence; ++n) {
    clear_bit(count, n);
  }
}

static void note_transit(SeqCount* count, std::int64_t send_us,
                         std::int64_t arrival_us) {
  const std::int64_t transit_us = arrival_us - send_us;
  if (count->transit_seen) {
    const std::int64_t d = transit_us - count->last_transit_us;
    const double magnitude = static_cast<double>(d < 0 ? -d : d);
    count->jitter_us += (magnitude - count->jitter_us) / 16;
  }
  count->transit_seen = true;
  count->last_transit_us = transit_us;
}

void count_datagram(SeqCount* count, std::uint64_t sequence,
                    std::int64_t send_us, std::int64_t arrival_us) {
  ++count->received;
  if (sequence >= count->next_sequence) {
    advance_window(count, sequence);
    count->next_sequence = sequence + 1;
  } else if (count->next_sequence - sequence <= seq_window) {
    if (test_bit(*count, sequence)) {
      ++count->duplicated;
      return;
    }
    ++count->out_of_order;
  } else {
    ++count->out_of_order;  // behind the window: taken for a first copy
    note_transit(count, send_us, arrival_us);
    return;
  }
  set_bit(count, sequence);
  note_transit(count, send_us, arrival_us);
}

void count_tally(SeqCount* count, std::uint64_t sent) {
  if (!count->tally_seen) {
    count->tally_seen = true;
    count->sent = sent;
  }
}

std::uint64_t datagrams_expected(const SeqCount& count) {
  if (count.tally_seen && count.sent > count.next_sequence) {
    return count.sent;
  }
  return count.next_sequence;
}

std::uint64_t datagrams_lost(const SeqCount& count) {
  const std::uint64_t taken = count.received - count.duplicated;
  const std::uint64_t expected = datagrams_expected(count);
  return expected > taken ? expected - taken : 0;
}
