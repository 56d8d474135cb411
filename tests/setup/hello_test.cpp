// The UDP --reverse handshake against the scripted platform: what the
// listener sends, and to whom, whatever comes; and how the connector tells
// the cookie from the first data, which it leaves unread.
#include "setup/hello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/platform_fake.h"

namespace {

using fake::Call;

const std::string hello("wrx2\0\0\0\0\0\0\0\0", 12);
// The double's randomness gives bytes 1 to 8.
const std::string cookie("\1\2\3\4\5\6\7\10", 8);

class HelloTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
  }
};

// The amplifier case: a hello that claims A, an echo of A's cookie from
// another port, a wrong cookie from A and strays get nothing but the one
// reply to A's hello, as long as that hello; only A's true echo starts it.
TEST_F(HelloTest, ListenerAnswersOnlyHellosAndStartsOnlyOnTheirEcho) {
  const net::Endpoint a = fake::ipv4("10.0.0.1", 4000);
  const net::Endpoint a_other_port = fake::ipv4("10.0.0.1", 4001);
  const net::Endpoint c = fake::ipv4("10.0.0.3", 4000);
  for (const fake::Result& r : {
           fake::delivers(hello, a),
           fake::delivers("wrxe" + cookie, a_other_port),
           fake::delivers("wrxe" + std::string(8, '\1'), a),
           fake::delivers("wrxc" + cookie, c),
           fake::delivers(hello + "x", c),
           fake::delivers(" !\"#", c),
           fake::delivers("wrxe" + cookie, a),
       }) {
    fake::queue(Call::receive_datagram, r);
  }
  RunSockets sockets;
  sockets.data = 3;
  TestRecord record;
  ASSERT_FALSE(await_datagram_hello(&sockets, &record, -1, nullptr).failed());
  EXPECT_TRUE(net::same_endpoint(a, sockets.receiver));
  EXPECT_TRUE(net::same_endpoint(a, record.peer));
  const std::vector<fake::CallRecord> sent = fake::calls_of(Call::send_datagram);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("wrxc" + cookie, sent[0].bytes);
  EXPECT_LE(sent[0].bytes.size(), hello.size());
  EXPECT_TRUE(net::same_endpoint(a, sent[0].endpoint));
}

TEST_F(HelloTest, ListenerWithoutRandomnessFailsAndSendsNothing) {
  fake::queue(Call::receive_datagram, fake::delivers(hello));
  fake::queue(Call::random_bytes, fake::fails(net::code_system_failure, 5));
  RunSockets sockets;
  sockets.data = 3;
  TestRecord record;
  const Failure failure = await_datagram_hello(&sockets, &record, -1, nullptr);
  EXPECT_STREQ("random", failure.label);
  EXPECT_TRUE(fake::calls_of(Call::send_datagram).empty());
}

// The connector: the hello, then the cookie reply read and echoed, then
// the first data peeked at and left for the transfer.
TEST_F(HelloTest, ConnectorEchoesTheCookieAndLeavesTheDataUnread) {
  const net::Endpoint listener = fake::ipv4("10.0.0.9", 5001);
  const std::string data(100, ' ');
  fake::queue(Call::peek_datagram, fake::delivers("wrxc" + cookie, listener));
  fake::queue(Call::receive_datagram, fake::delivers("wrxc" + cookie, listener));
  fake::queue(Call::peek_datagram, fake::delivers(data, listener));
  const net::Socket s = 3;
  int failed = -1;
  ASSERT_FALSE(greet_datagram_senders(&s, &listener, 1, &failed).failed());
  const std::vector<fake::CallRecord> sent = fake::calls_of(Call::send_datagram);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(hello, sent[0].bytes);
  EXPECT_EQ("wrxe" + cookie, sent[1].bytes);
  EXPECT_EQ(1u, fake::calls_of(Call::receive_datagram).size());
}

}  // namespace
