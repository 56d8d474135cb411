#include "setup/endpoints.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "run/options.h"
#include "run/settings.h"

namespace {

// The address's four bytes as they lie in memory: network order.
std::vector<unsigned> address_bytes(const net::sockaddr_in& endpoint) {
  unsigned char bytes[4];
  std::memcpy(bytes, &endpoint.sin_addr, 4);
  return { bytes[0], bytes[1], bytes[2], bytes[3] };
}

std::vector<unsigned> port_bytes(const net::sockaddr_in& endpoint) {
  unsigned char bytes[2];
  std::memcpy(bytes, &endpoint.sin_port, 2);
  return { bytes[0], bytes[1] };
}

bool all_zero(const net::sockaddr_in& endpoint) {
  const net::sockaddr_in zero = {};
  return std::memcmp(&endpoint, &zero, sizeof zero) == 0;
}

class EndpointsTest : public testing::Test {
 protected:
  void SetUp() override {
    settings = RunSettings();
    std::memset(&local_endpoint, 0, sizeof local_endpoint);
    std::memset(&remote_endpoint, 0, sizeof remote_endpoint);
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
    { "127.1", { 127, 0, 0, 1 }, "the whole text goes to inet_addr" },
    { "localhost", { 127, 0, 0, 1 }, "name looked up" },
    { "0.0.0.0", { 0, 0, 0, 0 }, "a leading 0 is looked up" },
    { "1localhost",
      { 255, 255, 255, 255 },
      "a leading number above 0 is never looked up: inet_addr's failure "
      "value becomes the address" },
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    settings.role = transmit;
    settings.port = 40000;
    std::memset(&remote_endpoint, 0xab, sizeof remote_endpoint);
    CommandLine line({ "-t", c.host, "ignored" });
    prepare(line);

    EXPECT_EQ(line.at(2), host_argument);
    EXPECT_EQ(AF_INET, remote_endpoint.sin_family);
    EXPECT_EQ(c.address, address_bytes(remote_endpoint));
    EXPECT_EQ((std::vector<unsigned>{ 0x9c, 0x40 }),
              port_bytes(remote_endpoint));
    EXPECT_EQ(std::string(8, '\0'), std::string(remote_endpoint.sin_zero, 8));

    EXPECT_EQ(AF_INET, local_endpoint.sin_family);
    EXPECT_EQ(0, local_endpoint.sin_port);
    EXPECT_EQ(0u, local_endpoint.sin_addr.s_addr);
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
                    "^wrex-t: bad hostname: [^\n]+\nerrno=[1-9][0-9]*\n$"));
  }
}

TEST_F(EndpointsTest, TransmitterWithoutHostTakesTheUsageExit) {
  CommandLine line({ "-t" });
  settings.role = transmit;
  EXPECT_EXIT(prepare(line), testing::ExitedWithCode(1),
              testing::Eq(std::string(usage_message)));
}

TEST_F(EndpointsTest, ReceiverListensAtItsPortAndIgnoresArguments) {
  const std::uint16_t ports[] = { 5001, 40000, 0 };
  for (std::uint16_t port : ports) {
    SCOPED_TRACE(port);
    SetUp();
    settings.port = port;
    CommandLine line({ "-r", "-1" });  // never looked up
    prepare(line);
    EXPECT_EQ(AF_INET, local_endpoint.sin_family);
    unsigned value = port;
    EXPECT_EQ((std::vector<unsigned>{ value >> 8, value & 0xff }),
              port_bytes(local_endpoint));
    EXPECT_EQ(0u, local_endpoint.sin_addr.s_addr);
    EXPECT_TRUE(all_zero(remote_endpoint));
    EXPECT_EQ(nullptr, host_argument);
  }
}

}  // namespace
