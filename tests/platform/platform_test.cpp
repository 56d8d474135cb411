// The POSIX layer's clock, pause and CPU times, checked against what the
// system reports itself.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "child.h"

namespace {

struct Times {
  std::int64_t user;
  std::int64_t system;
};

Times rusage_times() {
  rusage usage;
  EXPECT_EQ(0, getrusage(RUSAGE_SELF, &usage));
  return {
    std::int64_t{ usage.ru_utime.tv_sec } * 1000000 + usage.ru_utime.tv_usec,
    std::int64_t{ usage.ru_stime.tv_sec } * 1000000 + usage.ru_stime.tv_usec
  };
}

std::int64_t steady_microseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{ now.tv_sec } * 1000000 + now.tv_nsec / 1000;
}

// The layer's reading taken between two of getrusage's: each time lies
// between the two of its own kind, and so never reads as the other kind
// once the two have drifted apart.
void expect_between_rusage_readings() {
  Times before = rusage_times();
  Times layer = { -1, -1 };
  ASSERT_TRUE(net::process_cpu_times(&layer.user, &layer.system));
  Times after = rusage_times();
  EXPECT_LE(before.user, layer.user);
  EXPECT_GE(after.user, layer.user);
  EXPECT_LE(before.system, layer.system);
  EXPECT_GE(after.system, layer.system);
}

volatile std::uint64_t burn_sink;

// Spins in user space until getrusage shows this much more user time.
void burn_user_time(std::int64_t microseconds) {
  std::int64_t until = rusage_times().user + microseconds;
  std::int64_t deadline = steady_microseconds() + 20000000;
  std::uint64_t x = 1;
  while (rusage_times().user < until && steady_microseconds() < deadline) {
    for (int i = 0; i < 100000; ++i) {
      x = x * 6364136223846793005u + 1442695040888963407u;
    }
    burn_sink = x;
  }
}

// Copies zeros from /dev/zero, work the kernel does, until getrusage shows
// this much more system time.
void burn_system_time(std::int64_t microseconds) {
  int zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  std::vector<char> buffer(1 << 20);
  std::int64_t until = rusage_times().system + microseconds;
  std::int64_t deadline = steady_microseconds() + 20000000;
  while (rusage_times().system < until && steady_microseconds() < deadline) {
    ASSERT_GT(read(zero, buffer.data(), buffer.size()), 0);
  }
  close(zero);
}

// User-space work first, then kernel work, so the two times drift apart
// and a swap shows in either reading.
TEST(ProcessCpuTimesTest, UserAndSystemTimeAsTheSystemCountsThem) {
  burn_user_time(300000);
  {
    SCOPED_TRACE("after user-space work");
    expect_between_rusage_readings();
  }
  burn_system_time(150000);
  {
    SCOPED_TRACE("after work in the kernel");
    expect_between_rusage_readings();
  }
}

// The layer's clock is the system's monotonic one: each reading lies
// between two of CLOCK_MONOTONIC's, which neither a realtime clock (years
// ahead) nor a coarser or rescaled one would.
TEST(MonotonicClockTest, ReadsTheSystemsMonotonicClock) {
  for (int i = 0; i < 1000; ++i) {
    std::int64_t before = steady_microseconds();
    std::int64_t layer = net::monotonic_microseconds();
    std::int64_t after = steady_microseconds();
    ASSERT_LE(before, layer) << "reading " << i;
    ASSERT_GE(after, layer) << "reading " << i;
  }
}

std::int64_t steady_nanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{ now.tv_sec } * 1000000000 + now.tv_nsec;
}

// The nanosecond clock is the same monotonic clock to the nanosecond: a
// clock in microseconds times 1000, or another clock, falls outside the
// system's two readings; its step is the system's own.
TEST(MonotonicClockTest, NanosecondsReadTheSystemsMonotonicClock) {
  for (int i = 0; i < 1000; ++i) {
    std::int64_t before = steady_nanoseconds();
    std::int64_t layer = net::monotonic_nanoseconds();
    std::int64_t after = steady_nanoseconds();
    ASSERT_LE(before, layer) << "reading " << i;
    ASSERT_GE(after, layer) << "reading " << i;
  }
  timespec step;
  ASSERT_EQ(0, clock_getres(CLOCK_MONOTONIC, &step));
  EXPECT_EQ(std::max<std::int64_t>(1, step.tv_sec * 1000000000 + step.tv_nsec),
            net::monotonic_resolution_nanoseconds());
}

