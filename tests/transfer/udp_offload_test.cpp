// --gso, --gro and --rate against scripted socket calls: the batches a
// transmitter hands over, the trains a receiver splits, and the pacer's
// waits on a scripted clock.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "setup/transfer_buffer.h"
#include "transfer/pacing.h"
#include "transfer/transfer.h"
#include "transfer_fixture.h"

using fake::Call;
using fake::delivers_train;
using fake::fails;
using fake::returns;

namespace {

const std::string marker = " !\"#";

std::string pattern(int length) {
  std::string bytes;
  for (int i = 0; i < length; ++i) {
    bytes += static_cast<char>(0x20 + i % 95);
  }
  return bytes;
}

std::string repeated(const std::string& bytes, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) {
    all += bytes;
  }
  return all;
}

TEST(GsoBatchTest, WholeDatagramsUpToTheIpLimitAndSixtyFourSegments) {
  const struct {
    std::int32_t buflen;
    std::int32_t want;
    const char* why;
  } cases[] = {
    { 5, 64, "short datagrams: the kernel's 64 segments" },
    { 1023, 64, "64 of 1023 bytes still fit in 65507" },
    { 1024, 63, "64 of 1024 would not: 63" },
    { 1472, 44, "a full Ethernet frame's worth" },
    { 32753, 2, "two still fit" },
    { 32754, 1, "two would not" },
    { 65507, 1, "the largest IPv4 datagram" },
    { 70000, 1, "too long for one datagram: alone, and it fails as alone" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want, gso_datagrams_per_send(c.buflen));
  }
}

class GsoTransmitTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    set_side(&settings, transmit);
    settings.move_data = true;
    settings.use_udp = true;
    settings.gso = true;
    settings.buflen = buflen;
    buffer_.assign(64 * buflen, '\0');  // a whole batch
    transfer_.block = buffer_.data();
    transfer_.start = buffer_.data();
  }

  static constexpr int buflen = 16;  // 64 datagrams a send
};

TEST_F(GsoTransmitTest, SendsExactlyNbufDatagramsInWholeBatches) {
  const fake::Result refused = fails(10061, ECONNREFUSED);
  const int batch = 64 * buflen;
  // clang-format off
  const struct {
    std::int32_t nbuf;
    std::vector<fake::Result> script;  // the sends, markers included
    std::vector<int> want_datagrams;   // in each data send, in order
    double want_bytes;
    int want_errno;
    const char* why;
  } cases[] = {
    { 150, {}, { 64, 64, 22 }, 150 * buflen, 0,
      "two full batches and a short last one" },
    { 128, {}, { 64, 64 }, 128 * buflen, 0, "whole batches only" },
    { 3, {}, { 3 }, 3 * buflen, 0, "fewer than a batch: one short send" },
    { 0, {}, {}, 0, 0, "nbuf 0: the markers alone" },
    { 150, { returns(4), returns(batch), refused }, { 64, 64 },
      batch, ECONNREFUSED,
      "a failed batch counts nothing; the end marker follows, and the run "
      "fails before the four extra" },
    { 150, { returns(4), returns(batch - 1) }, { 64 }, 0, 0,
      "a batch taken short ends the loop uncounted" },
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.nbuf = c.nbuf;
    queue_all(Call::send_datagram, c.script);
    bool ok = run() == TestEnd::complete;

    EXPECT_EQ(c.want_errno == 0, ok);
    if (!ok) {
      EXPECT_EQ(c.want_errno, failure_.error.system);
    }
    EXPECT_EQ(c.want_bytes, record_.totals.bytes_moved);
    // Start marker, the batches, end marker, four extra markers: every
    // call is one send, however many datagrams it carries.
    std::vector<fake::CallRecord> sends = fake::calls_of(Call::send_datagram);
    ASSERT_EQ(c.want_datagrams.size() + (ok ? 6 : 2), sends.size());
    EXPECT_EQ(sends.size(), record_.totals.io_calls);
    for (std::size_t i = 0; i < sends.size(); ++i) {
      SCOPED_TRACE(i);
      const bool data = i >= 1 && i <= c.want_datagrams.size();
      const std::string want =
          data ? repeated(pattern(buflen), c.want_datagrams[i - 1]) : marker;
      EXPECT_EQ(want, sends[i].bytes);
      EXPECT_EQ(buffer_.data(), sends[i].buffer);
    }
  }
}

TEST_F(GsoTransmitTest, WithoutGsoEachDatagramIsASendOfItsOwn) {
  settings.gso = false;
  settings.nbuf = 3;
  EXPECT_EQ(TestEnd::complete, run());
  std::vector<fake::CallRecord> sends = fake::calls_of(Call::send_datagram);
  ASSERT_EQ(9u, sends.size());
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(pattern(buflen), sends[i].bytes);
  }
  EXPECT_TRUE(fake::calls_of(Call::set_pacing_rate).empty());
  // No pause but the four before the extra end markers.
  std::vector<std::int64_t> pauses;
  for (const fake::CallRecord& r : fake::calls_of(Call::pause_microseconds)) {
    pauses.push_back(r.value);
  }
  EXPECT_EQ(std::vector<std::int64_t>(4, 5000), pauses);
}

