/*
 * Words the program's notes, refusals, help and failure lines and hands them to the print
 * functions of output.h. Help, version, progress and test headings go to standard output, the rest
 * to standard error. A refusal is printed and also returned as text, so that the caller can put
 * the same line into the JSON document. The functions that end in std::exit do not return. Failed
 * writes to standard output are noted by flush_standard_output as they happen and reported by
 * check_standard_output, which needs that earlier note to name the right cause.
 */
#include "report/messages.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/output.h"
#include "settings/settings.h"

// Adjacent literals join into one string, so each line carries its own line break. It is written
// as plain text, not as a format, by usage_exit and help_heading.
const char usage_message[] =
    "Usage: wrex -t [-options] host [ < in ]\n"
    "       wrex -r [-options > out]\n"
    "Common options:\n"
    "\t-l ##\tlength of bufs read from or written to network (default 8192)\n"
    "\t-u\tuse UDP instead of TCP\n"
    "\t-p ##\tport number to send to or listen at (default 5001)\n"
    "\t-s\t-t: source a pattern to network\n"
    "\t\t-r: sink (discard) all data from network\n"
    "\t-A\talign the start of buffers to this modulus (default 16384)\n"
    "\t-O\tstart buffers at this offset from the modulus (default 0)\n"
    "\t-v\tverbose: print more statistics\n"
    "\t-d\tset SO_DEBUG socket option\n"
    "\t-b ##\tset socket buffer size (if supported)\n"
    "\t-f X\tformat for rate: k,K = kilo{bit,byte}; m,M = mega; g,G = giga\n"
    "Options specific to -t:\n"
    "\t-n##\tnumber of source bufs written to network (default 2048)\n"
    "\t-D\tdon't buffer TCP writes (sets TCP_NODELAY socket option)\n"
    "Options specific to -r:\n"
    "\t-B\tfor -s, only output full blocks as specified by -l (for TAR)\n"
    "\t-T\t\"touch\": access each byte as it's read\n";

void progress_note(const char* word) {
  if (settings.json) {
    return;  // standard output carries the document alone
  }
  print_text(stdout, "wrex%s: %s\n", role_tag(), word);
}

// A refusal's line on standard error, and the same line for the usage
// document of --json from the same format, without its line break and cut
// to fit: an argument may be of any length.
static RefusalText refusal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Once print_text_list has read its arguments from args, the list cannot be walked again, so the
  // second formatting needs a copy made beforehand. Each list gets its own va_end.
  va_list again;
  va_copy(again, args);
  print_text_list(stderr, format, args);
  va_end(args);
  RefusalText line;
  std::vsnprintf(line.text, sizeof line.text, format, again);
  va_end(again);
  // strcspn gives the index of the first line break, or of the terminator if the break was cut
  // off, so the store stays inside the text either way. "wrex: -p needs a value\n" is ended at
  // index 22. A line break inside an argument ends the returned text there too.
  line.text[std::strcspn(line.text, "\n")] = '\0';
  return line;
}

// Shared by the two functions below so that the printed line and the returned one stay the same:
// "illegal option" and 'x' give "getopt: illegal option: x".
static const char scanner_format[] = "%s: %s: %c\n";

void scanner_error(const char* message, int letter) {
  print_text(stderr, scanner_format, "getopt", message, letter);
}

// Unlike refusal(), this prints nothing; scanner_error does the printing, so a caller that wants
// both makes both calls.
RefusalText scanner_error_text(const char* message, int letter) {
  RefusalText line;
  std::snprintf(line.text, sizeof line.text, scanner_format, "getopt", message,
                letter);
  line.text[std::strcspn(line.text, "\n")] = '\0';
  return line;
}

// A null why leaves out the reason and its colon: -p with "abc" gives: wrex: -p: bad value "abc".
// With a why of "no number" the line goes on with ": no number".
RefusalText bad_value(const char* option, const char* value, const char* why) {
  return refusal("wrex: %s: bad value \"%s\"%s%s\n", option, value,
                 why == nullptr ? "" : ": ", why == nullptr ? "" : why);
}

RefusalText unknown_option(const char* argument) {
  return refusal("wrex: unknown option %s\n", argument);
}

RefusalText missing_value(const char* option) {
  return refusal("wrex: %s needs a value\n", option);
}

RefusalText unwanted_value(const char* option) {
  return refusal("wrex: %s takes no value\n", option);
}

RefusalText unexpected_argument(const char* argument) {
  return refusal("wrex: unexpected argument \"%s\"\n", argument);
}

RefusalText wrong_side(const char* option, const char* side) {
  return refusal("wrex: %s works only on %s\n", option, side);
}

// Takes the error number as an argument rather than reading errno here, where calls made since the
// failed open could have changed it.
RefusalText cannot_open(const char* option, const char* path, int error) {
  return refusal("wrex: %s: cannot open \"%s\": %s\n", option, path,
                 std::strerror(error));
}

