// --seq: the header that begins every data datagram, so the receiver can
// tell lost, duplicated and reordered datagrams and the delay's variation
// apart from a bare byte count. On the wire, in network byte order:
//
//   offset  bytes  field
//   0       2      mark 0xE7 0xA9; the pattern's bytes are 0x20 to 0x7E,
//                  so a datagram of the pattern never begins with it
//   2       1      version, 1
//   3       1      flags: bit 0 set on the tally (below), the rest 0
//   4       8      sequence number, unsigned: 0 for the first datagram
//   12      8      send time, signed microseconds of the transmitter's
//                  monotonic clock (only its differences mean anything)
//   20             the pattern's bytes from offset 20 on, as without --seq
//
// The tally is the header alone (20 bytes) with flag bit 0 set, whose
// sequence field is the number of data datagrams sent: the transmitter
// sends it seq_tally_copies times between its last data datagram and its
// end marker, so the receiver learns the datagrams lost at the tail too.
#pragma once

#include <cstdint>

#include "measure/seq_count.h"

constexpr std::int32_t seq_header_length = 20;
constexpr unsigned char seq_mark[2] = { 0xE7, 0xA9 };
constexpr unsigned char seq_version = 1;
constexpr unsigned char seq_flag_tally = 0x01;
// Copies of the tally: one lost costs nothing, all lost only the figure
// for the tail (see datagrams_expected).
constexpr int seq_tally_copies = 3;

struct SeqHeader {
  std::uint64_t sequence = 0;  // the datagram's number; a tally's count
  std::int64_t send_us = 0;    // when the transmitter sent it
  bool tally = false;          // the count of datagrams sent, not data
};

// Writes the header over the first seq_header_length bytes of datagram,
// which holds at least that many; the bytes after it are left alone.
void write_seq_header(char* datagram, const SeqHeader& header);

// The header of a datagram of length bytes; false when it carries none:
// shorter than the header, another mark or another version.
bool read_seq_header(const char* datagram, std::int32_t length,
                     SeqHeader* header);

// Whether the length bytes at datagram are exactly a tally: what a
// receiver without --seq must not count as data.
bool is_seq_tally(const char* datagram, std::int32_t length);

// --gso: the headers of a batch of datagrams of buflen bytes each, numbered
// from first_sequence on, all sent at send_us.
void write_batch_headers(char* batch, std::int32_t buflen,
                         std::int32_t datagrams, std::uint64_t first_sequence,
                         std::int64_t send_us);

// The receiver's judgement of one data datagram read at arrival_us: its
// header counted, or the lack of one. False for a tally, whose bytes are
// no data; a datagram without a header is data, as without --seq.
bool take_seq_datagram(SeqCount* count, const char* datagram,
                       std::int32_t length, std::int64_t arrival_us);
