// The counted stream and datagram reads and writes, and the UDP flow
// policy over them, against scripted socket calls.
#include <cerrno>
#include <cstring>

#include "transfer/counted_io.h"
#include "transfer/udp_flow.h"
#include "transfer_fixture.h"

using fake::Call;
using fake::delivers;
using fake::fails;
using fake::returns;

namespace {

// The looping tests call SetUp() for each case, so that the scripted calls and the counts in
// record_ start afresh.
class CountedIoTest : public TransferTest {};

struct WriteCase {
  bool use_udp;
  // Results are used up in order. Once the script is empty a write takes the whole length, which
  // is how the first case gets 20 from its third attempt.
  std::vector<fake::Result> script;  // send_bytes or send_datagram, in order
  int want_result;
  unsigned want_calls;
  // A pause lies between two attempts, so a run of shortages has one pause fewer than calls. The
  // interrupted case fits this too: shortage, pause, then a second shortage that is returned
  // without another wait.
  std::size_t want_pauses;
  int want_errno;  // of the error returned with -1
  const char* why;
};

TEST_F(CountedIoTest, WriteRetriesOnlyUdpBufferShortagesForABoundedTime) {
  const fake::Result shortage = fails(net::code_no_buffer_space, ENOBUFS);
  const fake::Result refused = fails(10061, ECONNREFUSED);
  // clang-format off
  const WriteCase cases[] = {
    { true, { shortage, shortage }, 20, 3, 2, 0,
      "UDP: two shortages waited out, the third attempt succeeds" },
    { true, std::vector<fake::Result>(278, shortage), -1, 278, 277, ENOBUFS,
      "UDP: a shortage that outlasts about 5 s is the failure" },
    { true, { shortage, fake::interrupting(shortage) }, -1, 2, 1, ENOBUFS,
      "UDP: an interrupt ends the wait for room at once" },
    { true, { refused }, -1, 1, 0, ECONNREFUSED,
      "UDP: any other failure is returned at once" },
    { false, { shortage }, -1, 1, 0, ENOBUFS,
      "TCP: a write is never repeated, not even after 10055" },
    { false, { returns(5) }, 5, 1, 0, 0, "TCP: a short write is returned" },
  };
  // clang-format on
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    // The double must be scripted for the same call that the function under test makes, a datagram
    // for UDP and a stream write for TCP.
    const Call write_call = c.use_udp ? Call::send_datagram : Call::send_bytes;
    for (const fake::Result& r : c.script) {
      fake::queue(write_call, r);
    }

    net::NetError error;
    std::int32_t n =
        c.use_udp
            ? send_to_receiver(planned(), test_socket, endpoints_.remote,
                               buffer_.data(), 20, &error)
            : counted_write(planned(), test_socket, buffer_.data(), 20, &error);
    EXPECT_EQ(c.want_result, n);
    // Failed attempts count as calls too: 278 shortages are 278 calls although nothing was sent.
    EXPECT_EQ(c.want_calls, record_.totals.io_calls);
    if (n < 0) {
      EXPECT_EQ(c.want_errno, error.system);
    }

    EXPECT_EQ(c.want_calls, fake::calls_of(write_call).size());
    for (const fake::CallRecord& w : fake::calls_of(write_call)) {
      EXPECT_EQ(test_socket, w.socket);
      // Each repeat offers all 20 bytes again, since a datagram that found no room was not sent in
      // part.
      EXPECT_EQ(20, w.length);
      if (c.use_udp) {
        EXPECT_TRUE(net::same_endpoint(endpoints_.remote, w.endpoint));
      }
    }
    std::vector<fake::CallRecord> pauses =
        fake::calls_of(Call::pause_microseconds);
    ASSERT_EQ(c.want_pauses, pauses.size());
    for (const fake::CallRecord& p : pauses) {
      // The bound follows from this step: 277 pauses of 18000 us are 4.986 s, and one more would
      // make 5.004 s.
      EXPECT_EQ(18000, p.value);
    }
  }
}

