// The transmit and receive loops and the UDP markers against scripted
// socket calls.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "report/report.h"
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
    set_side(&settings, transmit);
    settings.move_data = 1;
    settings.buflen = buflen;
  }
};

struct TransmitCase {
  bool use_udp;
  std::int32_t nbuf;
  std::vector<fake::Result> script;  // the writes, markers included
  std::vector<int> want_lengths;     // of every write, in order
  double want_bytes;
  int want_errno;  // of the failure returned; 0 for none
  const char* why;
};

TEST_F(TransmitTest, CountsDownNbufAndStopsAtTheFirstShortWrite) {
  const fake::Result refused = fails(10061, ECONNREFUSED);
  const fake::Result full = returns(buflen);
  // clang-format off
  const TransmitCase cases[] = {
    { false, 3, {}, { 16, 16, 16 }, 48, 0, "all nbuf buffers written" },
    { false, 0, {}, {}, 0, 0, "nbuf 0 writes nothing" },
    { false, 3, { full, returns(15) }, { 16, 16 }, 16, 0,
      "a short write ends the loop and its bytes are not counted" },
    { false, 3, { full, fake::interrupting(returns(15)) }, { 16, 16 }, 31, 0,
      "a write an interrupt cut short counts what it sent, as the receiver "
      "does" },
    { false, 3, { refused }, { 16 }, 0, ECONNREFUSED,
      "a failed write ends the loop" },
    { false, -1, { full, full, full, full, full, returns(3) },
      { 16, 16, 16, 16, 16, 16 }, 80, 0,
      "a negative nbuf runs on until a write falls short" },
    { true, 0, {}, { 4, 4, 4, 4, 4, 4 }, 0, 0,
      "UDP nbuf 0: the two markers back to back, then the four extra" },
    { true, 2, {}, { 4, 16, 16, 4, 4, 4, 4, 4 }, 32, 0,
      "UDP: data between two markers, then the four extra" },
    { true, 3, { returns(4), full, refused }, { 4, 16, 16, 4 }, 16,
      ECONNREFUSED, "UDP: the end marker follows a failed write" },
    { true, 3, { returns(4), fake::interrupting(fails(10055, ENOBUFS)) },
      { 4, 16, 4 }, 0, ENOBUFS,
      "UDP: an interrupt in a shortage ends the run with the shortage" },
  };
  // clang-format on
  for (const TransmitCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.use_udp = c.use_udp;
    settings.nbuf = c.nbuf;
    const Call write_call = c.use_udp ? Call::send_datagram : Call::send_bytes;
    queue_all(write_call, c.script);
    const TestEnd end = run();
    const bool ok = end != TestEnd::failed;

    EXPECT_EQ(c.want_errno == 0, ok);
    if (!ok) {
      EXPECT_EQ(c.want_errno, failure_.error.system);
    }
    // A failed call or an interrupt cuts the figures short; they are
    // still measured.
    EXPECT_TRUE(record_.measured);
    EXPECT_EQ(end != TestEnd::complete, record_.cut_short);
    EXPECT_EQ(c.want_bytes, record_.totals.bytes_moved);
    EXPECT_EQ(c.want_lengths.size(), record_.totals.io_calls);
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
  settings.move_data = 0;  // the buffer was never filled
  std::memset(buffer_.data(), 'Z', buffer_.size());
  fake::queue(Call::send_datagram, fails(10061, ECONNREFUSED));
  EXPECT_EQ(TestEnd::complete, run());

  EXPECT_EQ(4u, record_.totals.io_calls);
  EXPECT_EQ(0, record_.totals.bytes_moved);
  std::vector<fake::CallRecord> writes = fake::calls_of(Call::send_datagram);
  ASSERT_EQ(4u, writes.size());
  for (const fake::CallRecord& w : writes) {
    EXPECT_EQ(marker, w.bytes);
    EXPECT_TRUE(net::same_endpoint(endpoints_.remote, w.endpoint));
  }
}

TEST_F(TransmitTest, WaitsForTheReceiversEndWhileItAcknowledges) {
  const fake::Result timed_out = returns(net::wait_timed_out);
  const fake::Result unknown = fails(net::code_no_protocol_option, ENOPROTOOPT);
  const struct {
    std::vector<fake::Result> waits;           // wait_readable_for, in order
    std::vector<fake::Result> unacknowledged;  // at the start, then each wait
    bool want_complete;
    const char* why;
  } cases[] = {
    { { timed_out, timed_out, returns(0) },
      { returns(3000), returns(1000), returns(999) },
      true,
      "each wait that saw bytes acknowledged waits again" },
    { { timed_out },
      { returns(3000), returns(3000) },
      false,
      "a wait with nothing acknowledged ends it" },
    { { timed_out },
      { returns(0), returns(0) },
      false,
      "all acknowledged and still no end" },
    { { timed_out, timed_out, timed_out, timed_out, timed_out, returns(0) },
      { unknown },
      true,
      "where the system cannot say, five waits are not too many" },
    { { timed_out, timed_out, timed_out, timed_out, timed_out, timed_out },
      { unknown },
      false,
      "where the system cannot say, the sixth wait ends it" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.nbuf = 1;
    queue_all(Call::wait_readable_for, c.waits);
    queue_all(Call::unacknowledged_bytes, c.unacknowledged);
    const TestEnd end = run();

    EXPECT_EQ(c.want_complete ? TestEnd::complete : TestEnd::failed,
              end);
    if (!c.want_complete) {
      EXPECT_EQ("IO", std::string(failure_.label));
      EXPECT_EQ(ETIMEDOUT, failure_.error.system);
    }
    const std::vector<fake::CallRecord> waits =
        fake::calls_of(Call::wait_readable_for);
    EXPECT_EQ(c.waits.size(), waits.size());
    for (const fake::CallRecord& w : waits) {
      EXPECT_EQ(10000000, w.timeout_microseconds);
    }
  }
}

// An interrupted run does not wait for the receiver's end at all: a wait
// made then would fail at once on a real system, but one that did not
// would hold the run up to its bound.
TEST_F(TransmitTest, AnInterruptedStreamDoesNotWaitForTheReceiversEnd) {
  settings.nbuf = 3;
  fake::queue(Call::send_bytes, fake::interrupting(returns(buflen)));
  EXPECT_EQ(TestEnd::interrupted, run());

  EXPECT_EQ(buflen, record_.totals.bytes_moved);
  EXPECT_EQ(1u, fake::calls_of(Call::shut_sending).size());
  EXPECT_TRUE(fake::calls_of(Call::wait_readable_for).empty());
}

// --idle on a TCP transmitter: its sends wake a tenth of the bound apart,
// and a receiver that took less than a buffer in the bound ends the test
// as an idle one, whether the system tells the send queue (Linux) or not
// (Windows: then only the sends' own progress counts).
TEST_F(TransmitTest, IdleEndsATestWhoseReceiverStoppedTaking) {
  const struct {
    fake::Result unacknowledged;
    const char* why;
  } cases[] = {
    { returns(buflen), "the first buffer still in the send queue" },
    { fails(net::code_no_protocol_option, ENOPROTOOPT),
      "the system cannot say: no send made progress" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.nbuf = 3;
    settings.idle_seconds = 1;
    fake::queue(Call::send_bytes, returns(buflen));
    for (int i = 0; i < 40; ++i) {
      fake::queue(Call::send_bytes, fake::times_out());
      fake::queue(Call::unacknowledged_bytes, c.unacknowledged);
      fake::queue(Call::monotonic_microseconds, returns(i * 100000));
    }
    EXPECT_EQ(TestEnd::idle, run());

    EXPECT_EQ(buflen, record_.totals.bytes_moved);
    EXPECT_EQ(1.0, record_.ended_after_seconds);
    const std::vector<fake::CallRecord> timeouts =
        fake::calls_of(Call::set_send_timeout);
    ASSERT_EQ(1u, timeouts.size());
    EXPECT_EQ(100000, timeouts[0].value);
    // Between 1 s and a tenth more of wake-ups, each a call and a wake-up.
    const std::size_t sends = fake::calls_of(Call::send_bytes).size();
    EXPECT_GE(sends, 10u);
    EXPECT_LE(sends, 14u);
    EXPECT_EQ(sends, record_.totals.io_calls);
    EXPECT_EQ(sends - 1, record_.totals.wakeups);
    // A receiver that stopped taking has no end to wait for.
    EXPECT_TRUE(fake::calls_of(Call::wait_readable_for).empty());
  }
}

// A send that woke having sent part of its buffer goes on with the rest,
// so every byte of nbuf buffers still goes out once.
TEST_F(TransmitTest, IdleWatchedSendsFinishEachBuffer) {
  settings.nbuf = 2;
  settings.idle_seconds = 1;
  fake::queue(Call::send_bytes, returns(10));
  fake::queue(Call::send_bytes, fake::times_out());
  fake::queue(Call::send_bytes, returns(6));
  EXPECT_EQ(TestEnd::complete, run());

  EXPECT_EQ(2 * buflen, record_.totals.bytes_moved);
  const std::vector<fake::CallRecord> sends = fake::calls_of(Call::send_bytes);
  ASSERT_EQ(4u, sends.size());
  EXPECT_EQ(pattern(buflen), sends[0].bytes);
  EXPECT_EQ(6, sends[1].length);
  EXPECT_EQ(pattern(buflen).substr(10), sends[2].bytes);
  EXPECT_EQ(buflen, sends[3].length);
}

class ReceiveTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    set_side(&settings, receive);
    settings.move_data = 1;
    settings.buflen = 64;
  }
};

TEST_F(ReceiveTest, StreamCountsEveryByteUntilTheReadEnds) {
  const struct {
    bool full_blocks;
    std::vector<fake::Result> script;
    double want_bytes;
    unsigned want_calls;
    int want_errno;  // of the failure returned; 0 for none
    const char* want_stderr;
    const char* why;
  } cases[] = {
    { false,
      { delivers("0123456789"), delivers("abcde") },
      15,
      3,
      0,
      "",
      "a close ends the loop" },
    { false,
      { delivers("0123456789"), fails(10054, ECONNRESET) },
      10,
      2,
      ECONNRESET,
      "",
      "a failure ends the loop" },
    { true,
      { delivers(std::string(40, 'a')), delivers(std::string(24, 'b')),
        delivers(std::string(64, 'c')), delivers("tail") },
      132,
      6,
      0,
      "",
      "-B: two whole blocks and a short one" },
    { true,
      { delivers(std::string(64, 'a')), delivers("abc"),
        fails(10054, ECONNRESET) },
      64,
      3,
      ECONNRESET,
      "wrex_mread: Connection reset by peer\n",
      "-B: a failure gives up its block and is named" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.full_blocks = c.full_blocks;
    queue_all(Call::receive_bytes, c.script);
    testing::internal::CaptureStderr();
    bool ok = run() == TestEnd::complete;
    EXPECT_EQ(c.want_stderr, testing::internal::GetCapturedStderr());

    EXPECT_EQ(c.want_errno == 0, ok);
    if (!ok) {
      EXPECT_EQ(c.want_errno, failure_.error.system);
    }
    // A failed call or an interrupt cuts the figures short; they are
    // still measured.
    EXPECT_TRUE(record_.measured);
    EXPECT_EQ(!ok, record_.cut_short);
    EXPECT_EQ(c.want_bytes, record_.totals.bytes_moved);
    EXPECT_EQ(c.want_calls, record_.totals.io_calls);
  }
}

// The streams an interrupt wakes here close, and the transmitter answers
// the rest with resets: a reset after this side's interrupt ends the
// phase as the interrupt does, not as a failure. Before the interrupt a
// reset is one.
TEST_F(ReceiveTest, AResetAfterTheInterruptIsNoFailure) {
  queue_all(Call::receive_bytes,
            { delivers("0123456789"),
              fake::interrupting(fails(10054, ECONNRESET)) });
  EXPECT_EQ(TestEnd::interrupted, run());
  EXPECT_EQ(10, record_.totals.bytes_moved);
  EXPECT_TRUE(record_.cut_short);
}

// -T walks exactly the bytes a read returned. The buffer ends at a page
// that may not be read, so a walk over any byte more, or over anything after
// a read of 0 or less, kills the child.
TEST_F(ReceiveTest, TouchingReadsOnlyTheBytesReceived) {
  struct TouchCase {
    bool full_blocks;
    std::vector<fake::Result> script;
    int received;
    const char* why;
  };
  const fake::Result reset = fails(10054, ECONNRESET);
  const TouchCase cases[] = {
    { false, { delivers("abcde") }, 5, "a plain read touches its bytes" },
    { true,
      { delivers("ab"), delivers("cde"), returns(0) },
      5,
      "a full-block read touches the gathered block" },
    { false, { returns(0) }, 0, "a read of 0 touches nothing" },
    { false, { reset }, 0, "a failed read touches nothing" },
    { true, { reset }, 0, "a failed full-block read touches nothing" },
  };
  const long page = sysconf(_SC_PAGESIZE);
  for (const TouchCase& c : cases) {
    SCOPED_TRACE(c.why);
    expect_in_child([&] {
      SetUp();
      settings.touch_data = 1;
      settings.full_blocks = c.full_blocks;
      settings.buflen = 100;
      queue_all(Call::receive_bytes, c.script);
      void* area =
          mmap(nullptr, static_cast<std::size_t>(2 * page),
               PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(MAP_FAILED, area);
      char* guard = static_cast<char*>(area) + page;
      ASSERT_EQ(0, mprotect(guard, static_cast<std::size_t>(page), PROT_NONE));
      // Received bytes end just before the guard; nothing at all when the
      // read returns 0 or less.
      transfer_.start = guard - c.received;
      testing::internal::CaptureStderr();
      run();
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(c.received, record_.totals.bytes_moved);
    });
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
    { { ours(4), ours(10), ours(0), ours(10), ours(4) }, 20, 5, 1,
      "a datagram of 0 bytes is dropped, never taken for the end" },
    { { stray(0), ours(4), ours(10), ours(4) }, 10, 4, 2,
      "a stranger's empty datagram founds no flow" },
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
  const net::Endpoint flow = fake::default_peer();
  const net::Endpoint other = fake::ipv4("198.51.100.6", 40000);
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.use_udp = 1;
    for (const Datagram& d : c.datagrams) {
      fake::queue(
          Call::receive_datagram,
          d.length < 0
              ? fails(10054, ECONNRESET)
              : delivers(std::string(static_cast<std::size_t>(d.length), 'x'),
                         d.stray ? other : flow));
    }
    // A loop that misses its end still ends here.
    fake::queue(Call::receive_datagram, fails(10054, ECONNRESET));
    run();

    EXPECT_EQ(c.want_bytes, record_.totals.bytes_moved);
    EXPECT_EQ(c.want_calls, record_.totals.io_calls);
    // Each timer reading of the wall clock, and the reads made before it:
    // the interval opens before any read, reopens at the start marker and
    // closes after the last read.
    int reads = 0;
    std::vector<int> reads_at_clock;
    for (const fake::CallRecord& record : fake::calls()) {
      if (record.call == Call::receive_datagram) {
        ++reads;
      } else if (record.call == Call::monotonic_microseconds) {
        reads_at_clock.push_back(reads);
      }
    }
    ASSERT_FALSE(reads_at_clock.empty());
    EXPECT_EQ(0, reads_at_clock.front());
    EXPECT_EQ(reads, reads_at_clock.back());
    reads_at_clock.pop_back();
    std::vector<int> restarts(reads_at_clock.begin() + 1,
                              reads_at_clock.end());
    EXPECT_EQ(std::vector<int>{ c.want_restart_after }, restarts);
  }
}

// A serving receiver's next test: the previous sender's extra end markers
// and late data, read first, found no flow; the new sender's start marker
// does, and its data alone is counted.
TEST_F(ReceiveTest, UdpPreviousSenderFoundsNoNewFlow) {
  const net::Endpoint flow = fake::default_peer();
  const net::Endpoint previous = fake::ipv4("198.51.100.6", 40000);
  settings.use_udp = 1;
  settings.serve = true;
  sockets_.previous_known = true;
  sockets_.previous_sender = previous;
  const std::string data(10, 'x');
  queue_all(Call::receive_datagram,
            { delivers(marker, previous), delivers(data, previous),
              delivers(marker, previous), delivers(marker, flow),
              delivers(data, flow), delivers(data, previous),
              delivers(marker, flow) });
  EXPECT_EQ(TestEnd::complete, run());
  EXPECT_EQ(10, record_.totals.bytes_moved);
  ASSERT_TRUE(record_.peer_known);
  EXPECT_TRUE(net::same_endpoint(flow, record_.peer));
}

// A new socket may be given the port of the test before's: once its four
// late end markers came, that sender's start marker opens a test again.
TEST_F(ReceiveTest, UdpPreviousSendersPortOpensATestAfterItsLateMarkers) {
  const net::Endpoint again = fake::default_peer();
  settings.use_udp = 1;
  settings.serve = true;
  sockets_.previous_known = true;
  sockets_.previous_sender = again;
  const std::string data(10, 'x');
  queue_all(Call::receive_datagram,
            { delivers(marker, again), delivers(marker, again),
              delivers(marker, again), delivers(marker, again),
              delivers(data, again), delivers(marker, again),
              delivers(data, again), delivers(marker, again) });
  EXPECT_EQ(TestEnd::complete, run());
  EXPECT_EQ(10, record_.totals.bytes_moved);
  ASSERT_TRUE(record_.peer_known);
  EXPECT_TRUE(net::same_endpoint(again, record_.peer));
}

// With an IPv6 socket beside the IPv4 one, every wait until the flow's
// first datagram covers both; a stranger's datagram too long for the buffer
// is dropped there, and from then on only the flow's socket is read, with
// no wait at all.
TEST_F(ReceiveTest, UdpFlowOfEitherFamilyIsReadOnItsOwnSocket) {
  constexpr net::Socket ipv6_listener = 9;
  const net::Endpoint stranger = fake::ipv6("2001:db8::66", 40000);
  const struct {
    std::vector<int> ready;  // the index each wait gives
    net::Endpoint flow;
    net::Socket flow_socket;
    const char* why;
  } cases[] = {
    { { 1, 0 },
      fake::ipv4("192.0.2.5", 7),
      test_socket,
      "IPv4 flow after a stranger's datagram on the IPv6 socket" },
    { { 1, 1 },
      fake::ipv6("2001:db8::5", 7),
      ipv6_listener,
      "IPv6 flow after a stranger's datagram on its own socket" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.use_udp = 1;
    sockets_.ipv6_datagram = ipv6_listener;
    for (int index : c.ready) {
      fake::queue(Call::wait_readable, returns(index));
    }
    queue_all(
        Call::receive_datagram,
        { delivers(std::string(65, 'x'), stranger), delivers(marker, c.flow),
          delivers(std::string(10, 'x'), c.flow), delivers(marker, c.flow) });
    EXPECT_EQ(TestEnd::complete, run());

    EXPECT_EQ(10, record_.totals.bytes_moved);
    EXPECT_EQ(4u, record_.totals.io_calls);
    EXPECT_TRUE(record_.peer_known);  // the flow's sender, not the stranger
    EXPECT_TRUE(net::same_endpoint(c.flow, record_.peer));
    std::vector<fake::CallRecord> waits = fake::calls_of(Call::wait_readable);
    ASSERT_EQ(2u, waits.size());
    for (const fake::CallRecord& w : waits) {
      EXPECT_EQ(2, w.value);
    }
    std::vector<fake::CallRecord> reads =
        fake::calls_of(Call::receive_datagram);
    ASSERT_EQ(4u, reads.size());
    EXPECT_EQ(ipv6_listener, reads[0].socket);
    for (std::size_t i = 1; i < reads.size(); ++i) {
      EXPECT_EQ(c.flow_socket, reads[i].socket);
    }
  }
}

TEST_F(ReceiveTest, UdpIgnoresFullBlocksAndTouching) {
  const struct {
    int full_blocks;
    int touch_data;
  } cases[] = { { 1, 0 }, { 0, 1 }, { 1, 1 } };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "-B " << c.full_blocks << " -T " << c.touch_data);
    SetUp();
    settings.use_udp = 1;
    settings.full_blocks = c.full_blocks;
    settings.touch_data = c.touch_data;
    queue_all(Call::receive_datagram,
              { delivers("0123456789"), fails(10054, ECONNRESET) });
    testing::internal::CaptureStderr();
    EXPECT_EQ(TestEnd::failed, run());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    EXPECT_STREQ("IO", failure_.label);
    EXPECT_EQ(ECONNRESET, failure_.error.system);
    EXPECT_EQ(10, record_.totals.bytes_moved);
    EXPECT_EQ(2u, record_.totals.io_calls);
    EXPECT_TRUE(fake::calls_of(Call::receive_bytes).empty());
    std::vector<fake::CallRecord> reads =
        fake::calls_of(Call::receive_datagram);
    ASSERT_EQ(2u, reads.size());
    EXPECT_EQ(64, reads[0].length);
  }
}

TEST_F(ReceiveTest, UdpIntervalStartsAtTheStartMarker) {
  settings.use_udp = true;
  // The wall clock and the CPU times when the phase begins (100 s, 1 s of
  // user time), at the start marker (105 s, 3 s) and at the end (107.5 s,
  // 4 s).
  for (std::int64_t wall : { 100000000, 105000000, 107500000 }) {
    fake::queue(Call::monotonic_microseconds, returns(wall));
  }
  for (std::int64_t user : { 1000000, 3000000, 4000000 }) {
    fake::queue(Call::process_cpu_times, fake::cpu_times(user, 0));
  }
  queue_all(
      Call::receive_datagram,
      { delivers(marker), delivers(std::string(10, 'x')), delivers(marker) });
  EXPECT_EQ(TestEnd::complete, run());

  EXPECT_DOUBLE_EQ(2.5, real_seconds(record_.totals));
  EXPECT_DOUBLE_EQ(1.0, cpu_seconds(record_.totals));
  EXPECT_STREQ("1.0user 0.0sys 0:02real 40%",
               format_usage_summary(record_.totals).text);
}

// With --interval the lines count from the start marker too: one that
// comes 5 s after the phase began gives lines from 0, not from 5.
TEST_F(ReceiveTest, UdpIntervalLinesStartAtTheStartMarker) {
  settings.use_udp = true;
  settings.json = true;  // the lines are kept, not printed
  settings.interval_seconds = 1;
  // The phase opens at 100 s, the marker comes at 105 s; ticks at 105.5
  // s and 106.2 s, where the phase ends.
  for (std::int64_t wall :
       { 100000000, 100000000, 105000000, 105000000, 105500000, 106200000 }) {
    fake::queue(Call::monotonic_microseconds, returns(wall));
  }
  queue_all(
      Call::receive_datagram,
      { delivers(marker), delivers(std::string(10, 'x')), delivers(marker) });
  EXPECT_EQ(TestEnd::complete, run());

  const std::vector<IntervalFigures>& lines = record_.intervals;
  ASSERT_EQ(2u, lines.size());
  EXPECT_DOUBLE_EQ(0, lines[0].start_seconds);
  EXPECT_DOUBLE_EQ(1.0, lines[0].end_seconds);
  EXPECT_DOUBLE_EQ(1.2, lines[1].end_seconds);
  EXPECT_EQ(10, lines[0].bytes + lines[1].bytes);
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
