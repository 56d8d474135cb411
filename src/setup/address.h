// The transmitter's host text to an address: the one rule for what is an
// address and what is a name to look up.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Decimal conversion as the C library's, but defined for any input: values
// past the 32-bit range saturate. A host text that starts with a number
// above zero is taken for an address.
std::int32_t decimal_value(const char* text);

// Dotted IPv4 text as the classic parser reads it: one to four parts, each
// decimal, octal (a leading 0) or hex (0x), the last filling the bytes left
// ("1.2.3.4", "127.1", "0x7f.1"); white space may end it, and so may one
// dot. False, with address untouched, when the text is none.
bool parse_dotted_ipv4(const char* text, net::Endpoint* address);

// Digits and dots alone are an address or nothing, and are never asked of
// a resolver; so is an empty text. A text that starts with a number above
// zero and parses is an address; an IPv6 literal in brackets ("[::1]",
// "[fe80::1%eth0]") is that literal, and brackets around anything else are
// no address, never looked up; anything else is a name, looked up
// for IPv4 and, where that finds nothing, for IPv6: a name with both goes
// IPv4. An IPv4 address mapped into IPv6 is reached over IPv4. family
// (net::family_ipv4 or family_ipv6; 0 for either) keeps to one: any other
// finding is the name's "no address" failure. Fills found (port 0) or
// error.
bool resolve_host(const char* host, int family, net::Endpoint* found,
                  net::NetError* error);
