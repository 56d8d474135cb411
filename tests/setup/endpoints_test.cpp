#include "setup/endpoints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "run/options.h"
#include "run/settings.h"

namespace {

std::vector<unsigned> address_bytes(const net::Endpoint& endpoint) {
  const unsigned char* bytes = endpoint.address;
  return { bytes[0], bytes[1], bytes[2], bytes[3] };
}

class EndpointsTest : public testing::Test {
 protected:
  void SetUp() override {
    settings = RunSettings();
    remote_endpoint = net::Endpoint();
    host_argument = nullptr;
  }
  // Options already scanned: the host argument, if any, is at index 2.
  void prepare(CommandLine& line) {
    options::optind = 2;
    prepare_endpoints(line.argc(), line.argv());
  }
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
    { "0.0.0.0", { 0, 0, 0, 0 }, "a leading 0 is looked up" },
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.role = transmit;
    settings.port = 40000;
    std::memset(remote_endpoint.address, 0xab, sizeof remote_endpoint.address);
    remote_endpoint.scope_id = 9;
    CommandLine line({ "-t", c.host, "ignored" });
    prepare(line);

    EXPECT_EQ(line.at(2), host_argument);
    EXPECT_EQ(net::family_ipv4, remote_endpoint.family);
    EXPECT_EQ(c.address, address_bytes(remote_endpoint));
    EXPECT_EQ(40000, remote_endpoint.port);
    EXPECT_EQ(0u, remote_endpoint.scope_id);
  }
}

TEST_F(EndpointsTest, UnresolvableHostIsABadHostname) {
  // Neither text can reach a name server: a name may not begin with "-",
  // and digits and dots are only ever read as an address.
  const char* const hosts[] = { "-1", "0.256.0.1" };
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    CommandLine line({ "-t", host });
    settings.role = transmit;
    EXPECT_EXIT(prepare(line), testing::ExitedWithCode(1),
                testing::ContainsRegex(
                    "^wrex-t: bad hostname: Unknown host\nerrno=[0-9]+\n$"));
  }
}

TEST_F(EndpointsTest, TransmitterWithoutHostTakesTheUsageExit) {
  CommandLine line({ "-t" });
  settings.role = transmit;
  EXPECT_EXIT(prepare(line), testing::ExitedWithCode(1),
              testing::Eq(std::string(usage_message)));
}

TEST_F(EndpointsTest, ReceiverIgnoresItsArguments) {
  settings.port = 40000;
  CommandLine line({ "-r", "-1" });  // never looked up
  prepare(line);
  EXPECT_TRUE(net::same_endpoint(net::Endpoint(), remote_endpoint));
  EXPECT_EQ(nullptr, host_argument);
}

}  // namespace
