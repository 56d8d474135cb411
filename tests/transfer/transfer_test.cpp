// The transmit and receive loops and the UDP markers against scripted
// socket calls.
#include <cstring>

#include "measure/timer.h"
#include "transfer/pattern.h"
#include "transfer/transfer.h"
#include "transfer_fixture.h"

using fake::Call;
using fake::delivers;
using fake::fails;
using fake::returns;

namespace {

constexpr int buflen = 16;
const std::string marker = " !\"#";  // the pattern's first four bytes

std::string pattern(int length) {
  std::string bytes;
  for (int i = 0; i < length; ++i) {
    bytes += static_cast<char>(0x20 + i % 95);
  }
  return bytes;
}

class TransmitTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    settings.role = transmit;
    settings.sink_mode = 1;
    settings.buflen = buflen;
  }
};

struct TransmitCase {
  bool use_udp;
  std::int32_t nbuf;
  std::vector<fake::Result> script;  // send or sendto, markers included
  std::vector<int> want_lengths;     // of every write, in order
  double want_bytes;
  const char* why;
};

TEST_F(TransmitTest, CountsDownNbufAndStopsAtTheFirstShortWrite) {
  const fake::Result refused = fails(WSAECONNREFUSED, ECONNREFUSED);
  const fake::Result full = returns(buflen);
  // clang-format off
  const TransmitCase cases[] = {
    { false, 3, {}, { 16, 16, 16 }, 48, "all nbuf buffers written" },
    { false, 0, {}, {}, 0, "nbuf 0 writes nothing" },
    { false, 3, { full, returns(15) }, { 16, 16 }, 16,
      "a short write ends the loop and its bytes are not counted" },
    { false, 3, { refused }, { 16 }, 0, "a failed write ends the loop" },
    { false, -1, { full, full, full, full, full, returns(3) },
      { 16, 16, 16, 16, 16, 16 }, 80,
      "a negative nbuf runs on until a write falls short" },
    { true, 0, {}, { 4, 4 }, 0, "UDP nbuf 0: the two markers back to back" },
    { true, 2, {}, { 4, 16, 16, 4 }, 32, "UDP: data between two markers" },
    { true, 3, { returns(4), full, refused }, { 4, 16, 16, 4 }, 16,
      "UDP: the end marker follows a failed write" },
  };
  // clang-format on
  for (const TransmitCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.use_udp = c.use_udp;
    settings.nbuf = c.nbuf;
    const Call write_call = c.use_udp ? Call::sendto : Call::send;
    queue_all(write_call, c.script);

    run_transfer();

    EXPECT_EQ(c.want_bytes, totals.bytes_moved);
    EXPECT_EQ(c.want_lengths.size(), totals.io_calls);
    std::vector<fake::CallRecord> writes = fake::calls_of(write_call);
    ASSERT_EQ(c.want_lengths.size(), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(c.want_lengths[i], writes[i].length);
      EXPECT_EQ(buffer_.data(), writes[i].buffer);
      std::string want = writes[i].length == 4 ? marker : pattern(buflen);
      EXPECT_EQ(want, writes[i].bytes);
    }
  }
}

TEST_F(TransmitTest, FourExtraEndMarkersCarryThePatternWhateverHappens) {
  settings.use_udp = 1;
  settings.sink_mode = 0;  // the buffer was never filled
  std::memset(buffer_.data(), 'Z', buffer_.size());
  fake::queue(Call::sendto, fails(WSAECONNREFUSED, ECONNREFUSED));

  send_extra_end_markers();

  EXPECT_EQ(4u, totals.io_calls);
  EXPECT_EQ(0, totals.bytes_moved);
  std::vector<fake::CallRecord> writes = fake::calls_of(Call::sendto);
  ASSERT_EQ(4u, writes.size());
  for (const fake::CallRecord& w : writes) {
    EXPECT_EQ(marker, w.bytes);
    EXPECT_EQ(16, w.address_length);
    EXPECT_EQ(
        0, std::memcmp(&remote_endpoint, &w.address, sizeof remote_endpoint));
  }
}

class ReceiveTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    settings.role = receive;
    settings.sink_mode = 1;
    settings.buflen = 64;
  }
};

