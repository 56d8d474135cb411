// The command line: our own single-letter option scanner, the dispatch that
// applies each letter to the settings, and the usage exit.
#pragma once

#include <cstdint>

namespace options {

// Where a scan of argv stands. Named as the classic scanner names it, but
// kept apart from the C library's; a scan starts from these values.
struct Scanner {
  int optind = 1;              // index in argv of the next argument to scan
  const char* optpos = "";     // next letter within the current argument
  const char* optarg = nullptr;  // argument of the letter just returned
  int optopt = 0;              // the character just scanned
  int opterr = 1;              // print error lines while non-zero
  const char* error = nullptr;  // after '?': the message of its error line
};

// The next option letter, '?' after an error, -1 when the options end.
int getopt(Scanner* scan, int argc, char* const argv[], const char* optstring);

}  // namespace options

extern const char option_string[];

// What a whole-number option value may look like.
struct NumberForm {
  bool sign;           // a "+" or "-" may lead
  bool binary_suffix;  // one of k, m, g (either case: x 1024, 1024^2,
                       // 1024^3) may end it
  std::int64_t min;
  std::int64_t max;
};

// The value of text when all of it is decimal digits in that form, within
// [min, max]; false for anything else: no digits, white space, any other
// character, or a value out of range.
bool read_whole_number(const char* text, const NumberForm& form,
                       std::int64_t* value);

// Seconds written as digits with an optional fraction ("2", "2.5"), above
// 0 and within the tool's 32-bit seconds; false for anything else.
bool read_seconds(const char* text, double* seconds);

// Bits per second: digits with an optional decimal suffix, k, m or g in
// either case (x 10^3, 10^6, 10^9), above 0 and within 64 bits.
bool read_bit_rate(const char* text, std::uint64_t* bits);

// Scans all of argv into settings, the only writer of them. Options and
// long options may come in any order around the transmitter's one host
// argument; after "--" every argument is a host argument. A mistake takes
// the usage exit, with a line of its own unless the scanner printed one:
// a bad value, an unknown long option, a second host or a receiver's host,
// a long option on a side it does not serve, a TCP length that cannot work
// (below 0, or 0 on the receiver). A transmitter without a host takes the
// usage exit alone. With --json anywhere before a "--", each of these
// exits prints the usage document (error "usage", the refusal's line) on
// standard output first. A UDP length below the minimum is raised to it.
// "--help" or "--version" where an option may stand prints the usage
// message and the long options, or the version, on standard output and
// exits 0. These exits are the process's own, before any test. Returns the
// arguments read: argc.
int read_options(int argc, char* const argv[]);