// A train's datagrams are judged one by one, in the flow's buffer of 16
// bytes: T(n, segment) is a read of n bytes coalesced at segment.
struct Train {
  std::string bytes;
  std::int32_t segment;
  bool stray;
};

Train ours(const std::string& bytes, std::int32_t segment) {
  return Train{ bytes, segment, false };
}

Train stray(const std::string& bytes, std::int32_t segment) {
  return Train{ bytes, segment, true };
}

class GroReceiveTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    set_side(&settings, receive);
    settings.move_data = true;
    settings.use_udp = true;
    settings.gro = true;
    settings.buflen = buflen;
    buffer_.assign(static_cast<std::size_t>(gro_read_length(buflen)), '\0');
    transfer_.block = buffer_.data();
    transfer_.start = buffer_.data();
  }

  static constexpr int buflen = 16;
};

TEST_F(GroReceiveTest, SplitsEachTrainBySegmentAndJudgesEveryDatagram) {
  const std::string d16(16, 'd');
  const std::string d10(10, 'd');
  const std::string d17(17, 'd');
  // clang-format off
  const struct {
    std::vector<Train> trains;
    double want_bytes;
    unsigned want_calls;
    int want_code;  // of the failure returned; 0 for none
    const char* why;
  } cases[] = {
    { { ours(marker, 4), ours(d16 + d16 + d16 + marker, 16) }, 48, 2, 0,
      "an end marker at the end of a train ends the loop" },
    { { ours(marker, 4), ours(d16 + d16 + d10, 16), ours(marker, 4) }, 42, 3,
      0, "the last datagram of a train may be shorter" },
    { { ours(marker + marker, 4), ours(d16, 16), ours(marker, 4) }, 0, 1, 0,
      "two markers in one train: start and end" },
    { { ours(marker, 4), stray(d16 + d16 + marker, 16), ours(d16, 16),
        ours(marker, 4) }, 16, 4, 0,
      "a stranger's train is dropped whole, its marker too" },
    { { ours(marker, 4), ours(d16 + d16, 0), ours(marker, 4) }, 0, 2,
      net::code_message_too_long,
      "no segment size: one datagram, here too long for the buffer" },
    { { ours(marker, 4), ours(d16, 0), ours(marker, 4) }, 16, 3, 0,
      "no segment size: one datagram that fits" },
    { { ours(marker, 4), ours(d16, 16), ours(d17 + d17, 17) }, 16, 3,
      net::code_message_too_long,
      "the flow's datagram longer than the buffer fails the read" },
    { { ours(marker, 4), stray(d17 + d17, 17), ours(d16, 16),
        ours(marker, 4) }, 16, 4, 0,
      "a stranger's too long datagrams are dropped" },
    { { ours("", 0), ours(marker, 4), ours(d16 + marker, 16), ours(d16, 16) },
      16, 3, 0, "an empty read is dropped; after the end marker's train "
                "nothing is read" },
  };
  // clang-format on
  const net::Endpoint other = fake::ipv4("198.51.100.6", 40000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    for (const Train& t : c.trains) {
      fake::queue(Call::receive_datagram_train,
                  t.stray ? delivers_train(t.bytes, t.segment, other)
                          : delivers_train(t.bytes, t.segment,
                                           fake::default_peer()));
    }
    // A loop that misses its end still ends here.
    fake::queue(Call::receive_datagram_train, fails(10054, ECONNRESET));
    bool ok = run() == TestEnd::complete;

    EXPECT_EQ(c.want_code == 0, ok);
    if (!ok) {
      EXPECT_EQ(c.want_code, failure_.error.code);
    }
    EXPECT_EQ(c.want_bytes, record_.totals.bytes_moved);
    EXPECT_EQ(c.want_calls, record_.totals.io_calls);
    EXPECT_TRUE(fake::calls_of(Call::receive_datagram).empty());
    for (const fake::CallRecord& read :
         fake::calls_of(Call::receive_datagram_train)) {
      EXPECT_EQ(65536, read.length);  // room for any train
    }
  }
}

// With --interval the receiver's reads wake up to print lines; a coalesced
// read that wakes with nothing is no failure and no datagram.
TEST_F(GroReceiveTest, AWakeUpWithoutATrainReadsOn) {
  settings.interval_seconds = 1;
  fake::queue(Call::receive_datagram_train, delivers_train(marker, 4));
  fake::queue(Call::receive_datagram_train, fake::times_out());
  fake::queue(Call::receive_datagram_train,
              delivers_train(std::string(32, 'd') + marker, 16));
  testing::internal::CaptureStdout();
  EXPECT_EQ(TestEnd::complete, run());
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(32, record_.totals.bytes_moved);
  EXPECT_EQ(3u, record_.totals.io_calls);
}

