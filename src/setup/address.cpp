#include "setup/address.h"

#include <cstdint>
#include <cstring>


static bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

static bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

static int digit_value(char c, unsigned base) {
  int value = -1;
  if (is_digit(c)) {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// One part from its first digit, in the base its prefix gives; null past
// 32 bits. Reading stops at the first character that is no digit of the
// base ("09" is 0 followed by a stray 9).
static const char* read_part(const char* p, std::uint64_t* value) {
  unsigned base = 10;
  if (*p == '0') {
    base = 8;
    if ((p[1] == 'x' || p[1] == 'X') && digit_value(p[2], 16) >= 0) {
      base = 16;
      p += 2;
    }
  }
  std::uint64_t v = 0;
  for (int d; (d = digit_value(*p, base)) >= 0; ++p) {
    v = v * base + static_cast<unsigned>(d);
    if (v > 0xffffffffu) {
      return nullptr;
    }
  }
  *value = v;
  return p;
}

// Past leading white space and one sign, as the C library's conversion
// reads them: where the digits begin.
static const char* digits_start(const char* text, bool* negative) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
    ++p;
  }
  *negative = false;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  return p;
}

std::int32_t decimal_value(const char* text) {
  bool negative;
  const char* p = digits_start(text, &negative);
  std::int64_t value = 0;
  constexpr std::int64_t limit = std::int64_t{ INT32_MAX } + 1;
  while (*p >= '0' && *p <= '9') {
    if (value < limit) {
      value = value * 10 + (*p - '0');
    }
    ++p;
  }
  if (negative) {
    value = -value;
  }
  if (value > INT32_MAX) {
    return INT32_MAX;
  }
  if (value < INT32_MIN) {
    return INT32_MIN;
  }
  return static_cast<std::int32_t>(value);
}

bool parse_dotted_ipv4(const char* text, net::Endpoint* address) {
  std::uint32_t leading = 0;  // the parts before the last, one byte each
  int parts = 0;
  std::uint64_t last = 0;
  const char* p = text;
  for (;;) {
    if (!is_digit(*p)) {
      return false;
    }
    p = read_part(p, &last);
    if (p == nullptr) {
      return false;
    }
    if (*p != '.') {
      break;
    }
    if (p[1] == '\0') {  // the root's dot, as a name may end with it
      ++p;
      break;
    }
    if (parts == 3 || last > 0xff) {
      return false;
    }
    leading |= static_cast<std::uint32_t>(last) << (24 - 8 * parts);
    ++parts;
    ++p;
  }
  if (*p != '\0' && !is_space(*p)) {
    return false;
  }
  static const std::uint32_t last_part_max[4] = { 0xffffffffu, 0xffffffu,
                                                  0xffffu, 0xffu };
  if (last > last_part_max[parts]) {
    return false;
  }
  const std::uint32_t word = leading | static_cast<std::uint32_t>(last);
  *address = net::Endpoint();
  address->family = net::family_ipv4;
  for (int i = 0; i < 4; ++i) {
    address->address[i] = static_cast<unsigned char>(word >> (24 - 8 * i));
  }
  return true;
}

static bool is_dotted_form(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (!is_digit(*p) && *p != '.') {
      return false;
    }
  }
  return true;
}

// ::ffff:a.b.c.d is the IPv4 host a.b.c.d; an IPv6 socket of ours would
// never reach it, being IPv6 only.
static void unmap_ipv4(net::Endpoint* found) {
  static const unsigned char prefix[12] = { 0, 0, 0, 0, 0,    0,
                                            0, 0, 0, 0, 0xff, 0xff };
  if (found->family != net::family_ipv6 ||
      std::memcmp(found->address, prefix, sizeof prefix) != 0) {
    return;
  }
  net::Endpoint ipv4;
  ipv4.family = net::family_ipv4;
  std::memcpy(ipv4.address, found->address + 12, 4);
  *found = ipv4;
}

// "[...]" holding what an IPv6 literal may hold (hex digits, colons, dots
// for an IPv4 tail, and a scope after "%"), into out without brackets;
// false for anything else.
static bool bracketed_literal(const char* host, char* out, std::size_t size) {
  const std::size_t length = std::strlen(host);
  if (length < 3 || host[0] != '[' || host[length - 1] != ']' ||
      length - 2 >= size) {
    return false;
  }
  bool scope = false;
  for (std::size_t i = 1; i < length - 1; ++i) {
    const char c = host[i];
    if (c == '%') {
      scope = true;
    } else if (!scope && c != ':' && c != '.' && digit_value(c, 16) < 0) {
      return false;
    }
  }
  std::memcpy(out, host + 1, length - 2);
  out[length - 2] = '\0';
  return true;
}

static bool no_address(net::NetError* error) {
  *error = net::NetError();
  error->code = net::code_no_data;
  return false;
}

// The look-ups of the default rule, or of the one family asked for.
static bool look_up_name(const char* host, int family, net::Endpoint* found,
                         net::NetError* error) {
  if (family != net::family_ipv6 &&
      net::look_up_host(host, net::family_ipv4, found, error)) {
    return true;
  }
  if (family == net::family_ipv4) {
    return false;
  }
  // Only what IPv4 cannot reach goes over IPv6: its literals and names
  // that have IPv6 addresses alone. The IPv4 look-up's reason is kept.
  net::NetError ipv6_error;
  if (!net::look_up_host(host, net::family_ipv6, found, &ipv6_error)) {
    if (family == net::family_ipv6) {
      *error = ipv6_error;
    }
    return false;
  }
  unmap_ipv4(found);
  return true;
}

bool resolve_host(const char* host, int family, net::Endpoint* found,
                  net::NetError* error) {
  char literal[256];
  if (host[0] == '[') {
    // Brackets mark a literal: what is none is never asked of a resolver.
    net::NetError ignored;
    if (!bracketed_literal(host, literal, sizeof literal) ||
        !net::look_up_host(literal, net::family_ipv6, found, &ignored)) {
      *error = net::NetError();
      error->code = net::code_host_not_found;
      return false;
    }
    unmap_ipv4(found);
  } else if (is_dotted_form(host)) {
    if (!parse_dotted_ipv4(host, found)) {
      *error = net::NetError();
      error->code = net::code_host_not_found;
      return false;
    }
  } else if (decimal_value(host) > 0 && parse_dotted_ipv4(host, found)) {
    // an address
  } else if (!look_up_name(host, family, found, error)) {
    return false;
  }
  if (family != 0 && found->family != family) {
    return no_address(error);
  }
  return true;
}
