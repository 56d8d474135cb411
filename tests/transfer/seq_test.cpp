// --seq: the header on the wire, and crafted trains of numbered datagrams
// read through the flow's reader from the platform double and judged as
// the receiver judges them.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "transfer/seq_header.h"
#include "transfer/transfer.h"
#include "transfer/udp_flow.h"
#include "transfer_fixture.h"

using fake::Call;

namespace {

std::string pattern(int length) {
  std::string bytes;
  for (int i = 0; i < length; ++i) {
    bytes += static_cast<char>(0x20 + i % 95);
  }
  return bytes;
}

// A datagram of length bytes of the pattern with the header over its start.
std::string numbered(std::uint64_t sequence, std::int64_t send_us,
                     int length = 64, bool tally = false) {
  std::string bytes = pattern(length);
  SeqHeader header;
  header.sequence = sequence;
  header.send_us = send_us;
  header.tally = tally;
  write_seq_header(&bytes[0], header);
  return bytes;
}

TEST(SeqHeaderTest, LayoutOnTheWire) {
  const std::string bytes = numbered(0x0102030405060708u, 0x1112131415161718);
  const std::string want(
      "\xE7\xA9\x01\x00"
      "\x01\x02\x03\x04\x05\x06\x07\x08"
      "\x11\x12\x13\x14\x15\x16\x17\x18",
      20);
  EXPECT_EQ(want, bytes.substr(0, 20));
  EXPECT_EQ(pattern(64).substr(20), bytes.substr(20)) << "the pattern stays";
  EXPECT_EQ('\x01', numbered(0, 0, 20, true)[3]) << "the tally's flag";
}

TEST(SeqHeaderTest, ReadsBackWhatWasWrittenAndNothingElse) {
  struct ReadCase {
    std::string datagram;
    bool has_header;
    std::uint64_t sequence;
    std::int64_t send_us;
    const char* why;
  };
  std::string other_version = numbered(5, 6);
  other_version[2] = '\x02';
  std::string other_mark = numbered(5, 6);
  other_mark[1] = '\xA8';
  const ReadCase cases[] = {
    { numbered(0, 0), true, 0, 0, "the first datagram" },
    { numbered(~std::uint64_t{ 0 }, INT64_MAX), true, ~std::uint64_t{ 0 },
      INT64_MAX, "every bit of both numbers" },
    { numbered(7, 9, 20), true, 7, 9, "the header alone" },
    { numbered(7, 9).substr(0, 19), false, 0, 0, "one byte short" },
    { pattern(1472), false, 0, 0, "the pattern of a run without --seq" },
    { other_version, false, 0, 0, "a version this build does not know" },
    { other_mark, false, 0, 0, "another mark" },
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.why);
    SeqHeader header;
    ASSERT_EQ(
        c.has_header,
        read_seq_header(c.datagram.data(),
                        static_cast<std::int32_t>(c.datagram.size()), &header));
    if (c.has_header) {
      EXPECT_EQ(c.sequence, header.sequence);
      EXPECT_EQ(c.send_us, header.send_us);
      EXPECT_FALSE(header.tally);
    }
  }
}

// No byte of the pattern, at any offset, is the mark's first: a datagram
// without --seq never passes for one with it.
TEST(SeqHeaderTest, MarkIsNoPatternByte) {
  for (char c : pattern(95)) {
    EXPECT_NE(static_cast<char>(seq_mark[0]), c);
    EXPECT_NE(static_cast<char>(seq_mark[1]), c);
  }
}

TEST(SeqHeaderTest, EachDatagramOfABatchHasItsOwnNumber) {
  constexpr std::int32_t buflen = 30;
  std::string batch = pattern(buflen) + pattern(buflen) + pattern(buflen);
  write_batch_headers(&batch[0], buflen, 3, 41, 777);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    SeqHeader header;
    ASSERT_TRUE(read_seq_header(&batch[i * buflen], buflen, &header));
    EXPECT_EQ(41u + i, header.sequence);
    EXPECT_EQ(777, header.send_us);
    EXPECT_EQ(pattern(buflen).substr(20), batch.substr(i * buflen + 20, 10));
  }
}

// One datagram of a crafted train: from the flow's sender or a stranger.
struct Sent {
  std::string bytes;
  bool stranger = false;
};

