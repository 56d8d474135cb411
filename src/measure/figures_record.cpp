/*
 * Turns a receiver's figures into a byte record and back, and judges what came back in two stages.
 * figures_of and encode_figures serve the sending side. On the reading side decode_figures accepts
 * a record only when it agrees with itself, and figures_possible then holds the figures against
 * what the transmitter sent. The second stage relies on the first, which has put the microseconds
 * in range and matched the length to the clock readings. Both directions spell out the same byte
 * offsets, so a change to one must be made in the other.
 */
#include "measure/figures_record.h"

static const unsigned char magic[4] = { 'w', 'x', 'f', 'r' };
constexpr unsigned char flag_datagrams = 1;
constexpr unsigned char flag_jitter = 2;
constexpr unsigned char flag_more_counts = 4;
// Bytes are whole counts held in a double; past 2^53 it would round them.
constexpr std::uint64_t most_bytes = std::uint64_t{ 1 } << 53;

// Fills from the last byte backwards, so the order is the network's whatever the machine's own:
// 258 becomes six zeros, then 1 and 2.
static void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

// Shifting an unsigned copy keeps the sign out of the shifts: -1 goes out as four bytes of 255,
// which get32 turns back into -1.
static void put32(unsigned char* p, std::int32_t value) {
  std::uint32_t v = static_cast<std::uint32_t>(value);
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

static std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = v << 8 | p[i];
  }
  return v;
}

static std::int32_t get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v = v << 8 | p[i];
  }
  return static_cast<std::int32_t>(v);
}

static void put_time(unsigned char* p, const TimeValue& t) {
  put32(p, t.seconds);
  put32(p + 4, t.microseconds);
}

// Fills t even when it returns false, so a caller must drop t then. Negative seconds pass here;
// figures_possible refuses them for the CPU clocks.
static bool get_time(const unsigned char* p, TimeValue* t) {
  t->seconds = get32(p);
  t->microseconds = get32(p + 4);
  return t->microseconds >= 0 && t->microseconds < 1000000;
}

// The seconds are widened before the subtraction, so that it cannot overflow 32 bits. The
// microseconds' part may be negative: from 10 s 900000 to 12 s 100000 is 2000000 - 800000 =
// 1200000.
static std::int64_t wall_microseconds(const RunTotals& t) {
  return (std::int64_t{ t.wall_end.seconds } - t.wall_start.seconds) *
             1000000 +
         (t.wall_end.microseconds - t.wall_start.microseconds);
}

ExchangedFigures figures_of(const RunTotals& totals) {
  ExchangedFigures figures;
  figures.totals = totals;
  figures.real_microseconds = wall_microseconds(totals);
  return figures;
}

std::size_t encode_figures(const ExchangedFigures& f,
                           unsigned char out[figures_record_counts_size]) {
  const std::size_t length =
      f.has_more_counts ? figures_record_counts_size : figures_record_size;
  for (int i = 0; i < 4; ++i) {
    out[i] = magic[i];
  }
  out[4] = figures_record_version;
  out[5] =
      static_cast<unsigned char>((f.has_datagrams ? flag_datagrams : 0) |
                                 (f.has_jitter ? flag_jitter : 0) |
                                 (f.has_more_counts ? flag_more_counts : 0));
  // The high byte of the length is 0 because both lengths written here, 112 and 128, fit in the
  // low one.
  out[6] = 0;
  out[7] = static_cast<unsigned char>(length);
  const RunTotals& t = f.totals;
  const double bytes = t.bytes_moved;
  // Converting a double of -1 or less to unsigned is undefined, so whatever is not above 0, NaN
  // included, goes out as 0.
  put64(out + 8, bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0);
  put64(out + 16, t.io_calls);
  put_time(out + 24, t.wall_start);
  put_time(out + 32, t.wall_end);
  put_time(out + 40, t.cpu_start.user);
  put_time(out + 48, t.cpu_start.system);
  put_time(out + 56, t.cpu_end.user);
  put_time(out + 64, t.cpu_end.system);
  put64(out + 72, static_cast<std::uint64_t>(f.real_microseconds));
  put64(out + 80, f.has_datagrams ? f.datagrams_received : 0);
  put64(out + 88, f.has_datagrams ? f.datagrams_lost : 0);
  put64(out + 96, f.has_datagrams ? f.datagrams_out_of_order : 0);
  put64(out + 104, f.has_jitter ? f.jitter_nanoseconds : 0);
  // Without these counts the last 16 bytes of out stay unwritten, and the returned length leaves
  // them out.
  if (f.has_more_counts) {
    put64(out + 112, f.datagrams_duplicated);
    put64(out + 120, f.datagrams_without_header);
  }
  return length;
}

