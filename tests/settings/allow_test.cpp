// --allow: which lists are read, which are refused and why, and which
// peers each list takes.
#include "settings/allow.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Most checks here are table rows. One table feeds texts to parse_allow_list and looks for a
// fragment of the refusal; the other parses a list and asks allowed() about one peer. The tests
// between them pin the limit on prefixes and the stored fields. Each row starts with its own
// AllowList, so no row depends on the one before it, and SCOPED_TRACE names the row that failed.
struct ParseCase {
  const char* text;
  const char* refusal;  // nullptr: read; else a part of the refusal's text
};

TEST(ParseAllowListTest, ReadsPrefixesAndRefusesWhatIsNone) {
  const ParseCase cases[] = {
    { "127.0.0.1", nullptr },
    { "10.0.0.0/8", nullptr },
    { "0.0.0.0/0", nullptr },
    { "::/0", nullptr },
    { "::1", nullptr },
    { "2001:db8::/32", nullptr },
    { "fe80::/10", nullptr },
    { "::ffff:10.0.0.0/104", nullptr },
    { "10.0.0.0/8,192.168.1.7,::1,fd00::/8", nullptr },
    { "1.2.3.4/32", nullptr },
    { "1.2.3.4/032", nullptr },
    { "2001:db8::1/128", nullptr },
    { "", "an empty prefix" },
    { ",", "an empty prefix" },
    { "10.0.0.0/8,", "an empty prefix" },
    { ",10.0.0.0/8", "an empty prefix" },
    { "10.0.0.0/8,,::1", "an empty prefix" },
    { "localhost", "localhost: no numeric address" },
    { "10.0.0.0/8,example", "example: no numeric address" },
    { "127.1", "127.1: no numeric address" },
    { "1.2.3.4 ", "no numeric address" },
    { " 1.2.3.4", "no numeric address" },
    { "[::1]", "[::1]: no numeric address" },
    { "fe80::1%lo", "no numeric address" },
    { "256.0.0.0/8", "no numeric address" },
    { "/8", "no numeric address" },
    { "1.2.3.4/33", "1.2.3.4/33: the length is 0 to 32" },
    { "::/129", "::/129: the length is 0 to 128" },
    { "1.2.3.4/", "the length is 0 to 32" },
    { "1.2.3.4/-1", "the length is 0 to 32" },
    { "1.2.3.4/+8", "the length is 0 to 32" },
    { "1.2.3.4/8x", "the length is 0 to 32" },
    { "0.0.0.0/0032", "the length is 0 to 32" },
    { "1.2.3.4/8/8", "the length is 0 to 32" },
    { "10.0.0.1/8", "10.0.0.1/8: bits set past the length" },
    { "10.128.0.0/9", nullptr },
    { "10.192.0.0/9", "bits set past the length" },
    { "::1/127", "::1/127: bits set past the length" },
    { "2001:db8::/31", nullptr },
    { "2001:db9::/31", "bits set past the length" },
    { "1.2.3.4/0", "bits set past the length" },
    { "10.0.0.0/8;::1", "the length is 0 to 32" },
    { "10.0.0.0;::1", "no numeric address" },
    { "1234567890123456789012345678901234567890123456789012345678901234",
      "no prefix" },
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    AllowList list;
    AllowRefusal why;
    // Emptied first, because both branches below print or search this text even when the parser
    // wrote nothing into it.
    why.text[0] = '\0';
    const bool read = parse_allow_list(c.text, &list, &why);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(read) << why.text;
      EXPECT_GT(list.count, 0);
    } else {
      EXPECT_FALSE(read);
      EXPECT_NE(std::string(why.text).find(c.refusal), std::string::npos)
          << why.text;
      EXPECT_EQ(list.count, 0);  // untouched
    }
  }
}

std::string list_of(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (i == 0 ? "" : ",") + std::string("10.0.0.") + std::to_string(i);
  }
  return text;
}

TEST(ParseAllowListTest, TakesAtMostSixtyFourPrefixes) {
  AllowList list;
  AllowRefusal why;
  ASSERT_TRUE(
      parse_allow_list(list_of(allow_prefixes_most).c_str(), &list, &why));
  EXPECT_EQ(list.count, allow_prefixes_most);
  AllowList before = list;
  EXPECT_FALSE(
      parse_allow_list(list_of(allow_prefixes_most + 1).c_str(), &list, &why));
  EXPECT_STREQ(why.text, "more than 64 prefixes");
  EXPECT_EQ(list.count, before.count);
}