Sent data(std::uint64_t sequence) {
  return { numbered(sequence, 1000 * static_cast<std::int64_t>(sequence)) };
}
Sent tally(std::uint64_t sent) {
  return { numbered(sent, 0, seq_header_length, true) };
}
Sent bare() {
  return { pattern(64) };
}
Sent stranger(Sent datagram) {
  datagram.stranger = true;
  return datagram;
}

// What the receiver made of a train.
struct TrainCounts {
  std::uint64_t received;
  std::uint64_t lost;
  std::uint64_t duplicated;
  std::uint64_t out_of_order;
  std::uint64_t without_header;
  std::uint64_t expected;
  double data_bytes;  // what it counts as data
};

struct TrainCase {
  const char* why;
  std::vector<Sent> train;
  TrainCounts want;  // received, lost, duplicated, out of order, bare,
                     // expected, data bytes
};

class SeqTrainTest : public TransferTest {};

TEST_F(SeqTrainTest, CountsEachCraftedTrainExactly) {
  const TrainCase cases[] = {
    { "in order, tallied",
      { data(0), data(1), data(2), data(3), tally(4), tally(4) },
      { 4, 0, 0, 0, 0, 4, 256 } },
    { "gaps",
      { data(0), data(1), data(3), data(6), tally(7) },
      { 4, 3, 0, 0, 0, 7, 256 } },
    { "a duplicate",
      { data(0), data(1), data(1), data(2), tally(3) },
      { 4, 0, 1, 0, 0, 3, 256 } },
    { "a reordered pair",
      { data(0), data(2), data(1), data(3), tally(4) },
      { 4, 0, 0, 1, 0, 4, 256 } },
    { "a lost tail, learned from the tally",
      { data(0), data(1), data(2), tally(6) },
      { 3, 3, 0, 0, 0, 6, 192 } },
    { "a lost tail with every tally lost: not seen",
      { data(0), data(1), data(2) },
      { 3, 0, 0, 0, 0, 3, 192 } },
    { "the first ones lost",
      { data(3), data(4), tally(5) },
      { 2, 3, 0, 0, 0, 5, 128 } },
    { "a datagram without the header is data, not a number",
      { data(0), bare(), data(1), tally(2) },
      { 2, 0, 0, 0, 1, 2, 192 } },
    { "a stranger's datagrams, numbered or not, count nowhere",
      { data(0), stranger(data(0)), stranger(bare()), stranger(tally(9)),
        data(1), tally(2) },
      { 2, 0, 0, 0, 0, 2, 128 } },
    { "a datagram overtaking the tally, and a second tally ignored",
      { data(0), tally(3), data(1), tally(5), data(2) },
      { 3, 0, 0, 0, 0, 3, 192 } },
  };
  for (const TrainCase& c : cases) {
    SCOPED_TRACE(c.why);
    fake::reset();
    for (const Sent& sent : c.train) {
      fake::queue(Call::receive_datagram,
                  sent.stranger
                      ? fake::delivers(sent.bytes, fake::ipv4("192.0.2.7", 9))
                      : fake::delivers(sent.bytes));
    }
    // The end of the script: a failure, which the flow's reader returns.
    fake::queue(Call::receive_datagram, fake::fails(10054, ECONNRESET));
    SeqCount count;
    Flow flow;
    double data_bytes = 0;
    char buffer[128];
    net::NetError error;
    // Each datagram of the flow arrives 1 ms after the last, as sent.
    for (std::int64_t arrival_us = 5000;; arrival_us += 1000) {
      const std::int32_t n = read_flow_datagram(planned(), sockets_, buffer,
                                                128, &flow, 0, &error);
      if (n < 0) {
        break;
      }
      if (take_seq_datagram(&count, buffer, n, arrival_us)) {
        data_bytes += n;
      }
    }
    EXPECT_EQ(c.want.received, count.received);
    EXPECT_EQ(c.want.lost, datagrams_lost(count));
    EXPECT_EQ(c.want.duplicated, count.duplicated);
    EXPECT_EQ(c.want.out_of_order, count.out_of_order);
    EXPECT_EQ(c.want.without_header, count.without_header);
    EXPECT_EQ(c.want.expected, datagrams_expected(count));
    EXPECT_EQ(c.want.data_bytes, data_bytes);
  }
}

