// Every line the tool writes outside the banner and the report: progress
// notes, the usage message and the scanner's errors, the peer line and the
// failures that end a run. Other areas hand it values; only this module and
// report.cpp write to standard output or standard error.
#pragma once

#include "platform/platform.h"

extern const char usage_message[];

// One role-tagged line on standard output, after a set-up step.
void progress_note(const char* word);

// "getopt: MESSAGE: LETTER" on standard error.
void scanner_error(const char* message, int letter);

// The command line's own mistakes, one line each on standard error; the
// usage exit follows.
// "wrex: -b: bad value "100X"", with ": WHY" when why is not null.
void bad_value(const char* option, const char* value, const char* why);
// "wrex: unknown option --hlep", the argument as typed.
void unknown_option(const char* argument);
// "wrex: --time needs a value".
void missing_value(const char* option);
// "wrex: --json takes no value".
void unwanted_value(const char* option);
// "wrex: unexpected argument "hostB"".
void unexpected_argument(const char* argument);
// "wrex: --gro works only on SIDE", side as in "a UDP receiver (-r -u)".
void wrong_side(const char* option, const char* side);
// Two options that cannot go together.
void options_conflict(const char* option, const char* other);

// Never returns: the usage message on standard error, exit status 1.
[[noreturn]] void usage_exit();
// Never return: the usage message or the version on standard output,
// exit status 0.
[[noreturn]] void help_exit();
[[noreturn]] void version_exit();

// Why a run without -s reports 0 bytes: a role-tagged line on standard
// error.
void no_data_note();

// Never returns: prints the role-tagged line with the label and the
// system's text for error, then "errno=N" with the system's number, and
// exits 1.
[[noreturn]] void fatal_error(const char* label, const net::NetError& error);

// Never returns: the bind failure's own two lines, whose Windows Sockets
// code is what tells a port in use (10048) from other failures; exit 1.
[[noreturn]] void bind_failure(const net::NetError& error);

// The receiver's line naming the transmitter it accepted.
void peer_note(const net::Endpoint& peer);

// The full-block reader's line for the read that failed.
void block_read_error(const net::NetError& error);

// After each line on standard output: the line goes out at once, to a
// pipe or a file too. Standard output is line-buffered, but some C
// libraries (Windows') buffer it fully all the same. A failure is kept for
// check_standard_output.
void flush_standard_output();

// A report that never reached its file is a failed run, said on standard
// error with exit status 1; checked once, where the output would be
// flushed at exit anyway.
void check_standard_output();
