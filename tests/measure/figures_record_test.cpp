// The record of figures --exchange sends: what goes in comes out, and a
// record that is short, long, foreign or inconsistent is refused whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "measure/figures_record.h"

namespace {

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

std::vector<unsigned char> sample_record() {
  std::vector<unsigned char> record(figures_record_size);
  encode_figures(figures_of(sample_totals()), record.data());
  return record;
}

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
  EXPECT_EQ(112, r[7]);
  const unsigned char bytes[8] = { 0, 0, 0, 0, 1, 0, 0, 0 };
  EXPECT_EQ(0, std::memcmp(bytes, &r[8], 8));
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
  unsigned char record[figures_record_size];
  encode_figures(in, record);
  EXPECT_EQ(3, record[5]);
  ExchangedFigures out;
  ASSERT_TRUE(decode_figures(record, sizeof record, &out));
  EXPECT_TRUE(out.has_datagrams);
  EXPECT_EQ(2040u, out.datagrams_received);
  EXPECT_EQ(8u, out.datagrams_lost);
  EXPECT_EQ(1u, out.datagrams_out_of_order);
  EXPECT_TRUE(out.has_jitter);
  EXPECT_EQ(31250u, out.jitter_nanoseconds);
}

// A longer record of the same version, whose length says so, is read up
// to the fields this side knows.
TEST(FiguresRecordTest, LongerRecordOfTheSameVersionIsRead) {
  std::vector<unsigned char> r = sample_record();
  r.resize(figures_record_most, 0xee);
  r[6] = 1;
  r[7] = 0;
  ExchangedFigures f;
  ASSERT_TRUE(decode_figures(r.data(), r.size(), &f));
  expect_same_totals(sample_totals(), f.totals);
}

struct Damage {
  const char* name;
  std::size_t length;    // bytes handed to the decoder
  std::size_t offset;    // a byte set to value; past the end for none
  unsigned char value;
};

TEST(FiguresRecordTest, DamagedRecordsAreRefused) {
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
    ExchangedFigures f;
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
    std::size_t length = round % (figures_record_most + 2);
    std::vector<unsigned char> r(length);
    for (unsigned char& b : r) {
      seed = seed * 1103515245 + 12345;
      b = static_cast<unsigned char>(seed >> 16);
    }
    if (length >= 8 && round % 3 == 0) {
      std::memcpy(r.data(), "wxfr\x01", 5);  // past the header, still junk
      r[6] = static_cast<unsigned char>(length >> 8);
      r[7] = static_cast<unsigned char>(length);
    }
    ExchangedFigures f;
    EXPECT_FALSE(decode_figures(r.data(), r.size(), &f)) << "round " << round;
  }
}

}  // namespace