// The transmitter's wire with --seq, with and without --gso: each data
// datagram numbered from 0 and stamped with the clock of its send, the
// tally three times before the end marker, the markers as without it.
class SeqTransmitTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    set_side(&settings, transmit);
    settings.move_data = true;
    settings.use_udp = true;
    settings.seq = true;
    settings.buflen = buflen;
    buffer_.assign(64 * buflen, '\0');
    transfer_.block = buffer_.data();
    transfer_.start = buffer_.data();
  }

  static constexpr int buflen = 24;
};

TEST_F(SeqTransmitTest, NumbersEachDatagramAndTalliesThemBeforeTheEnd) {
  const std::string marker = " !\"#";
  for (bool gso : { false, true }) {
    SCOPED_TRACE(gso ? "--gso: 70 datagrams in sends of 64 and 6"
                     : "70 sends of one datagram");
    SetUp();
    settings.gso = gso;
    settings.nbuf = 70;
    fake::queue(Call::monotonic_microseconds, fake::returns(5000));
    ASSERT_EQ(TestEnd::complete, run());

    std::string data;
    std::vector<std::string> others;
    const std::vector<fake::CallRecord> sends =
        fake::calls_of(Call::send_datagram);
    for (const fake::CallRecord& send : sends) {
      if (send.bytes.size() % buflen == 0) {
        data += send.bytes;
      } else {
        others.push_back(send.bytes);
      }
    }
    ASSERT_EQ(70u * buflen, data.size());
    for (std::uint64_t i = 0; i < 70; ++i) {
      SeqHeader header;
      ASSERT_TRUE(read_seq_header(&data[i * buflen], buflen, &header)) << i;
      EXPECT_EQ(i, header.sequence);
      EXPECT_FALSE(header.tally);
      EXPECT_EQ(pattern(buflen).substr(20), data.substr(i * buflen + 20, 4));
    }
    const std::string tally = numbered(70, 5000, seq_header_length, true);
    const std::vector<std::string> want = { marker, tally,  tally,
                                            tally,  marker, marker,
                                            marker, marker, marker };
    EXPECT_EQ(want, others);
    EXPECT_EQ(70 * buflen, record_.totals.bytes_moved)
        << "the tally is no data";
    EXPECT_EQ(70u, record_.totals.datagrams_sent);
  }
}

// The receiver with --seq --gro: each datagram of a train counted apart,
// found at its place in the buffer, the whole train read at one moment.
TEST_F(SeqTrainTest, GroTrainsAreCountedDatagramByDatagram) {
  settings.use_udp = true;
  settings.move_data = true;
  settings.seq = true;
  settings.gro = true;
  settings.buflen = 64;
  buffer_.assign(70000, '\0');
  transfer_.block = buffer_.data();
  transfer_.start = buffer_.data();
  const std::string marker = " !\"#";
  const std::string tally = numbered(5, 0, seq_header_length, true);
  fake::queue(Call::receive_datagram_train, fake::delivers_train(marker, 4));
  fake::queue(Call::receive_datagram_train,
              fake::delivers_train(
                  numbered(0, 100) + numbered(2, 100) + numbered(1, 100), 64));
  fake::queue(
      Call::receive_datagram_train,
      fake::delivers_train(numbered(2, 200) + numbered(3, 200) + tally, 64));
  fake::queue(Call::receive_datagram_train, fake::delivers_train(marker, 4));
  // The clock: the phase's start, the start marker's, then once a train.
  for (std::int64_t us : { 1000, 2000, 3000, 4000 }) {
    fake::queue(Call::monotonic_microseconds, fake::returns(us));
  }

  ASSERT_EQ(TestEnd::complete, run());

  EXPECT_EQ(5u, record_.totals.seq.received);
  EXPECT_EQ(1u, record_.totals.seq.duplicated);
  EXPECT_EQ(1u, record_.totals.seq.out_of_order);
  EXPECT_EQ(1u, datagrams_lost(record_.totals.seq))
      << "4, learned from the tally";
  EXPECT_EQ(5 * 64, record_.totals.bytes_moved);
  // Transits 2900 three times in the first train, 3800 for 3 in the second
  // (its copy of 2 has none): one step of 900, smoothed by 16.
  EXPECT_EQ(900.0 / 16, record_.totals.seq.jitter_us);
}

}  // namespace
