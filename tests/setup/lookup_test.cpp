// Which host arguments are looked up by name and which go to the address
// parser, seen in the scripted platform's log; no name server is ever asked.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/platform_fake.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/address.h"
#include "setup/endpoints.h"

namespace {

using fake::Call;

class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    record_ = TestRecord();
    fake::reset();
    settings = RunSettings();
    set_side(&settings, transmit);
    remote_endpoint = net::Endpoint();
  }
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

struct LookupCase {
  const char* host;
  bool looked_up;
  const char* address;  // the receiver's address that results
};

TEST_F(LookupTest, DigitsAndDotsOrALeadingNumberThatParsesSkipTheLookup) {
  // What the name look-up answers, so its result is told from the parser's.
  const char looked_up_address[] = "192.0.2.7";
  const LookupCase cases[] = {
    { "127.0.0.1", false, "127.0.0.1" },
    { "127.1", false, "127.0.0.1" },
    { "127.0.0.1.", false, "127.0.0.1" },
    { "0.0.0.1", false, "0.0.0.1" },
    { "0", false, "0.0.0.0" },
    { "127.0x0.1", false, "127.0.0.1" },
    { "1localhost", true, looked_up_address },
    { "0x7f000001", true, looked_up_address },
    { "-1", true, looked_up_address },
    { "-127.0.0.1", true, looked_up_address },
    { "localhost", true, looked_up_address },
    { "localhost.", true, looked_up_address },
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.host);
    SetUp();
    fake::queue(Call::look_up_host,
                fake::finds(0, fake::ipv4(looked_up_address, 0)));
    prepare(c.host);

    std::vector<fake::CallRecord> lookups = fake::calls_of(Call::look_up_host);
    if (c.looked_up) {
      ASSERT_EQ(1u, lookups.size());
      EXPECT_EQ(c.host, lookups[0].name);
      EXPECT_EQ(net::family_ipv4, lookups[0].family);
    } else {
      EXPECT_TRUE(lookups.empty());
    }
    EXPECT_TRUE(
        net::same_endpoint(fake::ipv4(c.address, 5001), remote_endpoint));
  }
}

// Text that is no address and no name is refused without asking anyone.
TEST_F(LookupTest, EmptyOrBadDottedTextIsNeverLookedUp) {
  const char* const hosts[] = { "", ".", "999.1.1.1", "1.2.3.4.5",
                                "127.0.0.1..", "08" };
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    SetUp();
    net::Endpoint found;
    net::NetError error;
    EXPECT_FALSE(resolve_host(host, 0, &found, &error));
    EXPECT_EQ(net::code_host_not_found, error.code);
    EXPECT_EQ(0, error.system) << "no system call failed";
    EXPECT_TRUE(fake::calls_of(Call::look_up_host).empty());
  }
}

// An IPv4 address written in IPv6's mapped form is reached over IPv4.
TEST_F(LookupTest, MappedIpv4AddressIsReachedOverIpv4) {
  fake::queue(Call::look_up_host, fake::fails(net::code_host_not_found, 0));
  fake::queue(Call::look_up_host,
              fake::finds(0, fake::ipv6("::ffff:127.0.0.1", 0)));
  prepare("::ffff:127.0.0.1");
  EXPECT_TRUE(
      net::same_endpoint(fake::ipv4("127.0.0.1", 5001), remote_endpoint));
}

