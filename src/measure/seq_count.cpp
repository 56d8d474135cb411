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

// Whether a number or a tally could come from a real transmitter, with the
// highest number seen so far plus one at next.
static bool trusted(std::uint64_t n, std::uint64_t next) {
  return n < seq_number_most && (n < next || n - next <= seq_jump_most);
}

// The window moves up to end at sequence: the numbers it takes in were
// never seen, and their bits still hold numbers seq_window lower. A count
// of numbers, never a bound on n, so the loop ends whatever they are.
static void advance_window(SeqCount* count, std::uint64_t sequence) {
  const std::uint64_t from = count->next_sequence;
  const std::uint64_t taken_in = sequence - from + 1;
  if (taken_in >= seq_window) {
    for (std::uint64_t& word : count->seen) {
      word = 0;
    }
    return;
  }
  for (std::uint64_t i = 0; i < taken_in; ++i) {
    clear_bit(count, from + i);
  }
}

// b - a in *step, when it lies within most either way; computed on the
// unsigned values, whose difference is exact for any two readings.
static bool step_within(std::int64_t a, std::int64_t b, std::uint64_t most,
                        std::int64_t* step) {
  const std::uint64_t ua = static_cast<std::uint64_t>(a);
  const std::uint64_t ub = static_cast<std::uint64_t>(b);
  const std::uint64_t magnitude = b >= a ? ub - ua : ua - ub;
  if (magnitude > most) {
    return false;
  }
  *step = b >= a ? static_cast<std::int64_t>(magnitude)
                 : -static_cast<std::int64_t>(magnitude);
  return true;
}

// D, the change of the transit time, is the arrival clock's step minus
// the send clock's. Each step is first bounded, so their difference is.
static void note_transit(SeqCount* count, std::int64_t send_us,
                         std::int64_t arrival_us) {
  if (count->transit_seen) {
    constexpr std::uint64_t step_most = std::uint64_t{ 1 } << 61;
    std::int64_t send_step = 0;
    std::int64_t arrival_step = 0;
    if (step_within(count->last_send_us, send_us, step_most, &send_step) &&
        step_within(count->last_arrival_us, arrival_us, step_most,
                    &arrival_step)) {
      const std::int64_t d = arrival_step - send_step;
      const std::int64_t magnitude = d < 0 ? -d : d;
      if (magnitude <= seq_transit_step_most_us) {
        count->jitter_us +=
            (static_cast<double>(magnitude) - count->jitter_us) / 16;
      }
    }
  }
  count->transit_seen = true;
  count->last_send_us = send_us;
  count->last_arrival_us = arrival_us;
}

void count_datagram(SeqCount* count, std::uint64_t sequence,
                    std::int64_t send_us, std::int64_t arrival_us) {
  if (sequence < count->first_counted) {
    return;  // a late one of the omitted seconds
  }
  ++count->received;
  if (!trusted(sequence, count->next_sequence)) {
    ++count->untrusted;
    return;
  }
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

void restart_seq_count(SeqCount* count) {
  count->first_counted = count->next_sequence;
  count->received = 0;
  count->duplicated = 0;
  count->out_of_order = 0;
  count->without_header = 0;
  count->untrusted = 0;
  count->untrusted_tallies = 0;
  count->jitter_us = 0;
}

void count_tally(SeqCount* count, std::uint64_t sent) {
  if (count->tally_seen) {
    return;
  }
  if (!trusted(sent, count->next_sequence)) {
    ++count->untrusted_tallies;
    return;
  }
  count->tally_seen = true;
  count->sent = sent;
}

std::uint64_t datagrams_expected(const SeqCount& count) {
  const std::uint64_t numbered =
      count.tally_seen && count.sent > count.next_sequence
          ? count.sent
          : count.next_sequence;
  return numbered > count.first_counted ? numbered - count.first_counted : 0;
}

std::uint64_t datagrams_lost(const SeqCount& count) {
  // An untrusted datagram is among those received and never a duplicate
  // too, so this cannot wrap.
  const std::uint64_t taken =
      count.received - count.duplicated - count.untrusted;
  const std::uint64_t expected = datagrams_expected(count);
  return expected > taken ? expected - taken : 0;
}
