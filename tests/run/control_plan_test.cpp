// What a serving receiver makes of a --control request before any socket:
// the limits it refuses with, each with its own detail, and the streams
// and plans it runs, each side's options on the side it serves.
#include <gtest/gtest.h>

#include <string>

#include "run/control.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/control_record.h"

namespace {

class ControlPlanTest : public testing::Test {
 protected:
  void SetUp() override {
    settings = RunSettings();
    set_side(&settings, receive);
    settings.move_data = true;
    settings.serve = true;
    settings.control = true;
    settings.max_time_seconds = 60;
  }

  // The request judged as a server with running tests would judge it.
  ControlReason judge(const ControlRequest& r, int running, bool udp_busy,
                      ControlTest* test, std::string* detail) {
    unsigned char message[control_message_most];
    const std::int32_t length = encode_request(r, message);
    char text[control_detail_most + 1];
    const ControlReason reason = judge_request(
        message, length, net::Endpoint(), running, udp_busy, test, text);
    *detail = text;
    return reason;
  }
};

TEST_F(ControlPlanTest, EachLimitRefusesWithItsOwnDetail) {
  struct Case {
    const char* name;
    ControlRequest request;
    int running;
    bool udp_busy;
    ControlReason reason;
    const char* detail;
  };
  ControlRequest many;
  many.streams = 17;
  ControlRequest bidir_many;
  bidir_many.streams = 9;
  bidir_many.direction = ControlDirection::bidir;
  ControlRequest long_run;
  long_run.run_ms = 60001;
  ControlRequest fast;
  fast.use_udp = true;
  fast.buflen = 1000;
  fast.direction = ControlDirection::reverse;
  fast.rate_bits = 1000000001;
  ControlRequest udp;
  udp.use_udp = true;
  udp.buflen = 1000;
  const ControlRequest plain;
  const Case cases[] = {
    { "streams", many, 0, false, ControlReason::over_limit,
      "16 streams at most" },
    { "both ways", bidir_many, 0, false, ControlReason::over_limit,
      "16 streams at most" },
    { "time", long_run, 0, false, ControlReason::over_limit,
      "60 s at most" },
    { "rate", fast, 0, false, ControlReason::over_limit, "rate 1G at most" },
    { "clients", plain, 1, false, ControlReason::busy, "1 test running" },
    { "udp port", udp, 1, true, ControlReason::busy, "1 test running" },
    { "udp beside tcp", udp, 0, true, ControlReason::busy,
      "a UDP test running" },
    { "tcp beside udp", plain, 0, true, ControlReason::none, "" },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlTest test;
    std::string detail;
    EXPECT_EQ(c.reason, judge(c.request, c.running, c.udp_busy, &test,
                              &detail));
    EXPECT_EQ(c.detail, detail);
  }
  // The limits are the server's own: given, they move.
  settings.max_streams = 32;
  settings.max_rate_bits = 2000000000;
  for (const ControlRequest& r : { many, fast }) {
    ControlTest test;
    std::string detail;
    EXPECT_EQ(ControlReason::none, judge(r, 0, false, &test, &detail));
  }
}

TEST_F(ControlPlanTest, StreamsGoEachWayWithTheirOwnSidesOptions) {
  ControlRequest r;
  r.use_udp = true;
  r.buflen = 1000;
  r.run_ms = 2500;
  r.streams = 2;
  r.direction = ControlDirection::bidir;
  r.rate_bits = 50000000;
  r.gso = true;
  r.gro = true;
  r.receive_sockbufsize = 100000;
  r.send_sockbufsize = 200000;
  ControlTest test;
  std::string detail;
  ASSERT_EQ(ControlReason::none, judge(r, 0, false, &test, &detail));
  ASSERT_EQ(4u, test.legs.size());
  const int directions[] = { 0, 0, 1, 1 };
  const int streams[] = { 1, 2, 1, 2 };
  for (std::size_t i = 0; i < test.legs.size(); ++i) {
    SCOPED_TRACE(i);
    const ControlLeg& leg = test.legs[i];
    const TestPlan& p = leg.plan;
    EXPECT_EQ(directions[i], leg.direction);
    EXPECT_EQ(streams[i], leg.stream);
    EXPECT_EQ(&leg.plan, leg.record.plan);
    // Each stream its own port, the transmitter's first.
    EXPECT_EQ(i, p.port_offset);
    EXPECT_TRUE(p.controlled);
    EXPECT_FALSE(p.connects);
    EXPECT_FALSE(p.exchange);
    EXPECT_EQ(leg.direction == 1, p.sends);
    // The sender's length, rate and offload; the receiver reads to the
    // sender's end with its own.
    EXPECT_EQ(p.sends ? 2.5 : 0.0, p.run_seconds);
    EXPECT_EQ(p.sends ? 50000000u : 0u, p.rate_bits);
    EXPECT_EQ(p.sends, p.gso);
    EXPECT_EQ(!p.sends, p.gro);
    EXPECT_EQ(p.sends ? 200000 : 100000, p.sockbufsize);
  }
}

}  // namespace
