// The receiver's figures as --exchange sends them to the transmitter: a
// small record of fixed layout, in network byte order, that a transmitter
// can check completely before it believes a single figure.
//
//   offset size  field
//        0    4  magic "wxfr"
//        4    1  version, 1
//        5    1  flags: bit 0 datagram counts present, bit 1 jitter present,
//                bit 2 the two counts past byte 112 present
//        6    2  length of the whole record in bytes, 112 to 256
//        8    8  bytes moved
//       16    8  I/O calls
//       24   16  wall clock start and end, each seconds and microseconds
//       40   32  CPU user and system at the start, then at the end, each
//                seconds and microseconds
//       72    8  wall clock length of the interval in microseconds
//       80    8  datagrams received   (flag bit 0)
//       88    8  datagrams lost       (flag bit 0)
//       96    8  datagrams out of order (flag bit 0)
//      104    8  jitter in nanoseconds (flag bit 1)
//      112    8  datagrams duplicated (flag bit 2)
//      120    8  datagrams without a header (flag bit 2)
//
// Fields absent by their flag are sent as zero. Seconds and microseconds
// are signed 32-bit, the rest unsigned 64-bit. A later record of the same
// version may be longer; the bytes past those this side knows are skipped.
// A record is 112 bytes unless it carries flag bit 2, which makes it 128:
// a reader that knows only the first 112 still reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measure/totals.h"

constexpr std::size_t figures_record_size = 112;
// A record with flag bit 2, and the longest one this side writes.
constexpr std::size_t figures_record_counts_size = 128;
// No record is longer: what a transmitter reads is bounded by it.
constexpr std::size_t figures_record_most = 256;
constexpr unsigned char figures_record_version = 1;

struct ExchangedFigures {
  RunTotals totals = RunTotals();
  // The interval's wall clock length, end minus start, in microseconds.
  std::int64_t real_microseconds = 0;
  bool has_datagrams = false;
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_lost = 0;
  std::uint64_t datagrams_out_of_order = 0;
  bool has_jitter = false;
  std::uint64_t jitter_nanoseconds = 0;
  bool has_more_counts = false;
  std::uint64_t datagrams_duplicated = 0;
  std::uint64_t datagrams_without_header = 0;
};

// The receiver's figures from its totals; no optional field is present.
ExchangedFigures figures_of(const RunTotals& totals);

// The record of figures in out: its length, figures_record_size or, with
// the more counts, figures_record_counts_size bytes.
std::size_t encode_figures(const ExchangedFigures& figures,
                           unsigned char out[figures_record_counts_size]);

// The figures of the record in the length bytes at data: false, and
// nothing believed, unless the magic, the version, the length field (equal
// to length, within the bounds) and every figure are sound.
bool decode_figures(const unsigned char* data, std::size_t length,
                    ExchangedFigures* figures);

// What the transmitter knows of the same test, to judge a sound record by.
struct SentFigures {
  bool udp = false;
  double bytes_sent = 0;
  std::uint64_t datagrams_sent = 0;
  // From its data phase's start to the record's arrival, on its own
  // clock; the receiver's interval lies within it.
  std::int64_t span_us = 0;
};

// The receiver's interval may exceed the transmitter's span by this much:
// the receiver may start its clock a little before the transmitter (its
// accept against the transmitter's set-up after connect), and each reading
// is to the millisecond.
constexpr std::int64_t figures_span_slack_us = 1000000;
// No I/O call takes less than 10 ns: a receiver's count above one per
// 10 ns of its interval, plus a millisecond (the readings' step), is no
// count of real calls.
constexpr std::uint64_t figures_calls_per_us = 100;
constexpr std::int64_t figures_reading_step_us = 1000;

// Whether a receiver could have produced these figures in the test the
// transmitter ran: only durations are compared, the receiver's clock being
// its own. False for a real time below 0 or past the span and the slack,
// a CPU time below 0 or running back, more calls than the interval holds,
// more TCP bytes than were sent, datagram counts on TCP, or over UDP more
// datagrams taken, or lost, than were sent, counts within the received
// larger than it, or a jitter over seq_transit_step_most_us.
bool figures_possible(const ExchangedFigures& figures, const SentFigures& sent);