// A pause takes at least its time on the layer's clock, and that clock
// counts microseconds: it runs no faster than the system's monotonic one.
// The system's randomness: every byte asked for is filled, and two
// draws of 16 bytes never agree.
TEST(RandomBytesTest, FillsWhatIsAskedDifferentlyEachTime) {
  unsigned char first[17] = {};
  unsigned char second[17] = {};
  net::NetError error;
  ASSERT_TRUE(net::random_bytes(first, 16, &error));
  ASSERT_TRUE(net::random_bytes(second, 16, &error));
  EXPECT_NE(0, std::memcmp(first, second, 16));
  EXPECT_EQ(0, first[16]);  // nothing past what was asked
}

TEST(PauseTest, WaitsAtLeastTheTimeAsked) {
  const std::int64_t pauses[] = { 1, 18000, 1000000 };
  for (std::int64_t pause : pauses) {
    SCOPED_TRACE(pause);
    std::int64_t steady_before = steady_microseconds();
    std::int64_t before = net::monotonic_microseconds();
    net::pause_microseconds(pause);
    std::int64_t after = net::monotonic_microseconds();
    std::int64_t steady_after = steady_microseconds();
    EXPECT_GE(after - before, pause);
    EXPECT_LE(after - before, steady_after - steady_before + 1);
  }
}

struct Counted {
  net::Lock* lock;
  int runs;
};

void count_a_run(void* argument) {
  Counted* counted = static_cast<Counted*>(argument);
  net::take_lock(counted->lock);
  ++counted->runs;
  net::give_back_lock(counted->lock);
}

// Every thread started runs its work once, and join waits for that.
TEST(ThreadTest, EachThreadRunsOnceAndJoinWaitsForIt) {
  // A process keeps its locks until it ends, as the tool's output lock is.
  static net::Lock* const lock = net::make_lock();
  Counted counted = { lock, 0 };
  std::vector<net::Thread*> threads;
  for (int i = 0; i < 8; ++i) {
    net::NetError error;
    threads.push_back(net::start_thread(count_a_run, &counted, &error));
    ASSERT_NE(nullptr, threads.back());
  }
  for (net::Thread* thread : threads) {
    net::join_thread(thread);
  }
  EXPECT_EQ(8, counted.runs);
}

// With no address space left for a thread's stack the system refuses the
// thread, and the failure is its own errno, not one the caller makes up.
void refused_thread_child() {
  long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) {
    report("no statm\n");
    return;
  }
  std::fclose(statm);
  const rlim_t now = static_cast<rlim_t>(pages) *
                     static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit room = { now + (1 << 20), now + (1 << 20) };
  setrlimit(RLIMIT_AS, &room);
  // Held, so every thread started waits and keeps its stack: stacks that
  // ended threads left to be used again cost no new address space.
  // A process keeps its locks until it ends, as the tool's output lock is.
  static net::Lock* const lock = net::make_lock();
  Counted counted = { lock, 0 };
  net::take_lock(counted.lock);
  std::vector<net::Thread*> threads;
  net::Thread* thread = nullptr;
  net::NetError error;
  do {
    thread = net::start_thread(count_a_run, &counted, &error);
    threads.push_back(thread);
  } while (thread != nullptr && threads.size() < 64);
  net::give_back_lock(counted.lock);
  for (net::Thread* started : threads) {
    if (started != nullptr) {
      net::join_thread(started);
    }
  }
  char line[600];
  std::snprintf(line, sizeof line, "%s code %d system %s: %s\n",
                thread == nullptr ? "refused" : "started", error.code,
                error.system == EAGAIN ? "EAGAIN" : "other",
                net::error_text(error).text);
  report(line);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WREX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WREX_SANITIZED 1
#endif

TEST(ThreadTest, ARefusedThreadGivesTheSystemsError) {
#ifdef WREX_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit the limit";
#endif
  Child child = start_child(refused_thread_child);
  ASSERT_GT(child.pid, 0);
  read_reports(child, nullptr);
  finish_child(child);
  EXPECT_EQ("refused code 0 system EAGAIN: Resource temporarily unavailable\n",
            child.text);
}

}  // namespace
