/*
 * Checks that a transfer buffer starts at the requested boundary plus offset and that the bytes of
 * the transfer fit behind that start. The shift arithmetic is tried first on plain numbers, with
 * no memory involved. The fixture's tests then fill in the global settings, build a plan from them
 * and allocate from that plan. Settings and buffer outlive a single case, so a looping test resets
 * the settings first and frees the block last in each round.
 */
#include "setup/transfer_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/options.h"
#include "command_line.h"
#include "settings/plan.h"
#include "settings/settings.h"

#if defined(__SANITIZE_ADDRESS__)
#define WREX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The test is nested because a compiler without
// that macro could not parse the call in the same condition.
#define WREX_TEST_ASAN 1
#endif
#endif

namespace {

// The expected shift is the least s from 0 to modulus - 1 with (address + s) % modulus equal to
// offset % modulus. For 100, 64, 200 the offset acts as 200 % 64 = 8, the next boundary is 128,
// and 128 + 8 - 100 = 36.
struct ShiftCase {
  unsigned long long address;
  long long modulus;
  long long offset;
  long long shift;
  const char* why;
};

TEST(AlignmentShiftTest, MovesTheBlockToItsBoundaryPlusOffset) {
  const ShiftCase cases[] = {
    { 128, 64, 0, 0, "on a boundary: not moved by a whole modulus" },
    { 128, 64, 4, 4, "on a boundary, with an offset" },
    { 100, 64, 0, 28, "up to the next boundary" },
    { 100, 64, 4, 32, "up to the next boundary, with an offset" },
    { 128, 64, 64, 0, "an offset of the modulus acts as 0" },
    { 128, 64, 70, 6, "an offset past the modulus acts as its remainder" },
    { 100, 64, 200, 36, "a large offset from an unaligned block" },
    { 12345, 1, 0, 0, "modulus 1 moves nothing" },
    { 100, 3, 0, 2, "a modulus that is no power of two" },
    { 0xffffffffffff0001ull, 16384, 0, 16383, "an address above 2^63" },
    { 0x7f0000004001ull, 16384, 2147483647, 16382, "the largest offset" },
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.shift, alignment_shift(c.address, c.modulus, c.offset));
  }
}

class TransferBufferTest : public testing::Test {
 protected:
  // Looping tests call this again for each case. It resets the settings but not the buffer, so
  // release() has to end the round.
  void SetUp() override {
    settings = RunSettings();
  }
  // The tool never frees its buffer; the tests do, one case at a time.
  void release() {
    // Only block came from the allocator; start may lie some bytes behind it and must not be
    // passed to free.
    std::free(transfer_buffer.block);
    transfer_buffer = TransferBuffer();
  }

  TransferBuffer transfer_buffer = TransferBuffer();
};

struct AlignCase {
  std::int32_t modulus;
  std::int32_t offset;
  std::int32_t buflen;
};

TEST_F(TransferBufferTest, StartLiesInsideTheBlockAtTheAlignment) {
  const AlignCase cases[] = {
    { 16384, 0, 8192 }, { 64, 4, 100 },     { 64, 70, 100 },
    { 4096, 4095, 1 },  { 7, 3, 1000 },     { 1, 0, 10 },
    { 16384, 0, 0 },    { 16384, 100, -5 }, { 3, 2147483647, 8 },
  };
  for (const AlignCase& c : cases) {
    SCOPED_TRACE("modulus " + std::to_string(c.modulus) + ", offset " +
                 std::to_string(c.offset) + ", buflen " +
                 std::to_string(c.buflen));
    SetUp();
    settings.align_modulus = c.modulus;
    settings.align_offset = c.offset;
    settings.buflen = c.buflen;
    ASSERT_FALSE(
        allocate_transfer_buffer(plan_test(settings, 0), &transfer_buffer)
            .failed());

    ASSERT_NE(nullptr, transfer_buffer.block);
    std::ptrdiff_t shift = transfer_buffer.start - transfer_buffer.block;
    EXPECT_GE(shift, 0);
    // Strictly below the modulus, so modulus spare bytes are enough room for any shift.
    EXPECT_LT(shift, c.modulus);
    auto start = reinterpret_cast<std::uintptr_t>(transfer_buffer.start);
    // For modulus 3 and offset 2147483647 the remainder wanted is 1.
    EXPECT_EQ(static_cast<std::uintptr_t>(c.offset % c.modulus),
              start % static_cast<std::uintptr_t>(c.modulus));
    // Every byte the transfer may use is ours to write; a sanitizer build
    // reports any that is not.
    if (c.buflen > 0) {
      // A negative length such as -5 would turn into a huge size_t here, hence the condition.
      std::memset(transfer_buffer.start, 'x',
                  static_cast<std::size_t>(c.buflen));
    }
    EXPECT_EQ(c.buflen, settings.buflen);
    release();
  }
}

