// Which host arguments are looked up by name and which go to the address
// parser, seen in the scripted platform's log; no name server is ever asked.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fakes/platform_fake.h"
#include "run/options.h"
#include "run/settings.h"
#include "setup/endpoints.h"

namespace {

using fake::Call;

class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    settings = RunSettings();
    settings.role = transmit;
    remote_endpoint = net::Endpoint();
  }
  void prepare(CommandLine& line) {
    options::optind = 2;
    prepare_endpoints(line.argc(), line.argv());
  }
};

struct LookupCase {
  const char* host;
  bool looked_up;
  const char* address;  // the receiver's address that results
};

TEST_F(LookupTest, OnlyALeadingNumberAboveZeroThatParsesSkipsTheLookup) {
  // What the name look-up answers, so its result is told from the parser's.
  const char looked_up_address[] = "192.0.2.7";
  const LookupCase cases[] = {
    { "127.0.0.1", false, "127.0.0.1" },
    { "127.1", false, "127.0.0.1" },
    { "1localhost", true, looked_up_address },
    { "999.1.1.1", true, looked_up_address },
    { "1.2.3.4.5", true, looked_up_address },
    { "0x7f000001", true, looked_up_address },
    { "0.0.0.1", true, looked_up_address },
    { "0", true, looked_up_address },
    { "-1", true, looked_up_address },
    { "-127.0.0.1", true, looked_up_address },
    { "localhost", true, looked_up_address },
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.host);
    SetUp();
    fake::queue(Call::look_up_host,
                fake::finds(0, fake::ipv4(looked_up_address, 0)));
    CommandLine line({ "-t", c.host });
    prepare(line);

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

// IPv6 is asked only after IPv4 found nothing, and never for digits and
// dots; the reason given is the IPv4 look-up's.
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
  } cases[] = { { "-1", true },
                { "0.256.0.1", false },
                { "999.1.1.1", false } };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    SetUp();
    script_failures();
    net::Endpoint found;
    net::NetError error;
    EXPECT_FALSE(resolve_host(c.host, &found, &error));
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
  CommandLine line({ "-t", "-1" });
  EXPECT_EXIT(prepare(line), testing::ExitedWithCode(1),
              testing::Eq(std::string("wrex-t: bad hostname: Invalid argument\n"
                                      "errno=22\n")));
}

}  // namespace
