/*
 * Turns the text of --allow into a fixed array of prefixes and judges peers against it.
 * parse_allow_list cuts the text at commas, has parse_prefix check each item, and hands the list
 * to the caller only once the last item has passed. allowed then compares a peer's leading bits
 * with the prefixes in order and stops at the first match. Nothing is kept between calls.
 */
#include "settings/allow.h"

#include <cstdio>
#include <cstring>

// Room for the longest IPv6 text with an IPv4 tail and "/128"; a longer
// item is no prefix.
constexpr std::size_t item_size = 64;

// The decimal length after "/": one to three digits, at most bits.
static bool read_length(const char* text, int bits, int* length) {
  const std::size_t digits = std::strspn(text, "0123456789");
  // Refuses "/" with nothing after it and trailing text such as "8x"; three digits keep value at
  // 999 or less, so the sum below cannot overflow.
  if (digits == 0 || digits > 3 || text[digits] != '\0') {
    return false;
  }
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  if (value > bits) {
    return false;
  }
  *length = value;
  return true;
}

// Whether the first length bits of a and b agree.
static bool same_leading_bits(const unsigned char* a, const unsigned char* b,
                              int length) {
  const int whole = length / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  const int rest = length % 8;
  // Besides ending a whole-byte comparison, this keeps a /128 from reading byte 16, one past the
  // address.
  if (rest == 0) {
    return true;
  }
  // For a length of 12, whole is 1 and rest is 4, so the mask is 0xf0 and only the upper half of
  // the second byte counts.
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

// Whether any bit of address past length is set.
static bool bits_past(const unsigned char* address, int bytes, int length) {
  for (int bit = length; bit < bytes * 8; ++bit) {
    if ((address[bit / 8] >> (7 - bit % 8)) & 1) {
      return true;
    }
  }
  return false;
}

// One item, NUL-ended, into *prefix; false with *why filled.
static bool parse_prefix(char* item, AllowPrefix* prefix, AllowRefusal* why) {
  // The item is cut in place, so the address parser sees the address alone while slash + 1 still
  // reaches the length.
  char* slash = std::strchr(item, '/');
  if (slash != nullptr) {
    *slash = '\0';
  }
  net::Endpoint address;
  int family = net::family_ipv4;
  if (!net::parse_numeric_address(item, family, &address)) {
    family = net::family_ipv6;
    if (!net::parse_numeric_address(item, family, &address)) {
      std::snprintf(why->text, sizeof why->text, "%s: no numeric address",
                    item);
      return false;
    }
  }
  const int bits = family == net::family_ipv6 ? 128 : 32;
  int length = bits;
  if (slash != nullptr && !read_length(slash + 1, bits, &length)) {
    std::snprintf(why->text, sizeof why->text, "%s/%s: the length is 0 to %d",
                  item, slash + 1, bits);
    return false;
  }
  if (bits_past(address.address, bits / 8, length)) {
    std::snprintf(why->text, sizeof why->text,
                  "%s/%d: bits set past the length", item, length);
    return false;
  }
  prefix->family = family;
  std::memcpy(prefix->address, address.address, sizeof prefix->address);
  prefix->length = length;
  return true;
}

bool parse_allow_list(const char* text, AllowList* list, AllowRefusal* why) {
  AllowList read;
  const char* at = text;
  for (;;) {
    const std::size_t length = std::strcspn(at, ",");
    // Catches an empty text, a leading or doubled comma, and a trailing one, after which at stands
    // on the final NUL.
    if (length == 0) {
      std::snprintf(why->text, sizeof why->text, "an empty prefix");
      return false;
    }
    if (read.count == allow_prefixes_most) {
      std::snprintf(why->text, sizeof why->text, "more than %d prefixes",
                    allow_prefixes_most);
      return false;
    }
    // At most 63 characters pass, which leaves room for the NUL.
    if (length >= item_size) {
      std::snprintf(why->text, sizeof why->text, "%.40s...: no prefix", at);
      return false;
    }
    char item[item_size];
    std::memcpy(item, at, length);
    item[length] = '\0';
    if (!parse_prefix(item, &read.prefixes[read.count], why)) {
      return false;
    }
    ++read.count;
    if (at[length] == '\0') {
      break;
    }
    at += length + 1;
  }
  *list = read;
  return true;
}

// ::ffff:0:0/96, the IPv6 form of an IPv4 address.
static bool mapped_ipv4(const net::Endpoint& peer) {
  static const unsigned char mapped_prefix[12] = { 0, 0, 0, 0, 0,    0,
                                                   0, 0, 0, 0, 0xff, 0xff };
  return peer.family == net::family_ipv6 &&
         std::memcmp(peer.address, mapped_prefix, sizeof mapped_prefix) == 0;
}

bool allowed(const AllowList& list, const net::Endpoint& peer) {
  if (list.count == 0) {
    return true;
  }
  const bool mapped = mapped_ipv4(peer);
  for (int i = 0; i < list.count; ++i) {
    const AllowPrefix& p = list.prefixes[i];
    if (p.family == peer.family &&
        same_leading_bits(p.address, peer.address, p.length)) {
      return true;
    }
    if (mapped && p.family == net::family_ipv4 &&
        same_leading_bits(p.address, peer.address + 12, p.length)) {
      return true;
    }
  }
  return false;
}
