// Every line the tool writes outside the banner and the report: progress
// notes, the usage message and the scanner's errors, the peer line and the
// failures that end a test. Other areas hand it values; only this module and
// report.cpp write to standard output or standard error.
#pragma once

#include <cstdint>

#include "measure/outcome.h"
#include "measure/record.h"
#include "platform/platform.h"

extern const char usage_message[];

// "[2] " for stream 2, "[sum] " for the sum of streams, "" for the one
// stream of the usual run (record.h numbers them).
struct StreamLabel {
  char text[16];
};
StreamLabel stream_label(int stream);

// One role-tagged line on standard output, after a set-up step.
void progress_note(const char* word);

// A refusal's line as standard error shows it, without the line break,
// for the usage document of --json; cut past its size. Empty: none.
struct RefusalText {
  char text[1024] = "";
};

// "getopt: MESSAGE: LETTER" on standard error; that line's text alone.
void scanner_error(const char* message, int letter);
RefusalText scanner_error_text(const char* message, int letter);

// The command line's own mistakes, one line each on standard error; the
// usage exit follows. Each returns its line's text.
// "wrex: -b: bad value "100X"", with ": WHY" when why is not null.
RefusalText bad_value(const char* option, const char* value, const char* why);
// "wrex: unknown option --hlep", the argument as typed.
RefusalText unknown_option(const char* argument);
// "wrex: --time needs a value".
RefusalText missing_value(const char* option);
// "wrex: --json takes no value".
RefusalText unwanted_value(const char* option);
// "wrex: unexpected argument "hostB"".
RefusalText unexpected_argument(const char* argument);
// "wrex: --gro works only on SIDE", side as in "a UDP receiver (-r -u)".
RefusalText wrong_side(const char* option, const char* side);
// "wrex: --logfile: cannot open "PATH": REASON", for error (an errno).
RefusalText cannot_open(const char* option, const char* path, int error);
// "wrex: --svg needs --interval".
RefusalText needs_option(const char* option, const char* other);
// "wrex: --skip-rx-copy cannot go with -T": two options that exclude each
// other.
RefusalText options_conflict(const char* option, const char* other);
// "wrex: --tos is not available here: WHY": an option this system lacks or
// ignores, why as the platform layer says it.
RefusalText unavailable_option(const char* option, const char* why);

// Never returns: the usage message on standard error, exit status 1.
[[noreturn]] void usage_exit();
// --help on standard output: the usage message and the heading of the
// long options, then one line each (" --time S  -t  stop after ..."),
// then exit status 0.
void help_heading();
void help_line(const char* name, const char* value, const char* side,
               const char* text);
[[noreturn]] void help_end();
// Never returns: the version on standard output, exit status 0.
[[noreturn]] void version_exit();

// "wrex-t: interrupted" on standard error: an interrupt ended the data
// phase, so the report that follows is of a test cut short.
void interrupted_note();

// Why a run without -s reports 0 bytes: a role-tagged line on standard
// error.
void no_data_note();

// A --seq receiver's line on standard error for the data datagrams that
// came without a header: their sender lacks --seq.
void unnumbered_note(std::uint64_t datagrams);
// --seq, receiver: datagrams whose number or tally no real transmitter
// sends (a stranger's or a damaged one); the counts above say too little.
void untrusted_note(std::uint64_t datagrams);

// A failure's lines on standard error: the role-tagged line with the label
// and the system's text for the error, then "errno=N" with the system's
// number; for a bind failure, its own two lines instead, whose Windows
// Sockets code is what tells a port in use (10048) from other failures;
// for a failure no call gave, one role-tagged line with the label and why.
// The failure of one stream of --parallel has the record's label ("[2] ")
// after the tag.
void print_failure(const TestRecord& record, const Failure& failure);

// The listening UDP sender's lines while it waits for the hello: a hello
// of the wrex before the cookie, once; the count of datagrams it dropped
// as no part of the handshake, at the wait's end.
void old_hello_note();
void strays_note(std::uint64_t datagrams);

// A receiver without --seq: the count of --seq tallies it did not take
// for data.
void tallies_note(std::uint64_t datagrams);

// Under --parallel, the listening side's line when fewer streams came than
// were asked for: "wrex-r: 2 of 4 streams came".
void streams_missing_note(int came, int asked);
// The same side's line when the other side connected more streams than
// asked for: "wrex-r: more than 3 streams came: give the same --parallel
// on both sides".
void streams_extra_note(int asked);

// "wrex-t: sndbuf capped at 212992 bytes, 1048576 asked" on standard
// error: the system granted a socket buffer less than -b asked. which is
// "sndbuf" or "rcvbuf".
void buffer_capped_note(const char* which, int asked, int granted);
// --exchange: the transmitter's line on standard error when the receiver
// sent no record, or one that was not sound.
void receiver_figures_missing(bool unusable);
// --exchange over UDP: the transmitter's line when its flow was too small
// to be answered (see flow_large_enough).
void receiver_figures_too_small();

// "wrex-t: --svg FILE: REASON" on standard error: the picture could not
// be written (error is an errno).
void svg_failed_note(const char* file, int error);

// The receiver's line naming the transmitter it accepted.
void peer_note(const net::Endpoint& peer);

// A serving receiver's line naming the transmitter it turned away while
// busy.
void busy_note(const net::Endpoint& peer);

// A listening side's line naming the peer whose connection it turned away
// as outside --allow; the count of datagrams it dropped as from outside
// --allow, once, at the end of the test or of the wait for the hello.
void not_allowed_note(const net::Endpoint& peer);
void disallowed_note(std::uint64_t datagrams);

// The line of a test that --idle ended: whom it waited for and how long.
void idle_note(const net::Endpoint& peer, double seconds);
// The transmitter's line of a test --idle ended: its receiver took less
// than a buffer in that long.
void stalled_note(const net::Endpoint& peer, double seconds);
// The line of a serving receiver's test that --max-time ended.
void max_time_note(const net::Endpoint& peer, double seconds);

// --control, on the transmitter: the receiver's refusal, as the line
// "wrex-t: receiver busy: 1 test running" (text is what follows "wrex-t: ").
void control_refused(const char* text);
// --control, on the transmitter: a control connection that failed, or a
// receiver that broke the exchange; what is printed as why.
void control_failed(const char* why);
// --control, on a serving receiver: the request from peer it refused,
// "wrex-r: refused 192.0.2.7 (over limit: 16 streams at most)"; a control
// peer dropped, and why.
void request_refused_note(const net::Endpoint& peer, const char* text);
void control_dropped_note(const net::Endpoint& peer, const char* why);
// --control: the other side stopped the test (an interrupt there, the
// receiver's --max-time, or a control peer gone): "wrex-r: the
// transmitter stopped the test", "wrex-t: the receiver stopped the test".
void peer_stopped_note();
// At a control test's end, the connections (or datagrams) that came
// without its token, dropped.
void tokenless_note(std::uint64_t count, bool datagrams);

// With --clients above 1, the line that opens a test's report block on
// standard output and names its number and peer.
void test_heading(int number, const net::Endpoint& peer);

// The full-block reader's line for the read that failed.
void block_read_error(const net::NetError& error);

// After each line on standard output: the line goes out at once, to a
// pipe or a file too. Standard output is line-buffered, but some C
// libraries (Windows') buffer it fully all the same. A failure is kept for
// check_standard_output.
void flush_standard_output();

// A report that never reached its file is a failed run: false, said on
// standard error. Checked once, where the output would be flushed at exit
// anyway.
bool check_standard_output();
