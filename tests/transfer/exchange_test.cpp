// --exchange's calls against the platform double: the order the receiver
// ends its side in, what a transmitter believes of what comes back, and
// which UDP flows are answered at all.
#include "transfer/exchange.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fakes/platform_fake.h"
#include "measure/figures_record.h"
#include "settings/plan.h"
#include "settings/settings.h"

namespace {

using fake::Call;

constexpr net::Socket test_socket = 7;
constexpr int code_reset = 10054;

class ExchangeTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    settings = RunSettings();
    record_ = TestRecord();
  }

  // A record of 1000 bytes in 20 ms (or seconds s) and 7 calls, as a
  // receiver sends it.
  static std::string sound_record(std::int32_t seconds = 0) {
    RunTotals t = RunTotals();
    t.bytes_moved = 1000;
    t.io_calls = 7;
    t.wall_start = { 5, 0 };
    t.wall_end = { 5 + seconds, 20000 };
    unsigned char data[figures_record_counts_size];
    const std::size_t length = encode_figures(figures_of(t), data);
    return std::string(reinterpret_cast<char*>(data), length);
  }

  // The record, with the plan of the settings as the test has set them.
  TestRecord* planned() {
    plan_ = plan_test(settings, record_.stream);
    record_.plan = &plan_;
    return &record_;
  }
  TestPlan plan_;
  TestRecord record_;
};

// The record, then this side's end at once: the transmitter waits for
// that end, and without it would sit out the whole drain bound.
TEST_F(ExchangeTest, ReceiverEndsItsStreamRightAfterTheRecord) {
  send_figures_on_stream(*planned(), test_socket, 1000000);
  const std::vector<fake::CallRecord>& calls = fake::calls();
  std::size_t sent = calls.size();
  std::size_t shut = calls.size();
  std::size_t first_read = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].call == Call::send_bytes && sent == calls.size()) {
      sent = i;
    } else if (calls[i].call == Call::shut_sending) {
      shut = i;
    } else if (calls[i].call == Call::receive_bytes &&
               first_read == calls.size()) {
      first_read = i;
    }
  }
  ASSERT_LT(sent, calls.size());
  EXPECT_EQ(static_cast<std::int32_t>(figures_record_size), calls[sent].length);
  ASSERT_LT(shut, calls.size());
  EXPECT_LT(sent, shut);
  EXPECT_LT(shut, first_read);
}

// A reset after the whole record came is the receiver's close, not a
// failed read; a reset with nothing read is.
TEST_F(ExchangeTest, ResetAfterACompleteRecordKeepsIt) {
  set_side(&settings, transmit);
  record_.totals.bytes_moved = 4096;
  fake::queue(Call::receive_bytes, fake::delivers(sound_record()));
  fake::queue(Call::receive_bytes, fake::fails(code_reset, ECONNRESET));
  net::NetError error;
  ASSERT_TRUE(read_figures_on_stream(test_socket, 1000000, planned(), &error));
  EXPECT_EQ(ReceiverAnswer::figures, record_.receiver_answer);
  EXPECT_EQ(1000, record_.receiver.totals.bytes_moved);

  record_ = TestRecord();
  fake::queue(Call::receive_bytes, fake::fails(code_reset, ECONNRESET));
  EXPECT_FALSE(read_figures_on_stream(test_socket, 1000000, planned(), &error));
  EXPECT_EQ(code_reset, error.code);
}

// A sound record of figures no receiver of this test could have: more
// bytes than were sent, or a longer interval than the transmitter's whole
// test (span from its start, on the double's clock, and a second of
// slack).
TEST_F(ExchangeTest, ImpossibleRecordIsUnusable) {
  set_side(&settings, transmit);
  const struct {
    double bytes_sent;
    std::int32_t record_seconds;
    std::int64_t now_us;
    ReceiverAnswer want;
    const char* why;
  } cases[] = {
    { 1000, 0, 0, ReceiverAnswer::figures, "every byte, within the slack" },
    { 999, 0, 0, ReceiverAnswer::unusable, "a byte more than was sent" },
    { 1000, 3, 2020000, ReceiverAnswer::figures,
      "3.02 s in a test of 2.02 s: the slack" },
    { 1000, 3, 2019999, ReceiverAnswer::unusable, "past the slack" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fake::reset();
    record_ = TestRecord();
    record_.totals.bytes_moved = c.bytes_sent;
    record_.totals.exact_start.wall_us = 1000000;
    fake::queue(Call::monotonic_microseconds, fake::returns(1000000));
    fake::queue(Call::receive_bytes,
                fake::delivers(sound_record(c.record_seconds)));
    fake::queue(Call::monotonic_microseconds,
                fake::returns(1000000 + c.now_us));
    net::NetError error;
    ASSERT_TRUE(
        read_figures_on_stream(test_socket, 1000000, planned(), &error));
    EXPECT_EQ(c.want, record_.receiver_answer);
  }
}

// Over UDP the flow's sender may be spoofed: a flow smaller than the three
// copies of the longest record gets no answer; one that large gets three
// copies of a --seq receiver's record of 128 bytes.
TEST_F(ExchangeTest, OnlyAFlowAsLargeAsTheAnswerIsAnswered) {
  settings.use_udp = true;
  settings.seq = true;
  const net::Endpoint sender = fake::ipv4("192.0.2.9", 4000);
  const struct {
    double bytes;
    std::size_t copies;
  } cases[] = {
    { 0, 0 },
    { 3 * figures_record_counts_size - 1, 0 },
    { 3 * figures_record_counts_size, 3 },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    fake::reset();
    record_.totals.bytes_moved = c.bytes;
    EXPECT_EQ(c.copies != 0, flow_large_enough(c.bytes));
    send_figures_datagram(*planned(), test_socket, sender);
    const std::vector<fake::CallRecord> sends =
        fake::calls_of(Call::send_datagram);
    ASSERT_EQ(c.copies, sends.size());
    for (const fake::CallRecord& send : sends) {
      EXPECT_EQ(static_cast<std::int32_t>(figures_record_counts_size),
                send.length);
      EXPECT_EQ(5, static_cast<unsigned char>(send.bytes[5]) & 5);
    }
  }
}

}  // namespace