TEST(PacingDelayTest, WaitsUntilTheBytesAreDueAndNeverWhenBehind) {
  // 8 Mbit/s is a byte a microsecond.
  const struct {
    std::uint64_t rate_bits;
    double bytes;
    std::int64_t now_us;
    std::int64_t want_us;
    const char* why;
  } cases[] = {
    { 8000000, 1000, 1000, 1000, "ahead by the bytes' time" },
    { 8000000, 2000, 1500, 1500, "ahead by what is left" },
    { 8000000, 1000, 1801, 0, "less than the shortest pause: send at once" },
    { 8000000, 1000, 1800, 200, "the shortest pause itself" },
    { 8000000, 1000, 2000, 0, "due now" },
    { 8000000, 1000, 9000, 0, "behind: no wait, the run catches up" },
    { 1000000000, 1472, 1000, 0, "1 Gbit/s: a datagram is 11.8 us" },
    { 1000000000, 1472 * 50, 1000, 588, "a burst of 50 then a pause" },
    { 1, 1e9, 1000, 86400000000, "a day at most, however slow the rate" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want_us, pacing_delay_us(c.rate_bits, 1000, c.bytes, c.now_us));
  }
}

TEST(KernelPacingRateTest, LeavesRoomForEachDatagramsHeaders) {
  // 1 Gbit/s of data is 125000000 bytes/s; 62 bytes of headers more per
  // datagram of 1472 (4.2%), and per one of 5 bytes, 13.4 times as much.
  EXPECT_EQ(130264946u, kernel_pacing_rate(1000000000, 1472));
  EXPECT_EQ(1675001u, kernel_pacing_rate(1000000, 5));
}

class PacedTransmitTest : public GsoTransmitTest {};

// The clock stands still at 0 (the double's default), so each send is
// further ahead of it than the last: the waits are exactly the sends' due
// times, and each comes before its send.
TEST_F(PacedTransmitTest, EachSendWaitsForItsTurnABatchAsAWhole) {
  const struct {
    bool gso;
    std::int32_t nbuf;
    std::vector<std::int64_t> want_pauses_us;
    const char* why;
  } cases[] = {
    { false, 3, { 1600, 3200, 4800 }, "a datagram a send" },
    { true,
      150,
      { 102400, 204800, 240000 },
      "--gso: two batches and the rest" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.gso = c.gso;
    settings.nbuf = c.nbuf;
    settings.rate_bits = 80000;  // a byte every 100 us
    EXPECT_EQ(TestEnd::complete, run());

    std::vector<std::int64_t> pauses;
    std::vector<std::string> order;  // p: pause, s: data send, m: marker
    for (const fake::CallRecord& r : fake::calls()) {
      if (r.call == Call::pause_microseconds) {
        pauses.push_back(r.value);
        order.push_back("p");
      } else if (r.call == Call::send_datagram) {
        order.push_back(r.length == 4 ? "m" : "s");
      }
    }
    // The four extra end markers come 5 ms apart, after the end marker,
    // so a receiver whose buffer overflowed with the tail still gets one.
    std::vector<std::int64_t> want_pauses = c.want_pauses_us;
    want_pauses.insert(want_pauses.end(), 4, 5000);
    EXPECT_EQ(want_pauses, pauses);
    std::vector<std::string> want_order = { "m" };
    for (std::size_t i = 0; i < c.want_pauses_us.size(); ++i) {
      want_order.push_back("p");
      want_order.push_back("s");
    }
    want_order.push_back("m");
    for (int i = 0; i < 4; ++i) {
      want_order.push_back("p");
      want_order.push_back("m");
    }
    EXPECT_EQ(want_order, order);
    std::vector<fake::CallRecord> asked = fake::calls_of(Call::set_pacing_rate);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(test_socket, asked[0].socket);
    EXPECT_EQ(static_cast<std::int64_t>(kernel_pacing_rate(80000, buflen)),
              asked[0].value);
  }
}

TEST_F(PacedTransmitTest, KernelWithoutPacingLeavesItToTheToolSilently) {
  settings.gso = false;
  settings.nbuf = 2;
  settings.rate_bits = 80000;
  fake::queue(Call::set_pacing_rate,
              fails(net::code_no_protocol_option, ENOPROTOOPT));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(TestEnd::complete, run());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(2u + 4u, fake::calls_of(Call::pause_microseconds).size());
  EXPECT_EQ(2 * buflen, record_.totals.bytes_moved);
}

}  // namespace
