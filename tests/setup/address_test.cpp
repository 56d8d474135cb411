// The dotted IPv4 parser, read as the classic parser reads it.
#include "setup/address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Two tables drive two readers of numeric text. parse_dotted_ipv4 can refuse a text, and its
// result is compared in dotted form; decimal_value returns just a number, so its rows pin what bad
// input turns into: 0, the digits read so far, or the nearest limit.
struct ParseCase {
  const char* text;
  const char* address;  // nullptr: refused
};

std::string dotted(const net::Endpoint& e) {
  return std::to_string(e.address[0]) + "." + std::to_string(e.address[1]) +
         "." + std::to_string(e.address[2]) + "." +
         std::to_string(e.address[3]);
}

TEST(ParseDottedIpv4Test, PartsBasesAndLimits) {
  // The last part fills all the bytes the earlier ones leave: in "10.1.258" it covers two, and 258
  // is 1 * 256 + 2, hence 10.1.1.2. Its limit moves with that, so 65536 passes as the second part
  // but not as the third. A leading 0 means octal: 017 is 15, and 08 is refused.
  const ParseCase cases[] = {
    { "1.2.3.4", "1.2.3.4" },
    { "127.1", "127.0.0.1" },
    { "10.1.258", "10.1.1.2" },
    { "1.65536", "1.1.0.0" },
    { "4294967295", "255.255.255.255" },
    { "0x7f.1", "127.0.0.1" },
    { "0X7F.0.0.01", "127.0.0.1" },
    { "017.0.0.1", "15.0.0.1" },
    { "0", "0.0.0.0" },
    { "1.2.3.4.", "1.2.3.4" },
    { "1.2.3.4 trailing", "1.2.3.4" },
    { "1.2.3.4\t", "1.2.3.4" },
    { "", nullptr },
    { ".", nullptr },
    { "1.2.3.4..", nullptr },
    { ".1.2.3", nullptr },
    { "1..2", nullptr },
    { "1.2.3.4.5", nullptr },
    { "256.1.1.1", nullptr },
    { "1.2.3.256", nullptr },
    { "1.2.65536", nullptr },
    { "1.16777216", nullptr },
    { "4294967296", nullptr },
    { "99999999999999999999", nullptr },
    { "08", nullptr },
    { "0x", nullptr },
    { "0xg", nullptr },
    { "1.2.3.4x", nullptr },
    { "-1.2.3.4", nullptr },
    { "+1.2.3.4", nullptr },
    { " 1.2.3.4", nullptr },
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    net::Endpoint e;
    // A marker: success must reset it to 0, and a refusal must leave the 7.
    e.port = 7;
    bool parsed = parse_dotted_ipv4(c.text, &e);
    ASSERT_EQ(c.address != nullptr, parsed);
    if (parsed) {
      EXPECT_EQ(c.address, dotted(e));
      EXPECT_EQ(net::family_ipv4, e.family);
      EXPECT_EQ(0, e.port);
    } else {
      EXPECT_EQ(7, e.port) << "a refused text leaves the address untouched";
    }
  }
}

struct DecimalCase {
  const char* text;
  std::int32_t value;
};

// Digits must follow a single optional sign at once, so "- 5" and "+-5" give 0. Leading zeros do
// not count towards overflow.
const DecimalCase decimal_cases[] = {
  { "0", 0 },
  { "42", 42 },
  { "007", 7 },
  { "  42", 42 },
  { "\t\n\v\f\r 7", 7 },
  { "+5", 5 },
  { "-5", -5 },
  { "- 5", 0 },
  { "+-5", 0 },
  { "--5", 0 },
  { "12abc", 12 },
  { "1 2", 1 },
  { "abc", 0 },
  { "", 0 },
  { "0x10", 0 },
  { "2147483647", INT32_MAX },
  { "2147483648", INT32_MAX },
  { "4294967297", INT32_MAX },  // not wrapped to 1
  { "99999999999999999999999999", INT32_MAX },
  { "-2147483648", INT32_MIN },
  { "-2147483649", INT32_MIN },
  { "-99999999999999999999999999", INT32_MIN },
  { "00000000000000000000000000012", 12 },
};

TEST(DecimalValueTest, DefinedForAnyText) {
  for (const DecimalCase& c : decimal_cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    EXPECT_EQ(c.value, decimal_value(c.text));
  }
}

}  // namespace