TEST_F(TransferBufferTest, ZeroModulusLeavesStartAtTheBlock) {
  // There is no remainder by 0, so the offset of 12 must have no effect either.
  settings.align_modulus = 0;
  settings.align_offset = 12;
  settings.buflen = 100;
  ASSERT_FALSE(
      allocate_transfer_buffer(plan_test(settings, 0), &transfer_buffer)
          .failed());
  EXPECT_EQ(transfer_buffer.block, transfer_buffer.start);
  std::memset(transfer_buffer.start, 'x', 100);
  release();
}

TEST_F(TransferBufferTest, ZeroModulusAndZeroLengthStillAllocate) {
  settings.align_modulus = 0;
  settings.buflen = 0;
  ASSERT_FALSE(
      allocate_transfer_buffer(plan_test(settings, 0), &transfer_buffer)
          .failed());
  // The standard lets malloc(0) return null, which could not be told from a failure; a block is
  // required even here.
  EXPECT_NE(nullptr, transfer_buffer.block);
  EXPECT_EQ(transfer_buffer.block, transfer_buffer.start);
  release();
}

struct MinimumCase {
  std::int32_t use_udp;
  std::int32_t buflen;
  std::int32_t want;
};

// A datagram of at most 4 bytes is a marker, so the option reader raises UDP
// data to 5 or more; TCP keeps whatever was asked for. The buffer holds it.
TEST_F(TransferBufferTest, UdpRaisesShortBuffersToFive) {
  const MinimumCase cases[] = {
    { 1, 4, 5 }, { 1, 1, 5 }, { 1, 0, 5 }, { 1, -5, 5 }, { 1, INT32_MIN, 5 },
    { 1, 5, 5 }, { 1, 6, 6 }, { 0, 4, 4 }, { 0, 0, 0 },
  };
  for (const MinimumCase& c : cases) {
    SCOPED_TRACE((c.use_udp ? "udp, buflen " : "tcp, buflen ") +
                 std::to_string(c.buflen));
    SetUp();
    // Kept in a named string because the command line is given only a pointer to its characters.
    const std::string length = std::to_string(c.buflen);
    CommandLine line({ c.use_udp ? "-tu" : "-t", "-l", length.c_str(), "h" });
    read_options(line.argc(), line.argv());
    ASSERT_FALSE(
        allocate_transfer_buffer(plan_test(settings, 0), &transfer_buffer)
            .failed());
    EXPECT_EQ(c.want, settings.buflen);
    if (c.want > 0) {
      std::memset(transfer_buffer.start, 'x', static_cast<std::size_t>(c.want));
    }
    release();
  }
}

// The block size is the sum of two 32-bit settings; in 32 bits it would
// turn negative here and the allocation would fail.
TEST_F(TransferBufferTest, SizeBeyond32BitsIsAllocated) {
  settings.align_modulus = INT32_MAX;
  settings.buflen = 1;
  ASSERT_FALSE(
      allocate_transfer_buffer(plan_test(settings, 0), &transfer_buffer)
          .failed());
  ASSERT_NE(nullptr, transfer_buffer.block);
  EXPECT_LT(transfer_buffer.start - transfer_buffer.block,
            std::ptrdiff_t{ INT32_MAX });
  transfer_buffer.start[0] = 'x';
  release();
}

// Memory is overcommitted here, so a request only fails for certain once the
// address space is capped below it; the cap is lifted again after.
TEST_F(TransferBufferTest, UnobtainableSizeIsTheMallocFailure) {
#ifdef WREX_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's allocator ends the process itself";
#else
  rlimit before;
  ASSERT_EQ(0, getrlimit(RLIMIT_AS, &before));
  rlimit cap = before;
  // The request is about 4 GiB, well above this cap of 1 GiB. Only the soft limit is lowered, so
  // the process may raise it again without privileges.
  cap.rlim_cur = rlim_t{ 1 } << 30;
  ASSERT_EQ(0, setrlimit(RLIMIT_AS, &cap));
  settings.align_modulus = INT32_MAX;
  settings.buflen = INT32_MAX;
  const Failure failure =
      allocate_transfer_buffer(plan_test(settings, 0), &transfer_buffer);
  // Restored before the result is checked: a fatal assertion leaves the test at once and would
  // keep the cap on for later tests.
  ASSERT_EQ(0, setrlimit(RLIMIT_AS, &before));

  ASSERT_TRUE(failure.failed());
  EXPECT_STREQ("malloc", failure.label);
  EXPECT_EQ(ENOMEM, failure.error.system);
  EXPECT_FALSE(failure.bind);
  EXPECT_EQ(nullptr, transfer_buffer.block);  // untouched
#endif
}

}  // namespace