// An empty script stands for a closed stream, because the double then reads 0 bytes.
struct ReadCase {
  bool full_blocks;
  int length;
  std::vector<fake::Result> script;  // receive_bytes, in order
  int want_result;
  unsigned want_calls;
  // Compared only over its own length, so an empty string checks nothing. After a failed block it
  // shows that the bytes already read stay in the buffer, although the result is -1.
  const char* want_bytes;  // at the buffer's start
  const char* why;
};

// A plain read is one call whatever it brings. A block read goes on until the length is reached, a
// read gives 0, or a call fails; an interrupt after some bytes returns their sum, while another
// failure discards it.
TEST_F(CountedIoTest, StreamReadWithAndWithoutFullBlocks) {
  const fake::Result reset = fails(10054, ECONNRESET);
  const ReadCase cases[] = {
    { false,
      9,
      { delivers("abc") },
      3,
      1,
      "abc",
      "one read, its count returned even when short" },
    { false,
      9,
      { reset },
      -1,
      1,
      "",
      "a failed read is returned without a message" },
    { false, 9, {}, 0, 1, "", "a closed stream reads as 0" },
    { true,
      9,
      { delivers("abc"), delivers("defg"), delivers("hi") },
      9,
      3,
      "abcdefghi",
      "a block in three pieces is one result" },
    { true,
      9,
      { delivers("abc"), delivers("defg"), returns(0) },
      7,
      3,
      "abcdefg",
      "a close after two pieces returns their sum" },
    { true, 9, {}, 0, 1, "", "a close before any byte returns 0" },
    { true, 0, {}, 0, 1, "", "even a length of 0 costs one call" },
    { true,
      9,
      { delivers("abc"), reset },
      -1,
      2,
      "abc",
      "a failure after some bytes gives up the block" },
    { true,
      9,
      { delivers("abc"), fake::interrupted() },
      3,
      2,
      "abc",
      "an interrupt after some bytes returns them" },
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    for (const fake::Result& r : c.script) {
      fake::queue(Call::receive_bytes, r);
    }

    net::NetError error;
    // Capturing has to start before the read and end right after it, so that the text holds only
    // what the read itself printed.
    testing::internal::CaptureStderr();
    std::int32_t n = c.full_blocks
                         ? counted_block_read(planned(), test_socket,
                                              buffer_.data(), c.length, &error)
                         : counted_read(planned(), test_socket, buffer_.data(),
                                        c.length, &error);
    std::string error_text = testing::internal::GetCapturedStderr();

    EXPECT_EQ(c.want_result, n);
    if (n < 0) {
      // The reset is the only scripted failure that ends in -1, so one error number serves all
      // cases.
      EXPECT_EQ(ECONNRESET, error.system);
    }
    EXPECT_EQ(c.want_calls, record_.totals.io_calls);
    // The record's own count is held against the calls the double really saw.
    EXPECT_EQ(c.want_calls, fake::calls_of(Call::receive_bytes).size());
    EXPECT_EQ(std::string(c.want_bytes),
              std::string(buffer_.data(), std::strlen(c.want_bytes)));
    EXPECT_EQ("", error_text) << "counting prints nothing";
  }
}

TEST_F(CountedIoTest, FullBlockPiecesLandBehindEachOther) {
  for (const char* piece : { "abc", "defg", "hi" }) {
    fake::queue(Call::receive_bytes, delivers(piece));
  }

  net::NetError error;
  ASSERT_EQ(
      9, counted_block_read(planned(), test_socket, buffer_.data(), 9, &error));

  std::vector<fake::CallRecord> reads = fake::calls_of(Call::receive_bytes);
  ASSERT_EQ(3u, reads.size());
  // Each read starts where the last piece ended and asks only for the rest: after 3 bytes at
  // offset 3 for 9 - 3 = 6, after 4 more at offset 7 for 6 - 4 = 2. Asking for 9 each time could
  // write past the block.
  const int want_offsets[] = { 0, 3, 7 };
  const int want_lengths[] = { 9, 6, 2 };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffer_.data() + want_offsets[i], reads[i].buffer);
    EXPECT_EQ(want_lengths[i], reads[i].length);
  }
}

