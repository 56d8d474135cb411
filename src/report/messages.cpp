#include "report/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/settings.h"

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
  std::printf("wrex%s: %s\n", role_tag(), word);
  flush_standard_output();
}

// A refusal's line on standard error, and the same line for the usage
// document of --json from the same format, without its line break and cut
// to fit: an argument may be of any length.
static RefusalText refusal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  std::vfprintf(stderr, format, args);
  va_end(args);
  RefusalText line;
  std::vsnprintf(line.text, sizeof line.text, format, again);
  va_end(again);
  line.text[std::strcspn(line.text, "\n")] = '\0';
  return line;
}

static const char scanner_format[] = "%s: %s: %c\n";

void scanner_error(const char* message, int letter) {
  std::fprintf(stderr, scanner_format, "getopt", message, letter);
}

RefusalText scanner_error_text(const char* message, int letter) {
  RefusalText line;
  std::snprintf(line.text, sizeof line.text, scanner_format, "getopt", message,
                letter);
  line.text[std::strcspn(line.text, "\n")] = '\0';
  return line;
}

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

RefusalText options_conflict(const char* option, const char* other) {
  return refusal("wrex: %s cannot go with %s\n", option, other);
}

void usage_exit() {
  std::fputs(usage_message, stderr);
  std::exit(1);
}

void help_heading() {
  std::fputs(usage_message, stdout);
  std::fputs("Long options:\n", stdout);
}

void help_line(const char* name, const char* value, const char* side,
               const char* text) {
  char name_and_value[64];
  std::snprintf(name_and_value, sizeof name_and_value, "%s%s%s", name,
                value == nullptr ? "" : " ", value == nullptr ? "" : value);
  std::printf("\t%-20s %-6s %s\n", name_and_value, side, text);
}

void help_end() {
  std::exit(0);
}

void version_exit() {
  std::fputs("wrex " WREX_VERSION "\n", stdout);
  std::exit(0);
}

void interrupted_note() {
  std::fprintf(stderr, "wrex%s: interrupted\n", role_tag());
}

void no_data_note() {
  std::fprintf(stderr, "wrex%s: no data moved: give -s on both sides\n",
               role_tag());
}

void unnumbered_note(std::uint64_t datagrams) {
  std::fprintf(stderr,
               "wrex%s: %llu datagrams without a sequence header: give --seq "
               "on both sides\n",
               role_tag(), static_cast<unsigned long long>(datagrams));
}

void receiver_figures_missing(bool unusable) {
  if (unusable) {
    std::fprintf(stderr, "wrex%s: receiver sent no usable figures\n",
                 role_tag());
  } else {
    std::fprintf(stderr,
                 "wrex%s: receiver sent no figures "
                 "(is --exchange given on both sides?)\n",
                 role_tag());
  }
}

StreamLabel stream_label(int stream) {
  StreamLabel label = { "" };
  if (stream == sum_of_streams) {
    std::snprintf(label.text, sizeof label.text, "[sum] ");
  } else if (stream > 0) {
    std::snprintf(label.text, sizeof label.text, "[%d] ", stream);
  }
  return label;
}

void print_stream_failure(int stream, const Failure& failure) {
  const net::NetError& error = failure.error;
  if (failure.bind) {
    std::fprintf(stderr, "bind: %d is the error\n", error.code);
    std::fprintf(stderr, "bind: %s\n", net::error_text(error));
    return;
  }
  const StreamLabel label = stream_label(stream);
  if (failure.why != nullptr) {
    std::fprintf(stderr, "wrex%s: %s%s: %s\n", role_tag(), label.text,
                 failure.label, failure.why);
    return;
  }
  std::fprintf(stderr, "wrex%s: %s%s: %s\n", role_tag(), label.text,
               failure.label, net::error_text(error));
  std::fprintf(stderr, "errno=%d\n", error.system);
}

void buffer_capped_note(const char* which, int asked, int granted) {
  std::fprintf(stderr, "wrex%s: %s capped at %d bytes, %d asked\n", role_tag(),
               which, granted, asked);
}

void print_failure(const Failure& failure) {
  print_stream_failure(0, failure);
}

void streams_missing_note(int came, int asked) {
  std::fprintf(stderr, "wrex%s: %d of %d streams came\n", role_tag(), came,
               asked);
}

void peer_note(const net::Endpoint& peer) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  std::fprintf(stderr, "wrex-r: accept from %s\n", text);
}

void busy_note(const net::Endpoint& peer) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  std::fprintf(stderr, "wrex-r: busy: turned away %s\n", text);
}

void idle_note(const net::Endpoint& peer, double seconds) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  std::fprintf(stderr, "wrex-r: idle: nothing from %s for %g s, test ended\n",
               text, seconds);
}

void stalled_note(const net::Endpoint& peer, double seconds) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  std::fprintf(stderr,
               "wrex%s: idle: %s took less than a buffer in %g s, "
               "test ended\n",
               role_tag(), text, seconds);
}

void max_time_note(const net::Endpoint& peer, double seconds) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  std::fprintf(stderr,
               "wrex-r: max-time: test from %s ran %g s (--max-time), "
               "test ended\n",
               text, seconds);
}

void test_heading(int number, const net::Endpoint& peer) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  std::printf("wrex-r: test %d from %s port %u\n", number, text,
              static_cast<unsigned>(peer.port));
}

void block_read_error(const net::NetError& error) {
  std::fprintf(stderr, "wrex_mread: %s\n", net::error_text(error));
}

// Why the first line that failed to reach standard output failed, taken
// where it failed: by the end of the run errno tells of other calls.
static int stdout_error = 0;

void flush_standard_output() {
  if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) &&
      stdout_error == 0) {
    stdout_error = errno;
  }
}

bool check_standard_output() {
  flush_standard_output();
  if (std::ferror(stdout) != 0) {
    std::fprintf(stderr, "wrex%s: stdout: %s\n", role_tag(),
                 std::strerror(stdout_error));
    return false;
  }
  return true;
}
