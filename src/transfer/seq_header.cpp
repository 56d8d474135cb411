/*
 * Encodes and decodes the 20-byte --seq header and sorts received datagrams by it. Single headers
 * and whole batches go out through the same writer; on receipt, take_seq_datagram parses each
 * datagram and updates the caller's SeqCount. Nothing is kept here between calls, so numbering and
 * clock reads are the caller's.
 */
#include "transfer/seq_header.h"

#include "settings/settings.h"

static_assert(seq_header_length == seq_minimum_buflen,
              "the option reader's minimum -l holds the header");

// Byte by byte, so neither the host's byte order nor the datagram's
// alignment matters.
static void put_u64(unsigned char* at, std::uint64_t value) {
  // The lowest byte goes last: 258 leaves 2 in at[7], 1 in at[6] and zeros before them.
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

static std::uint64_t get_u64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = (value << 8) | at[i];
  }
  return value;
}

void write_seq_header(char* datagram, const SeqHeader& header) {
  unsigned char* at = reinterpret_cast<unsigned char*>(datagram);
  at[0] = seq_mark[0];
  at[1] = seq_mark[1];
  at[2] = seq_version;
  at[3] = header.tally ? seq_flag_tally : 0;
  put_u64(at + 4, header.sequence);
  // Two's complement on the wire; every clock the tool reads is positive.
  put_u64(at + 12, static_cast<std::uint64_t>(header.send_us));
}

bool read_seq_header(const char* datagram, std::int32_t length,
                     SeqHeader* header) {
  // Checked before any byte is looked at; on false, *header is left as it was.
  if (length < seq_header_length) {
    return false;
  }
  const unsigned char* at = reinterpret_cast<const unsigned char*>(datagram);
  if (at[0] != seq_mark[0] || at[1] != seq_mark[1] || at[2] != seq_version) {
    return false;
  }
  header->tally = (at[3] & seq_flag_tally) != 0;
  header->sequence = get_u64(at + 4);
  header->send_us = static_cast<std::int64_t>(get_u64(at + 12));
  return true;
}

bool is_seq_tally(const char* datagram, std::int32_t length) {
  SeqHeader header;
  // The length must match exactly, so a longer datagram with the tally bit set is not taken for
  // one.
  return length == seq_header_length &&
         read_seq_header(datagram, length, &header) && header.tally;
}

void write_batch_headers(char* batch, std::int32_t buflen,
                         std::int32_t datagrams, std::uint64_t first_sequence,
                         std::int64_t send_us) {
  SeqHeader header;
  header.send_us = send_us;
  for (std::int32_t i = 0; i < datagrams; ++i) {
    header.sequence = first_sequence + static_cast<std::uint64_t>(i);
    // Widened before multiplying, so the offset cannot overflow 32 bits; with buflen 1000, header
    // 2 lands at byte 2000.
    write_seq_header(batch + std::int64_t{ i } * buflen, header);
  }
}

bool take_seq_datagram(SeqCount* count, const char* datagram,
                       std::int32_t length, std::int64_t arrival_us) {
  SeqHeader header;
  if (!read_seq_header(datagram, length, &header)) {
    ++count->without_header;
    return true;
  }
  if (header.tally) {
    // Here the sequence field is a total, not a datagram's number, so it must not reach
    // count_datagram.
    count_tally(count, header.sequence);
    return false;
  }
  count_datagram(count, header.sequence, header.send_us, arrival_us);
  return true;
}
