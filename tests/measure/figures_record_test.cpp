// The record of figures --exchange sends: what goes in comes out, and a
// record that is short, long, foreign or inconsistent is refused whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "measure/figures_record.h"

namespace {

// Checks the exchange record from three sides: encoding and decoding a sample, handing the decoder
// damaged or random bytes, and asking figures_possible whether decoded figures fit what the sender
// knows it sent. The first two sides pass through encode_figures and decode_figures, and nearly
// every test starts from sample_totals, directly or through sample_record. Its values are
// therefore shared: byte offsets, the 1875000 microseconds and the limits in the last test's table
// are all worked out from them, so a change here has to be carried through to those tests.
RunTotals sample_totals() {
  RunTotals t = RunTotals();
  t.bytes_moved = 16777216;
  t.io_calls = 2049;
  t.wall_start = { 1000, 250000 };
  t.wall_end = { 1002, 125000 };
  t.cpu_start = { { 0, 3000 }, { 0, 9000 } };
  t.cpu_end = { { 0, 412000 }, { 1, 7000 } };
  return t;
}

// Each call builds a new vector, so a test may overwrite or resize its copy freely. encode_figures
// gets only a pointer, so the buffer must already be large enough; figures_record_size suffices
// because the sample carries no further counts.
std::vector<unsigned char> sample_record() {
  std::vector<unsigned char> record(figures_record_size);
  encode_figures(figures_of(sample_totals()), record.data());
  return record;
}

// The clock fields are compared as raw memory, any padding included, so both sides must hold
// identical bytes and not merely equal times. The fields real_seconds, cpu_seconds and usage_text
// are not compared.
void expect_same_totals(const RunTotals& a, const RunTotals& b) {
  EXPECT_EQ(a.bytes_moved, b.bytes_moved);
  EXPECT_EQ(a.io_calls, b.io_calls);
  EXPECT_EQ(0, std::memcmp(&a.wall_start, &b.wall_start, sizeof a.wall_start));
  EXPECT_EQ(0, std::memcmp(&a.wall_end, &b.wall_end, sizeof a.wall_end));
  EXPECT_EQ(0, std::memcmp(&a.cpu_start, &b.cpu_start, sizeof a.cpu_start));
  EXPECT_EQ(0, std::memcmp(&a.cpu_end, &b.cpu_end, sizeof a.cpu_end));
}

TEST(FiguresRecordTest, FiguresComeBackExactly) {
  const std::vector<unsigned char> record = sample_record();
  ExchangedFigures f;
  ASSERT_TRUE(decode_figures(record.data(), record.size(), &f));
  expect_same_totals(sample_totals(), f.totals);
  // From 1000.250000 to 1002.125000 is 2 s less 125000 us, so the microseconds have to borrow from
  // the seconds: 1875000.
  EXPECT_EQ(1875000, f.real_microseconds);
  EXPECT_FALSE(f.has_datagrams);
  EXPECT_FALSE(f.has_jitter);
}

// The layout is the manual's, byte for byte: network order throughout.
TEST(FiguresRecordTest, LayoutIsBigEndianWithHeader) {
  const std::vector<unsigned char> r = sample_record();
  EXPECT_EQ(std::string("wxfr"), std::string(r.begin(), r.begin() + 4));
  EXPECT_EQ(1, r[4]);
  EXPECT_EQ(0, r[5]);
  EXPECT_EQ(0, r[6]);
  // Bytes 6 and 7 hold the record's whole length, header included, high byte first: 0 * 256 + 112.
  EXPECT_EQ(112, r[7]);
  // 16777216 is 2^24, which puts a single 1 in the fifth of eight big-endian bytes.
  const unsigned char bytes[8] = { 0, 0, 0, 0, 1, 0, 0, 0 };
  EXPECT_EQ(0, std::memcmp(bytes, &r[8], 8));
  // Four bytes of seconds, then four of microseconds: 1000 is 0x3e8 and 250000 is 0x3d090.
  const unsigned char wall_start[8] = { 0, 0, 0x03, 0xe8, 0, 0x03, 0xd0, 0x90 };
  EXPECT_EQ(0, std::memcmp(wall_start, &r[24], 8));
}

TEST(FiguresRecordTest, OptionalFieldsTravelWithTheirFlags) {
  ExchangedFigures in = figures_of(sample_totals());
  in.has_datagrams = true;
  in.datagrams_received = 2040;
  in.datagrams_lost = 8;
  in.datagrams_out_of_order = 1;
  in.has_jitter = true;
  in.jitter_nanoseconds = 31250;
  // The buffer has room for the longer form, yet 112 must come back: the size returned follows
  // has_more_counts, not the space available.
  unsigned char record[figures_record_counts_size];
  ASSERT_EQ(figures_record_size, encode_figures(in, record));
  // Bit 0 announces the datagram counts and bit 1 the jitter, 1 + 2 = 3; the next test's 5 is bit
  // 0 with bit 2.
  EXPECT_EQ(3, record[5]);
  ExchangedFigures out;
  ASSERT_TRUE(decode_figures(record, figures_record_size, &out));
  EXPECT_TRUE(out.has_datagrams);
  EXPECT_EQ(2040u, out.datagrams_received);
  EXPECT_EQ(8u, out.datagrams_lost);
  EXPECT_EQ(1u, out.datagrams_out_of_order);
  EXPECT_TRUE(out.has_jitter);
  EXPECT_EQ(31250u, out.jitter_nanoseconds);
}

// Flag bit 2 appends the duplicated and header-less counts after byte 112,
// in a record of 128 bytes that a reader of 112 still takes; the flag on
// a record too short to hold them is a damaged record.
TEST(FiguresRecordTest, MoreCountsFollowByte112UnderTheirFlag) {
  ExchangedFigures in = figures_of(sample_totals());
  in.has_datagrams = true;
  in.datagrams_received = 2040;
  in.has_more_counts = true;
  in.datagrams_duplicated = 5;
  // Eight different bytes, so any swap of order within the field shows in the tail compared below.
  in.datagrams_without_header = 0x0102030405060708;
  std::vector<unsigned char> r(figures_record_counts_size);
  ASSERT_EQ(figures_record_counts_size, encode_figures(in, r.data()));
  EXPECT_EQ(5, r[5]);
  EXPECT_EQ(0, r[6]);
  EXPECT_EQ(128, r[7]);
  const unsigned char tail[16] = { 0, 0, 0, 0, 0, 0, 0, 5,
                                   1, 2, 3, 4, 5, 6, 7, 8 };
  EXPECT_EQ(0, std::memcmp(tail, &r[112], sizeof tail));
  ExchangedFigures out;
  ASSERT_TRUE(decode_figures(r.data(), r.size(), &out));
  EXPECT_TRUE(out.has_more_counts);
  EXPECT_EQ(5u, out.datagrams_duplicated);
  EXPECT_EQ(0x0102030405060708u, out.datagrams_without_header);
  EXPECT_EQ(2040u, out.datagrams_received);

  // The length field is lowered together with the size, so the two agree at 112 and only bit 2,
  // still set in byte 5, contradicts the record.
  r.resize(figures_record_size);
  r[7] = static_cast<unsigned char>(figures_record_size);
  EXPECT_FALSE(decode_figures(r.data(), r.size(), &out));
}

// A longer record of the same version, whose length says so, is read up
// to the fields this side knows.
TEST(FiguresRecordTest, LongerRecordOfTheSameVersionIsRead) {
  std::vector<unsigned char> r = sample_record();
  // Filled with 0xee rather than 0, so that a tail wrongly read would not pass for empty fields.
  // Byte 5 is still 0, so nothing announces counts after byte 112.
  r.resize(figures_record_most, 0xee);
  // 1 * 256 + 0 is 256, which has to equal figures_record_most: the length field must match the
  // bytes handed over.
  r[6] = 1;
  r[7] = 0;
  ExchangedFigures f;
  ASSERT_TRUE(decode_figures(r.data(), r.size(), &f));
  expect_same_totals(sample_totals(), f.totals);
}

// One row damages the sample in one or both of two ways: by the length the decoder is told, and by
// a single overwritten byte. An offset of 999 lies past the vector and leaves the bytes alone.
struct Damage {
  const char* name;
  std::size_t length;    // bytes handed to the decoder
  std::size_t offset;    // a byte set to value; past the end for none
  unsigned char value;
};

TEST(FiguresRecordTest, DamagedRecordsAreRefused) {
  // Offsets are those of the encoded sample. Byte 8 set to 1 adds 2^56 to the byte count; 0x7f in
  // byte 28 makes the starting microseconds 2130956432, far over 999999; 0x80 in byte 60 sets a
  // sign bit; byte 79 turns 1875000 (0x1c9c38) into 1874945, which the two clock readings
  // contradict.
  const Damage cases[] = {
    { "empty", 0, 999, 0 },
    { "header only", 8, 999, 0 },
    { "truncated by one", figures_record_size - 1, 999, 0 },
    { "bad magic", figures_record_size, 0, 'W' },
    { "version 0", figures_record_size, 4, 0 },
    { "version 2", figures_record_size, 4, 2 },
    { "length field says more", figures_record_size, 7, 113 },
    { "length field says less", figures_record_size, 7, 111 },
    { "huge length field", figures_record_size, 6, 0xff },
    { "longer than the field says", figures_record_size + 1, 999, 0 },
    { "longer than any record, the field agreeing", figures_record_most + 1,
      999, 0 },
    { "bytes past 2^53", figures_record_size, 8, 0x01 },
    { "microseconds out of range", figures_record_size, 28, 0x7f },
    { "negative microseconds", figures_record_size, 60, 0x80 },
    { "length disagrees with the clock", figures_record_size, 79, 0x01 },
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    std::vector<unsigned char> r = sample_record();
    r.resize(figures_record_most + 1, 0);
    if (d.offset < r.size()) {
      r[d.offset] = d.value;
    }
    // Only the row of figures_record_most + 1 comes here. Its field is made to agree, 257 as 1 and
    // 1, so that the upper limit must refuse it and not a mismatch of lengths.
    if (d.length > figures_record_most) {
      r[6] = static_cast<unsigned char>(d.length >> 8);
      r[7] = static_cast<unsigned char>(d.length);
    }
    ExchangedFigures f;
    // A mark the sample's 16777216 would replace if the decoder wrote its output before finishing
    // its checks.
    f.totals.bytes_moved = 7;
    EXPECT_FALSE(decode_figures(r.data(), d.length, &f));
    EXPECT_EQ(7, f.totals.bytes_moved);  // nothing believed
  }
}

// Random bytes, even behind a sound header, are refused (and, under the
// sanitizers, never read past the length given).
TEST(FiguresRecordTest, RandomBytesAreRefused) {
  std::uint32_t seed = 12345;
  for (std::size_t round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 257, one past the longest record, and each comes up at least seven
    // times in 2000 rounds.
    std::size_t length = round % (figures_record_most + 2);
    std::vector<unsigned char> r(length);
    for (unsigned char& b : r) {
      // Unsigned arithmetic wraps modulo 2^32, so every run draws the same bytes. They are taken
      // from bit 16 up because the low bits of such a generator repeat quickly.
      seed = seed * 1103515245 + 12345;
      b = static_cast<unsigned char>(seed >> 16);
    }
    if (length >= 8 && round % 3 == 0) {
      // Magic and version are made right, and the length below too, so that the refusal has to
      // come from later checks; the flags in byte 5 stay random.
      std::memcpy(r.data(), "wxfr\x01", 5);  // past the header, still junk
      r[6] = static_cast<unsigned char>(length >> 8);
      r[7] = static_cast<unsigned char>(length);
    }
    ExchangedFigures f;
    EXPECT_FALSE(decode_figures(r.data(), r.size(), &f)) << "round " << round;
  }
}

// A sound record that no receiver of the test could have sent is refused:
// durations only are compared, since the receiver's clock is its own.
TEST(FiguresRecordTest, ImpossibleFiguresAreRefused) {
  struct PossibleCase {
    const char* why;
    bool udp;
    void (*change)(ExchangedFigures* f);
    bool possible;
  };
  // Limits come in pairs, the last value accepted and the first refused. Real time may reach the
  // 2000000 us span plus 1000000 of slack. Calls may reach one per 10 ns of 1875000 + 1000 us,
  // which is 187600000. Over TCP no more bytes may arrive than were sent, while UDP has no such
  // limit.
  const PossibleCase cases[] = {
    { "the sample over TCP", false, [](ExchangedFigures*) {}, true },
    { "the sample over UDP", true, [](ExchangedFigures*) {}, true },
    { "a real time of 0", false,
      [](ExchangedFigures* f) { f->real_microseconds = 0; }, true },
    { "a negative real time", false,
      [](ExchangedFigures* f) { f->real_microseconds = -1; }, false },
    { "the span and the slack exactly", false,
      [](ExchangedFigures* f) { f->real_microseconds = 3000000; }, true },
    { "longer than the span and the slack", false,
      [](ExchangedFigures* f) { f->real_microseconds = 3000001; }, false },
    { "negative user time", false,
      [](ExchangedFigures* f) {
        // The end is left at 0.412 s, so the difference is still positive; the negative reading
        // itself is what must be refused.
        f->totals.cpu_start.user = { -1, 0 };
      },
      false },
    { "system time running back", false,
      [](ExchangedFigures* f) {
        // The sample starts at 9000 us of system time, so this end gives -1000 us.
        f->totals.cpu_end.system = { 0, 8000 };
      },
      false },
    { "2^64 - 1 calls", false,
      [](ExchangedFigures* f) { f->totals.io_calls = UINT64_MAX; }, false },
    { "one call per 10 ns of the interval and a millisecond", false,
      [](ExchangedFigures* f) { f->totals.io_calls = 187600000; }, true },
    { "one call more", false,
      [](ExchangedFigures* f) { f->totals.io_calls = 187600001; }, false },
    { "every byte sent", false,
      [](ExchangedFigures* f) { f->totals.bytes_moved = 16777216; }, true },
    { "2^53 bytes of a 16 MiB test", false,
      [](ExchangedFigures* f) { f->totals.bytes_moved = 9007199254740992.0; },
      false },
    { "datagram counts over TCP", false,
      [](ExchangedFigures* f) { f->has_datagrams = true; }, false },
    { "jitter over TCP", false,
      [](ExchangedFigures* f) { f->has_jitter = true; }, false },
    { "more counts over TCP", false,
      [](ExchangedFigures* f) { f->has_more_counts = true; }, false },
    { "2^53 bytes over UDP, with duplication a path may make", true,
      [](ExchangedFigures* f) { f->totals.bytes_moved = 9007199254740992.0; },
      true },
    { "every datagram taken, some twice", true,
      [](ExchangedFigures* f) {
        f->has_datagrams = f->has_more_counts = true;
        f->datagrams_received = 2100;
        // 2100 taken less 52 duplicates is 2048, exactly the datagrams sent; with 51 in the next
        // row it is 2049, one too many.
        f->datagrams_duplicated = 52;
      },
      true },
    { "more taken than sent", true,
      [](ExchangedFigures* f) {
        f->has_datagrams = f->has_more_counts = true;
        f->datagrams_received = 2100;
        f->datagrams_duplicated = 51;
      },
      false },
    { "more lost than ever sent", true,
      [](ExchangedFigures* f) {
        f->has_datagrams = true;
        f->datagrams_lost = 2049;
      },
      false },
    { "more out of order than received", true,
      [](ExchangedFigures* f) {
        f->has_datagrams = true;
        f->datagrams_received = 10;
        f->datagrams_out_of_order = 11;
      },
      false },
    { "more duplicated than received", true,
      [](ExchangedFigures* f) {
        f->has_datagrams = f->has_more_counts = true;
        // The received count stays as figures_of left it, so the row relies on that being 0.
        f->datagrams_duplicated = 1;
      },
      false },
    { "a minute of jitter", true,
      [](ExchangedFigures* f) {
        f->has_jitter = true;
        f->jitter_nanoseconds = 60000000000;
      },
      true },
    { "jitter 5.6e20 ns, or what a uint64 keeps of it", true,
      [](ExchangedFigures* f) {
        f->has_jitter = true;
        f->jitter_nanoseconds = UINT64_MAX;
      },
      false },
  };
  SentFigures sent;
  sent.bytes_sent = 16777216;
  sent.datagrams_sent = 2048;
  sent.span_us = 2000000;  // the sample's receiver took 1.875 s
  for (const PossibleCase& c : cases) {
    SCOPED_TRACE(c.why);
    // Made anew for each row, so one row's change cannot reach the next.
    ExchangedFigures f = figures_of(sample_totals());
    c.change(&f);
    // The sender's figures are shared by all rows; only the protocol varies, and it must be set
    // before the call.
    sent.udp = c.udp;
    EXPECT_EQ(c.possible, figures_possible(f, sent));
  }
}

}  // namespace
