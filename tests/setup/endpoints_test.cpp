#include "setup/endpoints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/plan.h"
#include "settings/settings.h"

namespace {

std::vector<unsigned> address_bytes(const net::Endpoint& endpoint) {
  const unsigned char* bytes = endpoint.address;
  return { bytes[0], bytes[1], bytes[2], bytes[3] };
}

class EndpointsTest : public testing::Test {
 protected:
  void SetUp() override {
    record_ = TestRecord();
    settings = RunSettings();
    remote_endpoint = net::Endpoint();
  }
  // The options as read, with host as the transmitter's host.
  void prepare(const char* host) {
    settings.host = host;
    RunEndpoints endpoints;
    failure_ = prepare_endpoints(planned(), &endpoints);
    remote_endpoint = endpoints.remote;
  }

  // The record, with the plan of the settings as the test has set them.
  TestRecord* planned() {
    plan_ = plan_test(settings, record_.stream);
    record_.plan = &plan_;
    return &record_;
  }
  TestPlan plan_;
  TestRecord record_;
  net::Endpoint remote_endpoint;  // the endpoints prepared
  Failure failure_;
};

struct HostCase {
  const char* host;
  std::vector<unsigned> address;
  const char* why;
};

// No row may need a name server: every lookup here is answered from the
// hosts file or from the text itself.
TEST_F(EndpointsTest, TransmitterResolvesItsHost) {
  const HostCase cases[] = {
    { "127.0.0.1", { 127, 0, 0, 1 }, "dotted address" },
    { "127.1", { 127, 0, 0, 1 }, "the whole text goes to the parser" },
    { "localhost", { 127, 0, 0, 1 }, "name looked up" },
    { "0.0.0.0", { 0, 0, 0, 0 }, "a leading 0 is an address too" },
    { "127.0.0.1.", { 127, 0, 0, 1 }, "the root's dot" },
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    set_side(&settings, transmit);
    settings.port = 40000;
    prepare(c.host);

    EXPECT_EQ(net::family_ipv4, remote_endpoint.family);
    EXPECT_EQ(c.address, address_bytes(remote_endpoint));
    EXPECT_EQ(40000, remote_endpoint.port);
    EXPECT_EQ(0u, remote_endpoint.scope_id);
    // The JSON document names both; they are the record's.
    ASSERT_TRUE(record_.address_known && record_.peer_known);
    EXPECT_TRUE(net::same_endpoint(remote_endpoint, record_.address_reached));
    EXPECT_TRUE(net::same_endpoint(remote_endpoint, record_.peer));
  }
}

TEST_F(EndpointsTest, UnresolvableHostIsABadHostname) {
  // Neither text can reach a name server: a name may not begin with "-",
  // and digits and dots are only ever read as an address.
  const char* const hosts[] = { "-1", "0.256.0.1" };
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    set_side(&settings, transmit);
    record_ = TestRecord();
    prepare(host);
    ASSERT_TRUE(failure_.failed());
    EXPECT_STREQ("bad hostname", failure_.label);
    EXPECT_EQ(net::code_host_not_found, failure_.error.code);
    EXPECT_EQ(0, failure_.error.system);
    EXPECT_FALSE(record_.address_known || record_.peer_known);
  }
}

TEST_F(EndpointsTest, ReceiverResolvesNothing) {
  settings.port = 40000;
  prepare("-1");  // never looked up
  EXPECT_FALSE(failure_.failed());
  EXPECT_TRUE(net::same_endpoint(net::Endpoint(), remote_endpoint));
  EXPECT_FALSE(record_.address_known || record_.peer_known);
}

}  // namespace
