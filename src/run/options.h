// The command line: our own single-letter option scanner, the dispatch that
// applies each letter to the settings, and the usage exit.
#pragma once

#include <cstdint>

namespace options {

// Scanner state, process-wide and never reset. Named as the classic scanner
// names it, but kept apart from the C library's.
extern int optind;  // index in argv of the next argument to scan
extern const char* optpos;  // next letter within the current argument
extern const char* optarg;  // argument of the letter just returned
extern int optopt;  // the character just scanned
extern int opterr;  // print error lines while non-zero

// The next option letter, '?' after an error, -1 when the options end.
int getopt(int argc, char* const argv[], const char* optstring);

}  // namespace options

extern const char option_string[];

// Decimal conversion as the C library's, but defined for any input: values
// past the 32-bit range saturate.
std::int32_t decimal_value(const char* text);

// Scans argv into settings, the only writer of them; any scanner error or
// unhandled letter takes the usage exit, and so do a TCP length that cannot
// work (below 0, or 0 on the receiver) and a transmitter without a host.
// A UDP length below the minimum is raised to it. "--help" or "--version"
// where an option may stand prints the usage message or the version on
// standard output and exits 0.
void read_options(int argc, char* const argv[]);