TEST(ParseAllowListTest, KeepsEachPrefixAsWritten) {
  AllowList list;
  AllowRefusal why;
  // Address bytes are kept in network order: 2001:db8:: starts 20 01 0d b8, so its byte 1 is 0x01.
  // The last prefix has no length and gets the full 128 bits.
  ASSERT_TRUE(parse_allow_list("192.0.2.0/24,2001:db8::/48,::1", &list, &why));
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.prefixes[0].family, net::family_ipv4);
  EXPECT_EQ(list.prefixes[0].length, 24);
  EXPECT_EQ(list.prefixes[0].address[0], 192);
  EXPECT_EQ(list.prefixes[0].address[2], 2);
  EXPECT_EQ(list.prefixes[1].family, net::family_ipv6);
  EXPECT_EQ(list.prefixes[1].length, 48);
  EXPECT_EQ(list.prefixes[1].address[1], 0x01);
  EXPECT_EQ(list.prefixes[2].length, 128);
  EXPECT_EQ(list.prefixes[2].address[15], 1);
}

struct MatchCase {
  const char* list;  // nullptr: no --allow
  const char* peer;
  bool taken;
};

// Tries IPv4 first and IPv6 only if that fails, so a row can name either family. A fatal assertion
// cannot be used in a function that returns a value, so a bad text is recorded as a failure and
// the row still runs on.
net::Endpoint peer_at(const char* text) {
  net::Endpoint peer;
  if (!net::parse_numeric_address(text, net::family_ipv4, &peer)) {
    EXPECT_TRUE(net::parse_numeric_address(text, net::family_ipv6, &peer))
        << text;
  }
  peer.port = 40000;  // no part of the judgement
  return peer;
}

TEST(AllowedTest, JudgesPeersByPrefix) {
  const MatchCase cases[] = {
    { nullptr, "192.0.2.1", true },
    { nullptr, "2001:db8::1", true },
    { "127.0.0.1", "127.0.0.1", true },
    { "127.0.0.1", "127.0.0.2", false },
    { "127.0.0.1/32", "127.0.0.1", true },
    { "10.0.0.0/8", "10.0.0.0", true },
    { "10.0.0.0/8", "10.255.255.255", true },
    { "10.0.0.0/8", "9.255.255.255", false },
    { "10.0.0.0/8", "11.0.0.0", false },
    { "192.168.1.128/25", "192.168.1.128", true },
    { "192.168.1.128/25", "192.168.1.255", true },
    { "192.168.1.128/25", "192.168.1.127", false },
    { "192.168.0.0/23", "192.168.1.9", true },
    { "192.168.0.0/23", "192.168.2.0", false },
    { "0.0.0.0/0", "255.255.255.255", true },
    { "0.0.0.0/0", "::1", false },
    { "::/0", "2001:db8::1", true },
    { "::/0", "10.0.0.1", false },
    { "::1", "::1", true },
    { "::1", "::2", false },
    { "::1/128", "::", false },
    { "2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true },
    { "2001:db8::/32", "2001:db9::", false },
    { "2001:db8:8000::/33", "2001:db8:7fff::1", false },
    { "2001:db8:8000::/33", "2001:db8:8000::1", true },
    { "fe80::/10", "febf::1", true },
    { "fe80::/10", "fec0::1", false },
    // An IPv4 peer mapped into IPv6 is judged as that IPv4 address too.
    { "10.0.0.0/8", "::ffff:10.1.2.3", true },
    { "10.0.0.0/8", "::ffff:11.1.2.3", false },
    { "127.0.0.1", "::ffff:127.0.0.1", true },
    { "0.0.0.0/0", "::ffff:1.2.3.4", true },
    { "0.0.0.0/0", "::1.2.3.4", false },  // compatible, not mapped
    { "::ffff:0:0/96", "::ffff:1.2.3.4", true },
    { "::ffff:0:0/96", "1.2.3.4", false },
    { "10.0.0.0/8", "a00::", false },  // the same bytes, not IPv4
    { "10.0.0.0/8,2001:db8::/32,192.0.2.7", "192.0.2.7", true },
    { "10.0.0.0/8,2001:db8::/32,192.0.2.7", "2001:db8::7", true },
    { "10.0.0.0/8,2001:db8::/32,192.0.2.7", "192.0.2.8", false },
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.list ? c.list : "(none)") + " " + c.peer);
    AllowList list;
    AllowRefusal why;
    // Without a text the list stays as constructed, and the first two rows expect it to take peers
    // of both families. A refused text also leaves a new list at count 0, so only the parser's
    // return value tells a refusal from no limit at all.
    if (c.list != nullptr) {
      ASSERT_TRUE(parse_allow_list(c.list, &list, &why)) << why.text;
    }
    EXPECT_EQ(allowed(list, peer_at(c.peer)), c.taken);
  }
}

}  // namespace
