// --rr's TCP loops against scripted socket calls: a transaction that makes
// no progress for --rr-timeout ends the test, one that creeps on does not,
// and a receiver's wait between requests is no stall.
#include <gtest/gtest.h>

#include <string>

#include "fakes/platform_fake.h"
#include "transfer/round_trips.h"
#include "transfer_fixture.h"

using fake::Call;

class RoundTripTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    settings.rr = true;
    settings.buflen = 100;
    settings.nbuf = 3;
    settings.nbuf_given = true;
    settings.move_data = true;
    // Every clock reading 0.1 s after the one before: with the 0.1 s
    // wake-up, one reading a timed-out receive.
    for (int i = 0; i < 64; ++i) {
      fake::queue(Call::monotonic_microseconds, fake::returns(i * 100000));
    }
  }

  TestEnd run_trips() {
    const TestOutcome outcome =
        run_round_trips(sockets_, transfer_, endpoints_, planned());
    failure_ = outcome.failure;
    return outcome.end;
  }

  static void time_out(int times) {
    for (int i = 0; i < times; ++i) {
      fake::queue(Call::receive_bytes, fake::times_out());
    }
  }
};

TEST_F(RoundTripTest, ResponseWithoutProgressForTheTimeoutEndsTheTest) {
  set_side(&settings, transmit);
  // A third of the first response, then nine wake-ups in 0.9 s; a sixth
  // more, then nothing for 1 s: the tenth wake-up after it ends the test.
  fake::queue(Call::receive_bytes, fake::delivers(std::string(30, 'x')));
  time_out(9);
  fake::queue(Call::receive_bytes, fake::delivers(std::string(20, 'x')));
  time_out(12);
  EXPECT_EQ(TestEnd::failed, run_trips());
  EXPECT_STREQ("rr", failure_.label);
  EXPECT_STREQ("a transaction made no progress within --rr-timeout",
               failure_.why);
  EXPECT_EQ(1u + 9 + 1 + 10, fake::calls_of(Call::receive_bytes).size());
  // The hello and the first request went; no other request was due.
  EXPECT_EQ(2u, fake::calls_of(Call::send_bytes).size());
  EXPECT_EQ(0u, record_.round_trips.view().transactions);
}

TEST_F(RoundTripTest, ReceiverWaitsForItsNextRequestWithoutEnd) {
  set_side(&settings, receive);
  // The hello, then twenty wake-ups (2 s) before the end of the stream:
  // between requests a wait is no stall.
  // Its tag is read first, then the rest: lengths 100 and 100, burst 1.
  fake::queue(Call::receive_bytes, fake::delivers("wrxr"));
  fake::queue(Call::receive_bytes,
              fake::delivers(std::string("\x01\0\0\0\0\0\0\x64\0\0\0\x64"
                                         "\0\0\0\x01",
                                         16)));
  time_out(20);
  fake::queue(Call::receive_bytes, fake::returns(0));
  EXPECT_EQ(TestEnd::complete, run_trips());
  EXPECT_EQ(23u, fake::calls_of(Call::receive_bytes).size());
}
