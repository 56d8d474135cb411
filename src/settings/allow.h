// --allow: the IPv4 and IPv6 prefixes a listening side takes connections
// and datagrams from. The list is read once with the options, into a value
// of fixed size that the settings hold; a peer is judged by its address
// alone, before anything of it is read.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// The most prefixes one --allow takes: a list is a few networks, never a
// table to search.
constexpr int allow_prefixes_most = 64;

// One prefix: the first length bits of address, of family.
struct AllowPrefix {
  int family = net::family_ipv4;
  unsigned char address[16] = {};  // network byte order, as net::Endpoint's
  int length = 0;                  // 0 to 32 for IPv4, 0 to 128 for IPv6
};

struct AllowList {
  int count = 0;  // 0: no --allow, every peer is taken
  AllowPrefix prefixes[allow_prefixes_most];
};

// Why a list was refused, naming the item at fault, for the option's line.
struct AllowRefusal {
  char text[160];
};

// Reads text, prefixes parted by commas ("10.0.0.0/8,fe80::/10,192.0.2.7"):
// each an address in the standard numeric form (never a name, never
// looked up) with an optional "/" and a decimal length; a bare address is
// the one host (/32, /128). Refused, with *why filled: an empty list or
// item, a text that is no address, a length past the family's bits, one
// with bits set past the length ("10.0.0.1/8": a typing slip, not a
// network), more than allow_prefixes_most prefixes. list is left as it was
// on a refusal.
bool parse_allow_list(const char* text, AllowList* list, AllowRefusal* why);

// Whether peer's address falls within one of list's prefixes; every peer
// when the list is empty. An IPv4 address mapped into IPv6
// (::ffff:a.b.c.d) is also judged as the IPv4 address it carries; an IPv6
// prefix never takes a plain IPv4 peer, nor an IPv4 prefix an IPv6 one.
// The port and the scope play no part.
bool allowed(const AllowList& list, const net::Endpoint& peer);