RefusalText needs_option(const char* option, const char* other) {
  return refusal("wrex: %s needs %s\n", option, other);
}

RefusalText options_conflict(const char* option, const char* other) {
  return refusal("wrex: %s cannot go with %s\n", option, other);
}

RefusalText unavailable_option(const char* option, const char* why) {
  return refusal("wrex: %s is not available here: %s\n", option, why);
}

// Exits with status 1, where help_end and version_exit exit with 0, so a script can tell a refused
// command line from a request for help.
void usage_exit() {
  write_text(stderr, usage_message, std::strlen(usage_message));
  std::exit(1);
}

// Help is printed in three steps: this heading, then help_line for an option, then help_end, which
// ends the process.
void help_heading() {
  write_text(stdout, usage_message, std::strlen(usage_message));
  print_text(stdout, "Long options:\n");
}

void help_line(const char* name, const char* value, const char* side,
               const char* text) {
  // Name and value are joined first so that %-20s pads them as one column: "--time" with "##"
  // makes 9 characters and gets 11 blanks. A longer pair pushes the next columns right, and one
  // past 63 characters is cut.
  char name_and_value[64];
  std::snprintf(name_and_value, sizeof name_and_value, "%s%s%s", name,
                value == nullptr ? "" : " ", value == nullptr ? "" : value);
  print_text(stdout, "\t%-20s %-6s %s\n", name_and_value, side, text);
}

void help_end() {
  std::exit(0);
}

void version_exit() {
  // WREX_VERSION is pasted into the format itself, so it must be a string literal without a
  // percent sign.
  print_text(stdout, "wrex " WREX_VERSION "\n");
  std::exit(0);
}

void interrupted_note() {
  print_text(stderr, "wrex%s: interrupted\n", role_tag());
}

void no_data_note() {
  print_text(stderr, "wrex%s: no data moved: give -s on both sides\n",
               role_tag());
}

void unnumbered_note(std::uint64_t datagrams) {
  // The cast matches %llu on platforms where std::uint64_t is another type, such as unsigned long;
  // the other counts here are cast for the same reason.
  print_text(stderr,
               "wrex%s: %llu datagrams without a sequence header: give --seq "
               "on both sides\n",
               role_tag(), static_cast<unsigned long long>(datagrams));
}

void old_hello_note() {
  print_text(stderr,
             "wrex%s: a hello from an older wrex, which cannot take a "
             "cookie: update the other side\n",
             role_tag());
}

void strays_note(std::uint64_t datagrams) {
  print_text(stderr,
             "wrex%s: %llu datagrams that were no hello, dropped\n",
             role_tag(), static_cast<unsigned long long>(datagrams));
}

void tallies_note(std::uint64_t datagrams) {
  print_text(stderr,
             "wrex%s: %llu --seq tallies not counted as data: give --seq "
             "on both sides\n",
             role_tag(), static_cast<unsigned long long>(datagrams));
}

void untrusted_note(std::uint64_t datagrams) {
  print_text(stderr,
             "wrex%s: %llu datagrams numbered as no transmitter numbers: "
             "the --seq counts cannot be trusted\n",
             role_tag(), static_cast<unsigned long long>(datagrams));
}

void receiver_figures_missing(bool unusable) {
  if (unusable) {
    print_text(stderr, "wrex%s: receiver sent no usable figures\n",
                 role_tag());
  } else {
    print_text(stderr,
                 "wrex%s: receiver sent no figures "
                 "(is --exchange given on both sides?)\n",
                 role_tag());
  }
}

void receiver_figures_too_small() {
  print_text(stderr, "wrex%s: receiver: no figures for a flow this small\n",
             role_tag());
}

// Returned by value, so the text lives until the end of the full expression that calls this: use
// .text within the same print call, or keep the label in a variable as print_failure does. Stream
// 2 gives "[2] ", with a blank so that the next word can follow directly; stream 0 gives an empty
// text.
StreamLabel stream_label(int stream) {
  StreamLabel label = { "" };
  if (stream == sum_of_streams) {
    std::snprintf(label.text, sizeof label.text, "[sum] ");
  } else if (stream > 0) {
    std::snprintf(label.text, sizeof label.text, "[%d] ", stream);
  }
  return label;
}

// Picks one of three forms, in this order: a bind failure, which carries no role or stream; a
// failure with its own why; and a system error, whose second line gives errno. The first prints
// error.code, the last error.system.
void print_failure(const TestRecord& record, const Failure& failure) {
  const net::NetError& error = failure.error;
  if (failure.bind) {
    print_text(stderr, "bind: %d is the error\nbind: %s\n", error.code,
               net::error_text(error).text);
    return;
  }
  const StreamLabel label = stream_label(record.stream);
  if (failure.why != nullptr) {
    print_text(stderr, "wrex%s: %s%s: %s\n", role_tag(), label.text,
                 failure.label, failure.why);
    return;
  }
  print_text(stderr, "wrex%s: %s%s: %s\nerrno=%d\n", role_tag(), label.text,
             failure.label, net::error_text(error).text, error.system);
}