TEST_F(ReceiveTest, StreamCountsEveryByteUntilTheReadEnds) {
  const struct {
    bool full_blocks;
    std::vector<fake::Result> script;
    double want_bytes;
    unsigned want_calls;
    const char* why;
  } cases[] = {
    { false,
      { delivers("0123456789"), delivers("abcde") },
      15,
      3,
      "a close ends the loop" },
    { false,
      { delivers("0123456789"), fails(WSAECONNRESET, ECONNRESET) },
      10,
      2,
      "a failure ends the loop" },
    { true,
      { delivers(std::string(40, 'a')), delivers(std::string(24, 'b')),
        delivers(std::string(64, 'c')), delivers("tail") },
      132,
      6,
      "-B: two whole blocks and a short one" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.full_blocks = c.full_blocks;
    queue_all(Call::recv, c.script);

    run_transfer();

    EXPECT_EQ(c.want_bytes, totals.bytes_moved);
    EXPECT_EQ(c.want_calls, totals.io_calls);
  }
}

// A datagram as the receiver gets it: its length (-1 for a failed read) and
// whether it comes from the stray sender instead of the flow's.
struct Datagram {
  int length;
  bool stray;
};

Datagram ours(int length) {
  return Datagram{ length, false };
}

Datagram stray(int length) {
  return Datagram{ length, true };
}

struct DatagramCase {
  std::vector<Datagram> datagrams;
  double want_bytes;
  unsigned want_calls;
  // Reads made when the interval restarts; 0 for no restart.
  int want_restart_after;
  const char* why;
};

TEST_F(ReceiveTest, UdpMarkersOpenAndCloseTheLoop) {
  // clang-format off
  const DatagramCase cases[] = {
    { { ours(4), ours(10), ours(10), ours(4), ours(10) }, 20, 4, 1,
      "start marker, data, end marker; later data is never read" },
    { { ours(1), ours(5), ours(4) }, 5, 3, 1,
      "1 byte is a marker, 5 bytes are data" },
    { { ours(4), ours(10), ours(0), ours(10) }, 10, 3, 1,
      "a datagram of 0 bytes ends the loop" },
    { { ours(4), ours(10), ours(-1), ours(10) }, 10, 3, 1,
      "a failed read ends the loop" },
    { { ours(10), ours(10), ours(4), ours(4) }, 20, 4, 3,
      "lost start marker: the end marker restarts, an extra one ends" },
    { { ours(4), stray(10), stray(4), stray(0), ours(10), ours(4) }, 10, 6, 1,
      "a stray sender is counted but neither data nor marker" },
    { { ours(10), stray(4), ours(4), ours(4) }, 10, 4, 3,
      "the first datagram's sender owns the flow, data or not" },
  };
  // clang-format on
  // The flow's sender is the one of the unscripted empty datagram, so a
  // loop that misses its end still ends there.
  const net::sockaddr_in flow = fake::default_peer();
  const net::sockaddr_in other = fake::address("198.51.100.6", 40000);
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.why);
    expect_in_child([&] {
      SetUp();
      settings.use_udp = 1;
      for (const Datagram& d : c.datagrams) {
        fake::queue(
            Call::recvfrom,
            d.length < 0
                ? fails(WSAECONNRESET, ECONNRESET)
                : delivers(std::string(static_cast<std::size_t>(d.length), 'x'),
                           d.stray ? other : flow));
      }

      run_transfer();

      EXPECT_EQ(c.want_bytes, totals.bytes_moved);
      EXPECT_EQ(c.want_calls, totals.io_calls);
      // timer_start reads the clock; find how many reads came before it.
      int reads = 0;
      int restart_after = 0;
      int restarts = 0;
      for (const fake::CallRecord& record : fake::calls()) {
        if (record.call == Call::recvfrom) {
          ++reads;
        } else if (record.call == Call::read_monotonic_clock) {
          restart_after = reads;
          ++restarts;
        }
      }
      EXPECT_EQ(c.want_restart_after, restart_after);
      EXPECT_EQ(c.want_restart_after == 0 ? 0 : 1, restarts);
    });
  }
}

TEST_F(ReceiveTest, UdpIntervalStartsAtTheStartMarker) {
  expect_in_child([&] {
    settings.use_udp = 1;
    // Before the loop: 100 s, 1 s of user time.
    fake::queue_clock(100, 0);
    fake::queue_process_times(fake::filetime(0), fake::filetime(10000000));
    timer_start();
    // At the start marker: 105 s, 3 s of user time.
    fake::queue_clock(105, 0);
    fake::queue_process_times(fake::filetime(0), fake::filetime(30000000));
    queue_all(
        Call::recvfrom,
        { delivers(marker), delivers(std::string(10, 'x')), delivers(marker) });
    run_transfer();
    // At the end: 107.5 s, 4 s of user time.
    fake::queue_process_times(fake::filetime(0), fake::filetime(40000000));
    fake::queue_clock(107, 500);
    timer_stop(totals.usage_text, usage_text_size);

    EXPECT_DOUBLE_EQ(2.5, totals.real_seconds);
    EXPECT_DOUBLE_EQ(1.0, totals.cpu_seconds);
    EXPECT_STREQ("1.0user 0.0sys 0:02real 40%", totals.usage_text);
  });
}

TEST(PatternTest, PrintableCycleOverAnyLength) {
  const std::int32_t lengths[] = { -5, 0, 1, 4, 95, 96, 255, 256, 257, 1000 };
  for (std::int32_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<char> buffer(1002, '\x01');
    fill_pattern(buffer.data() + 1, length);
    EXPECT_EQ('\x01', buffer[0]);
    std::int32_t written = length > 0 ? length : 0;
    EXPECT_EQ(pattern(written), std::string(buffer.data() + 1,
                                            static_cast<std::size_t>(written)));
    EXPECT_EQ('\x01', buffer[static_cast<std::size_t>(written) + 1])
        << "a byte past the length was written";
  }
}

}  // namespace