bool decode_figures(const unsigned char* data, std::size_t length,
                    ExchangedFigures* figures) {
  // Checked before any byte is read: the reads below up to byte 111 rely on it.
  if (length < figures_record_size || length > figures_record_most) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (data[i] != magic[i]) {
      return false;
    }
  }
  const std::size_t stated = std::size_t{ data[6] } << 8 | data[7];
  if (data[4] != figures_record_version || stated != length) {
    return false;
  }
  // Filled as a local and copied out only after the last check, so a false return leaves the
  // caller's figures as they were.
  ExchangedFigures f;
  RunTotals& t = f.totals;
  const std::uint64_t bytes = get64(data + 8);
  if (bytes > most_bytes) {
    return false;
  }
  t.bytes_moved = static_cast<double>(bytes);
  t.io_calls = get64(data + 16);
  if (!get_time(data + 24, &t.wall_start) || !get_time(data + 32, &t.wall_end) ||
      !get_time(data + 40, &t.cpu_start.user) ||
      !get_time(data + 48, &t.cpu_start.system) ||
      !get_time(data + 56, &t.cpu_end.user) ||
      !get_time(data + 64, &t.cpu_end.system)) {
    return false;
  }
  // The length must be the one the clock readings give: a record that
  // disagrees with itself is not believed.
  f.real_microseconds = static_cast<std::int64_t>(get64(data + 72));
  if (f.real_microseconds != wall_microseconds(t)) {
    return false;
  }
  // A field whose flag is clear keeps its default of 0, whatever its bytes hold. Flag bits other
  // than the three known ones are ignored, not refused.
  f.has_datagrams = (data[5] & flag_datagrams) != 0;
  if (f.has_datagrams) {
    f.datagrams_received = get64(data + 80);
    f.datagrams_lost = get64(data + 88);
    f.datagrams_out_of_order = get64(data + 96);
  }
  f.has_jitter = (data[5] & flag_jitter) != 0;
  if (f.has_jitter) {
    f.jitter_nanoseconds = get64(data + 104);
  }
  f.has_more_counts = (data[5] & flag_more_counts) != 0;
  if (f.has_more_counts) {
    if (length < figures_record_counts_size) {
      return false;  // the flag promises fields the record lacks
    }
    f.datagrams_duplicated = get64(data + 112);
    f.datagrams_without_header = get64(data + 120);
  }
  *figures = f;
  return true;
}

static std::int64_t time_microseconds(const TimeValue& t) {
  return std::int64_t{ t.seconds } * 1000000 + t.microseconds;
}

// A CPU clock's reading at the start and at the end: both at or past 0,
// and the end not before the start.
static bool cpu_sound(const TimeValue& start, const TimeValue& end) {
  const std::int64_t from = time_microseconds(start);
  return from >= 0 && time_microseconds(end) >= from;
}

bool figures_possible(const ExchangedFigures& f, const SentFigures& sent) {
  const RunTotals& t = f.totals;
  // decode_figures has checked the length against the clock readings.
  if (f.real_microseconds < 0 ||
      f.real_microseconds > sent.span_us + figures_span_slack_us) {
    return false;
  }
  if (!cpu_sound(t.cpu_start.user, t.cpu_end.user) ||
      !cpu_sound(t.cpu_start.system, t.cpu_end.system)) {
    return false;
  }
  // real_microseconds is below 2^32 * 10^6 here, so this cannot wrap.
  const std::uint64_t most_calls =
      static_cast<std::uint64_t>(f.real_microseconds +
                                 figures_reading_step_us) *
      figures_calls_per_us;
  // The added step leaves room for very short intervals: a length of 0 still allows (0 + 1000) *
  // 100 = 100000 calls.
  if (t.io_calls > most_calls) {
    return false;
  }
  // Bytes are compared for TCP alone; UDP is judged below by its datagram counts and jitter.
  if (!sent.udp) {
    return t.bytes_moved <= sent.bytes_sent && !f.has_datagrams &&
           !f.has_jitter && !f.has_more_counts;
  }
  if (f.has_datagrams) {
    const std::uint64_t received = f.datagrams_received;
    // Received includes duplicates, so it may rightly exceed the number sent. It is held against
    // that number only when the duplicates are known: 105 received with 5 duplicated passes for
    // 100 sent.
    const std::uint64_t duplicated =
        f.has_more_counts ? f.datagrams_duplicated : 0;
    // Duplicated above received is refused first, so the subtraction in the last test cannot wrap
    // below 0.
    if (duplicated > received || f.datagrams_out_of_order > received ||
        f.datagrams_lost > sent.datagrams_sent ||
        (f.has_more_counts && received - duplicated > sent.datagrams_sent)) {
      return false;
    }
  }
  const std::uint64_t most_jitter_ns =
      static_cast<std::uint64_t>(seq_transit_step_most_us) * 1000;
  return !f.has_jitter || f.jitter_nanoseconds <= most_jitter_ns;
}