TEST_F(CountedIoTest, FullBlockCutShortThenNextReadSeesTheClose) {
  fake::queue(Call::receive_bytes, delivers("abc"));
  fake::queue(Call::receive_bytes, delivers("defg"));
  fake::queue(Call::receive_bytes, returns(0));

  net::NetError error;
  EXPECT_EQ(
      7, counted_block_read(planned(), test_socket, buffer_.data(), 9, &error));
  EXPECT_EQ(3u, record_.totals.io_calls);
  // The stream stays closed: the next read returns 0 as well.
  EXPECT_EQ(
      0, counted_block_read(planned(), test_socket, buffer_.data(), 9, &error));
  // The count runs on over both blocks: three calls for the first, and a single one for the
  // second, which meets the close at once.
  EXPECT_EQ(4u, record_.totals.io_calls);
}

struct StrayCase {
  net::Endpoint flow;
  net::Endpoint stray;
  const char* why;
};

// After a datagram from the flow's sender, one from a stray sender that
// shares part of its endpoint, then the flow's next: the stray is read and
// counted, never returned, whatever its length.
TEST_F(CountedIoTest, DatagramFromAnyoneButTheFlowIsDropped) {
  const net::Endpoint flow4 = fake::ipv4("127.0.0.1", 5001);
  const net::Endpoint flow6 = fake::ipv6("2001:db8::1", 5001);
  const StrayCase cases[] = {
    { flow4, fake::ipv4("198.51.100.6", 5001),
      "another host with the flow's port" },
    { flow4, fake::ipv4("127.0.0.1", 40000),
      "the flow's host with another port" },
    // 7f00:1:: begins with the bytes of 127.0.0.1.
    { flow4, fake::ipv6("7f00:1::", 5001),
      "IPv6 with the IPv4 flow's address bytes and port" },
    // 32.1.13.184 is the first four bytes of 2001:db8::.
    { flow6, fake::ipv4("32.1.13.184", 5001),
      "IPv4 with the IPv6 flow's first address bytes and port" },
    { flow6, fake::ipv6("2001:db8::2", 5001),
      "another IPv6 host with the flow's port" },
  };
  // One byte more than the 64-byte buffer holds. A stray that does not fit must be dropped like a
  // short one and not end the read as an error.
  const std::string too_long(65, 'x');
  for (const StrayCase& c : cases) {
    for (const std::string& stray_bytes : { std::string(4, 'x'), too_long }) {
      SCOPED_TRACE(testing::Message() << c.why << ", " << stray_bytes.size()
                                      << " bytes to a 64-byte buffer");
      SetUp();
      fake::queue(Call::receive_datagram, delivers("0123456789", c.flow));
      fake::queue(Call::receive_datagram, delivers(stray_bytes, c.stray));
      fake::queue(Call::receive_datagram, delivers("abcdef", c.flow));

      RunSockets sockets;
      sockets.data = test_socket;
      // Shared by both reads: the first datagram settles whose flow this is, and the second read
      // compares senders with it. A fresh one for each case keeps the previous sender out.
      Flow flow;
      net::NetError error;
      EXPECT_EQ(10, read_flow_datagram(planned(), sockets, buffer_.data(), 64,
                                       &flow, 0, &error));
      // This one call reads twice, first the stray and then the flow's next datagram, and returns
      // the length of the latter only.
      EXPECT_EQ(6, read_flow_datagram(planned(), sockets, buffer_.data(), 64,
                                      &flow, 0, &error));
      // The stray is in the count: two datagrams returned, three read.
      EXPECT_EQ(3u, record_.totals.io_calls);
      // The flow's bytes stand at the buffer's start, where the stray had been read before, so
      // nothing of the stray is left in front of them.
      EXPECT_EQ("abcdef", std::string(buffer_.data(), 6));
    }
  }
}

}  // namespace