// IPv6 is asked only after IPv4 found nothing; the reason given is the
// IPv4 look-up's.
TEST_F(LookupTest, NameNotFoundIsABadHostname) {
  const auto script_failures = [] {
    fake::queue(Call::look_up_host,
                fake::fails(net::code_host_not_found, EINVAL));
    fake::queue(Call::look_up_host,
                fake::fails(net::code_host_not_found, ENOENT));
  };
  const struct {
    const char* host;
    bool asks_ipv6;
  } cases[] = { { "-1", true }, { "0x100.1.1.1", true } };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    SetUp();
    script_failures();
    net::Endpoint found;
    net::NetError error;
    EXPECT_FALSE(resolve_host(c.host, 0, &found, &error));
    EXPECT_EQ(EINVAL, error.system);
    std::vector<fake::CallRecord> lookups = fake::calls_of(Call::look_up_host);
    ASSERT_EQ(c.asks_ipv6 ? 2u : 1u, lookups.size());
    EXPECT_EQ(net::family_ipv4, lookups[0].family);
    if (c.asks_ipv6) {
      EXPECT_EQ(net::family_ipv6, lookups[1].family);
    }
  }

  SetUp();
  script_failures();
  prepare("-1");
  EXPECT_STREQ("bad hostname", failure_.label);
  EXPECT_EQ(EINVAL, failure_.error.system);  // the IPv4 look-up's reason
}

// Brackets hold an IPv6 literal, asked of IPv6 alone and without them; a
// family asked for keeps the look-ups to it, and an answer of the other
// family is no address.
TEST_F(LookupTest, BracketsAndOneFamilyChooseTheLookups) {
  const struct {
    const char* host;
    int family;
    std::vector<int> asked;  // the families looked up, in order
    const char* name;        // the name the first look-up was given
    const char* address;     // null: no address, the run's bad hostname
  } cases[] = {
    { "[::1]", 0, { net::family_ipv6 }, "::1", "::1" },
    { "[fe80::1%eth0]", 0, { net::family_ipv6 }, "fe80::1%eth0", "::1" },
    { "[::1]", net::family_ipv4, { net::family_ipv6 }, "::1", nullptr },
    { "[localhost]", 0, {}, nullptr, nullptr },
    { "[]", 0, {}, nullptr, nullptr },
    { "[::1", 0, {}, nullptr, nullptr },
    { "both", 0, { net::family_ipv4 }, "both", "127.0.0.1" },
    { "both", net::family_ipv6, { net::family_ipv6 }, "both", "::1" },
    { "both", net::family_ipv4, { net::family_ipv4 }, "both", "127.0.0.1" },
    { "127.0.0.1", net::family_ipv6, {}, nullptr, nullptr },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    SetUp();
    settings.family = c.family;
    prepare(c.host);
    std::vector<fake::CallRecord> lookups = fake::calls_of(Call::look_up_host);
    std::vector<int> asked;
    for (const fake::CallRecord& r : lookups) {
      asked.push_back(r.family);
    }
    EXPECT_EQ(c.asked, asked);
    if (c.name != nullptr && !lookups.empty()) {
      EXPECT_EQ(c.name, lookups[0].name);
    }
    if (c.address == nullptr) {
      EXPECT_STREQ("bad hostname", failure_.label);
      continue;
    }
    ASSERT_FALSE(failure_.failed());
    char text[net::address_text_size];
    net::address_text(remote_endpoint, text);
    EXPECT_STREQ(c.address, text);
  }
}

// With --bind the source is resolved first, and the host in its family.
TEST_F(LookupTest, BindAddressChoosesTheHostsFamily) {
  settings.bind_host = "[::1]";
  settings.host = "both";
  RunEndpoints endpoints;
  failure_ = prepare_endpoints(planned(), &endpoints);
  ASSERT_FALSE(failure_.failed());
  EXPECT_TRUE(endpoints.local_given);
  EXPECT_EQ(net::family_ipv6, endpoints.local.family);
  EXPECT_EQ(net::family_ipv6, endpoints.remote.family);
  std::vector<fake::CallRecord> lookups = fake::calls_of(Call::look_up_host);
  ASSERT_EQ(2u, lookups.size());
  EXPECT_EQ(net::family_ipv6, lookups[1].family);

  SetUp();
  settings.bind_host = "999.1.1.1";
  prepare("127.0.0.1");
  EXPECT_STREQ("bad --bind address", failure_.label);
}

}  // namespace
