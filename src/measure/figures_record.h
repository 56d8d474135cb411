// The receiver's figures as --exchange sends them to the transmitter: a
// small record of fixed layout, in network byte order, that a transmitter
// can check completely before it believes a single figure.
//
//   offset size  field
//        0    4  magic "wxfr"
//        4    1  version, 1
//        5    1  flags: bit 0 datagram counts present, bit 1 jitter present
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
//
// Fields absent by their flag are sent as zero. Seconds and microseconds
// are signed 32-bit, the rest unsigned 64-bit. A later record of the same
// version may be longer; the bytes past 112 are skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measure/totals.h"

constexpr std::size_t figures_record_size = 112;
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
};

// The receiver's figures from its totals; no optional field is present.
ExchangedFigures figures_of(const RunTotals& totals);

// The record of figures in out, figures_record_size bytes.
void encode_figures(const ExchangedFigures& figures,
                    unsigned char out[figures_record_size]);

// The figures of the record in the length bytes at data: false, and
// nothing believed, unless the magic, the version, the length field (equal
// to length, within the bounds) and every figure are sound.
bool decode_figures(const unsigned char* data, std::size_t length,
                    ExchangedFigures* figures);
