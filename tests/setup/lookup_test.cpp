// Which host arguments are looked up by name and which go to inet_addr,
// seen in the scripted platform's log; no name server is ever asked.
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
    std::memset(&remote_endpoint, 0, sizeof remote_endpoint);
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

TEST_F(LookupTest, OnlyALeadingNumberAboveZeroSkipsTheLookup) {
  // What the name look-up answers, so its result is told from inet_addr's.
  const char looked_up_address[] = "192.0.2.7";
  const LookupCase cases[] = {
    { "127.0.0.1", false, "127.0.0.1" },
    { "1localhost", false, "255.255.255.255" },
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
    fake::script_host(true, fake::address(looked_up_address, 0).sin_addr.s_addr,
                      0);
    CommandLine line({ "-t", c.host });
    prepare(line);

    std::vector<fake::CallRecord> lookups = fake::calls_of(Call::gethostbyname);
    if (c.looked_up) {
      ASSERT_EQ(1u, lookups.size());
      EXPECT_EQ(c.host, lookups[0].name);
    } else {
      EXPECT_TRUE(lookups.empty());
    }
    EXPECT_EQ(fake::address(c.address, 0).sin_addr.s_addr,
              remote_endpoint.sin_addr.s_addr);
    EXPECT_EQ(AF_INET, remote_endpoint.sin_family);
  }
}

TEST_F(LookupTest, NameNotFoundIsABadHostname) {
  fake::script_host(false, 0, EINVAL);
  CommandLine line({ "-t", "-1" });
  EXPECT_EXIT(prepare(line), testing::ExitedWithCode(1),
              testing::Eq(std::string("wrex-t: bad hostname: Invalid argument\n"
                                      "errno=22\n")));
}

}  // namespace
