// counted_read, counted_write and wrex_mread against scripted socket calls.
#include <sys/mman.h>

#include <cstring>

#include "transfer/counted_io.h"
#include "transfer_fixture.h"

using fake::Call;
using fake::delivers;
using fake::fails;
using fake::returns;

namespace {

class CountedIoTest : public TransferTest {};

struct WriteCase {
  bool use_udp;
  std::vector<fake::Result> script;  // send or sendto, in order
  int want_result;
  unsigned want_calls;
  std::size_t want_pauses;
  int want_errno;
  const char* why;
};

TEST_F(CountedIoTest, WriteRetriesOnlyUdpBufferShortages) {
  const fake::Result shortage = fails(WSAENOBUFS, ENOBUFS);
  const fake::Result refused = fails(WSAECONNREFUSED, ECONNREFUSED);
  // clang-format off
  const WriteCase cases[] = {
    { true, { shortage, shortage }, 20, 3, 2, 0,
      "UDP: two shortages waited out, the third attempt succeeds" },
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
    settings.use_udp = c.use_udp;
    const Call write_call = c.use_udp ? Call::sendto : Call::send;
    queue_all(write_call, c.script);

    EXPECT_EQ(c.want_result, counted_write(test_socket, buffer_.data(), 20));
    EXPECT_EQ(c.want_calls, totals.io_calls);
    EXPECT_EQ(c.want_errno, errno);

    EXPECT_EQ(c.want_calls, fake::calls_of(write_call).size());
    for (const fake::CallRecord& w : fake::calls_of(write_call)) {
      EXPECT_EQ(test_socket, w.socket);
      EXPECT_EQ(20, w.length);
      EXPECT_EQ(0, w.flags);
      if (c.use_udp) {
        EXPECT_EQ(16, w.address_length);
        EXPECT_EQ(0, std::memcmp(&remote_endpoint, &w.address,
                                 sizeof remote_endpoint));
      }
    }
    std::vector<fake::CallRecord> pauses = fake::calls_of(Call::select);
    ASSERT_EQ(c.want_pauses, pauses.size());
    for (const fake::CallRecord& p : pauses) {
      EXPECT_EQ(1, p.number);
      EXPECT_FALSE(p.any_set);
      EXPECT_EQ(18000, p.timeout_us);
    }
  }
}

struct ReadCase {
  bool full_blocks;
  int length;
  std::vector<fake::Result> script;  // recv, in order
  int want_result;
  unsigned want_calls;
  const char* want_bytes;  // at the buffer's start
  bool reports_failure;    // the "wrex_mread" line on standard error
  const char* why;
};

TEST_F(CountedIoTest, StreamReadWithAndWithoutFullBlocks) {
  const ReadCase cases[] = {
    { false,
      9,
      { delivers("abc") },
      3,
      1,
      "abc",
      false,
      "one recv, its count returned even when short" },
    { false,
      9,
      { fails(WSAECONNRESET, ECONNRESET) },
      -1,
      1,
      "",
      false,
      "a failed recv is returned without a message" },
    { false, 9, {}, 0, 1, "", false, "a closed stream reads as 0" },
    { true,
      9,
      { delivers("abc"), delivers("defg"), delivers("hi") },
      9,
      3,
      "abcdefghi",
      false,
      "a block in three pieces is one result" },
    { true,
      9,
      { delivers("abc"), delivers("defg"), returns(0) },
      7,
      3,
      "abcdefg",
      false,
      "a close after two pieces returns their sum" },
    { true, 9, {}, 0, 1, "", false, "a close before any byte returns 0" },
    { true, 0, {}, 0, 1, "", false, "even a length of 0 costs one call" },
    { true,
      9,
      { delivers("abc"), fails(WSAECONNRESET, ECONNRESET) },
      -1,
      2,
      "abc",
      true,
      "a failure after some bytes gives up the block" },
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.full_blocks = c.full_blocks;
    queue_all(Call::recv, c.script);

    testing::internal::CaptureStderr();
    std::int32_t n = counted_read(test_socket, buffer_.data(), c.length);
    std::string error_text = testing::internal::GetCapturedStderr();

    EXPECT_EQ(c.want_result, n);
    EXPECT_EQ(c.want_calls, totals.io_calls);
    EXPECT_EQ(c.want_calls, fake::calls_of(Call::recv).size());
    EXPECT_EQ(std::string(c.want_bytes),
              std::string(buffer_.data(), std::strlen(c.want_bytes)));
    std::string want_error =
        c.reports_failure
            ? std::string("wrex_mread: ") + std::strerror(ECONNRESET) + "\n"
            : "";
    EXPECT_EQ(want_error, error_text);
  }
}

TEST_F(CountedIoTest, FullBlockPiecesLandBehindEachOther) {
  settings.full_blocks = 1;
  queue_all(Call::recv, { delivers("abc"), delivers("defg"), delivers("hi") });

  ASSERT_EQ(9, counted_read(test_socket, buffer_.data(), 9));

  std::vector<fake::CallRecord> reads = fake::calls_of(Call::recv);
  ASSERT_EQ(3u, reads.size());
  const int want_offsets[] = { 0, 3, 7 };
  const int want_lengths[] = { 9, 6, 2 };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffer_.data() + want_offsets[i], reads[i].buffer);
    EXPECT_EQ(want_lengths[i], reads[i].length);
    EXPECT_EQ(0, reads[i].flags);
  }
}