// The parameters come as asked, then granted, but the line prints them the other way round. Both
// are int, so the compiler will not notice a swap.
void buffer_capped_note(const char* which, int asked, int granted) {
  print_text(stderr, "wrex%s: %s capped at %d bytes, %d asked\n", role_tag(),
               which, granted, asked);
}

void streams_missing_note(int came, int asked) {
  print_text(stderr, "wrex%s: %d of %d streams came\n", role_tag(), came,
               asked);
}

void streams_extra_note(int asked) {
  print_text(stderr,
             "wrex%s: more than %d streams came: give the same --parallel "
             "on both sides\n",
             role_tag(), asked);
}

void svg_failed_note(const char* file, int error) {
  print_text(stderr, "wrex%s: --svg %s: %s\n", role_tag(), file,
             std::strerror(error));
}

void peer_note(const net::Endpoint& peer) {
  // address_text fills an array the caller owns, which must hold address_text_size characters. The
  // notes below that name a peer do the same.
  char text[net::address_text_size];
  net::address_text(peer, text);
  print_text(stderr, "wrex-r: accept from %s\n", text);
}

void busy_note(const net::Endpoint& peer) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  print_text(stderr, "wrex-r: busy: turned away %s\n", text);
}

void not_allowed_note(const net::Endpoint& peer) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  print_text(stderr, "wrex-r: not allowed: turned away %s\n", text);
}

void disallowed_note(std::uint64_t datagrams) {
  print_text(stderr, "wrex-r: %llu datagrams from outside --allow, dropped\n",
             static_cast<unsigned long long>(datagrams));
}

void control_refused(const char* text) {
  print_text(stderr, "wrex-t: %s\n", text);
}

void control_failed(const char* why) {
  print_text(stderr, "wrex-t: control: %s\n", why);
}

void request_refused_note(const net::Endpoint& peer, const char* text) {
  char address[net::address_text_size];
  net::address_text(peer, address);
  print_text(stderr, "wrex-r: refused %s (%s)\n", address, text);
}

void control_dropped_note(const net::Endpoint& peer, const char* why) {
  char address[net::address_text_size];
  net::address_text(peer, address);
  print_text(stderr, "wrex-r: dropped %s: %s\n", address, why);
}

void peer_stopped_note() {
  // Names the other side: when this side connects, it is the transmitter, so the one that stopped
  // is the receiver.
  print_text(stderr, "wrex%s: the %s stopped the test\n", role_tag(),
             settings.connects ? "receiver" : "transmitter");
}

void tokenless_note(std::uint64_t count, bool datagrams) {
  print_text(stderr, "wrex-r: %llu %s without the test's token dropped\n",
             static_cast<unsigned long long>(count),
             datagrams ? "datagrams" : "connections");
}

void idle_note(const net::Endpoint& peer, double seconds) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  // %g drops trailing zeros, so 30 seconds print as "30" and 2.5 as "2.5".
  print_text(stderr, "wrex-r: idle: nothing from %s for %g s, test ended\n",
               text, seconds);
}

void stalled_note(const net::Endpoint& peer, double seconds) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  print_text(stderr,
             "wrex%s: idle: %s took less than a buffer in %g s, "
             "test ended\n",
             role_tag(), text, seconds);
}

void max_time_note(const net::Endpoint& peer, double seconds) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  print_text(stderr,
             "wrex-r: max-time: test from %s ran %g s (--max-time), "
             "test ended\n",
             text, seconds);
}

void test_heading(int number, const net::Endpoint& peer) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  print_text(stdout, "wrex-r: test %d from %s port %u\n", number, text,
              static_cast<unsigned>(peer.port));
}

void block_read_error(const net::NetError& error) {
  print_text(stderr, "wrex_mread: %s\n", net::error_text(error).text);
}

// Why the first line that failed to reach standard output failed, taken
// where it failed: by the end of the run errno tells of other calls.
// Any thread may find the failure, so the first one found is kept
// atomically.
static std::atomic<int> stdout_error{ 0 };

// The stream's error flag stays set once a write has failed, so ferror also catches a failure from
// before this flush. Call it soon after writing, while errno still belongs to that write.
void flush_standard_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    int none = 0;
    // Stores errno only while the value is still 0. If ENOSPC was kept first, a later EPIPE finds
    // a non-zero value and changes nothing; the exchange then merely overwrites the local none.
    stdout_error.compare_exchange_strong(none, errno);
  }
}

// Flushes first, since text still in the buffer may fail only now. The stream's flag decides the
// result and stdout_error supplies the reason. It returns false instead of exiting, which leaves
// the exit status to the caller.
bool check_standard_output() {
  flush_standard_output();
  if (std::ferror(stdout) != 0) {
    print_text(stderr, "wrex%s: %s: %s\n", role_tag(),
               settings.logfile != nullptr ? settings.logfile : "stdout",
               std::strerror(stdout_error.load()));
    return false;
  }
  return true;
}