TEST_F(CountedIoTest, FullBlockCutShortThenNextReadSeesTheClose) {
  settings.full_blocks = 1;
  queue_all(Call::recv, { delivers("abc"), delivers("defg"), returns(0) });

  EXPECT_EQ(7, counted_read(test_socket, buffer_.data(), 9));
  EXPECT_EQ(3u, totals.io_calls);
  // The stream stays closed: the next recv returns 0 as well.
  EXPECT_EQ(0, counted_read(test_socket, buffer_.data(), 9));
  EXPECT_EQ(4u, totals.io_calls);
}

TEST_F(CountedIoTest, UdpReadIgnoresFullBlocksAndTouching) {
  const struct {
    int full_blocks;
    int touch_data;
  } cases[] = { { 1, 0 }, { 0, 1 }, { 1, 1 } };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "-B " << c.full_blocks << " -T " << c.touch_data);
    expect_in_child([&] {
      SetUp();
      settings.use_udp = 1;
      settings.full_blocks = c.full_blocks;
      settings.touch_data = c.touch_data;
      queue_all(Call::recvfrom,
                { delivers("0123456789"), fails(WSAECONNRESET, ECONNRESET) });

      testing::internal::CaptureStderr();
      EXPECT_EQ(10, counted_read(test_socket, buffer_.data(), 64));
      EXPECT_EQ(-1, counted_read(test_socket, buffer_.data(), 64));
      EXPECT_EQ("", testing::internal::GetCapturedStderr());

      EXPECT_EQ(2u, totals.io_calls);
      EXPECT_TRUE(fake::calls_of(Call::recv).empty());
      std::vector<fake::CallRecord> reads = fake::calls_of(Call::recvfrom);
      ASSERT_EQ(2u, reads.size());
      EXPECT_EQ(64, reads[0].length);
      EXPECT_EQ(0, reads[0].flags);
      EXPECT_EQ(16, reads[0].address_length);
    });
  }
}

// -T walks exactly the bytes a read returned. The buffer ends at a page
// that may not be read, so a walk over any byte more, or over anything after
// a read of 0 or less, kills the child.
TEST_F(CountedIoTest, TouchingReadsOnlyTheBytesReceived) {
  struct TouchCase {
    bool full_blocks;
    std::vector<fake::Result> script;
    int want_result;
    const char* why;
  };
  const TouchCase cases[] = {
    { false, { delivers("abcde") }, 5, "a plain read touches its bytes" },
    { true,
      { delivers("ab"), delivers("cde"), returns(0) },
      5,
      "a full-block read touches the gathered block" },
    { false, { returns(0) }, 0, "a read of 0 touches nothing" },
    { false,
      { fails(WSAECONNRESET, ECONNRESET) },
      -1,
      "a failed read touches nothing" },
    { true,
      { fails(WSAECONNRESET, ECONNRESET) },
      -1,
      "a failed full-block read touches nothing" },
  };
  const long page = sysconf(_SC_PAGESIZE);
  for (const TouchCase& c : cases) {
    SCOPED_TRACE(c.why);
    expect_in_child([&] {
      SetUp();
      settings.touch_data = 1;
      settings.full_blocks = c.full_blocks;
      queue_all(Call::recv, c.script);
      void* area =
          mmap(nullptr, static_cast<std::size_t>(2 * page),
               PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(MAP_FAILED, area);
      char* guard = static_cast<char*>(area) + page;
      ASSERT_EQ(0, mprotect(guard, static_cast<std::size_t>(page), PROT_NONE));
      // Received bytes end just before the guard; nothing at all when the
      // read returns 0 or less.
      char* buffer = c.want_result > 0 ? guard - c.want_result : guard;

      testing::internal::CaptureStderr();
      EXPECT_EQ(c.want_result, counted_read(test_socket, buffer, 100));
      testing::internal::GetCapturedStderr();
    });
  }
}

}  // namespace
