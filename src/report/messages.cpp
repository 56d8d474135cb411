#include "report/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "measure/totals.h"
#include "report/json.h"
#include "run/settings.h"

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
    "\t-T\t\"touch\": access each byte as it's read\n"
    "\t--time S\t-t: stop after S seconds instead of nbuf buffers\n"
    "\t--interval S\ta line of figures every S seconds\n"
    "\t--json\t\tone JSON document on stdout, no text report\n"
    "\t--rate R\t-t -u: pace to R bits/sec (k, M, G = 10^3, 10^6, 10^9)\n"
    "\t--gso\t\t-t -u: hand the system many datagrams per call\n"
    "\t--gro\t\t-r -u: take the system's coalesced datagrams\n"
    "\t--zerocopy\t-t: send the pattern from a memory file, no copy\n"
    "\t--skip-rx-copy\t-r: the system counts and drops the bytes\n"
    "\t--help\t\tprint this message on stdout\n"
    "\t--version\tprint the version on stdout\n";

void progress_note(const char* word) {
  if (settings.json) {
    return;  // standard output carries the document alone
  }
  std::printf("wrex%s: %s\n", role_tag(), word);
  flush_standard_output();
}

void scanner_error(const char* message, int letter) {
  std::fprintf(stderr, "%s: %s: %c\n", "getopt", message, letter);
}

void bad_value(const char* option, const char* value, const char* why) {
  std::fprintf(stderr, "wrex: %s: bad value \"%s\"%s%s\n", option, value,
               why == nullptr ? "" : ": ", why == nullptr ? "" : why);
}

void unknown_option(const char* argument) {
  std::fprintf(stderr, "wrex: unknown option %s\n", argument);
}

void missing_value(const char* option) {
  std::fprintf(stderr, "wrex: %s needs a value\n", option);
}

void unwanted_value(const char* option) {
  std::fprintf(stderr, "wrex: %s takes no value\n", option);
}

void unexpected_argument(const char* argument) {
  std::fprintf(stderr, "wrex: unexpected argument \"%s\"\n", argument);
}

void wrong_side(const char* option, const char* side) {
  std::fprintf(stderr, "wrex: %s works only on %s\n", option, side);
}

void options_conflict(const char* option, const char* other) {
  std::fprintf(stderr, "wrex: %s cannot go with %s\n", option, other);
}

void usage_exit() {
  std::fputs(usage_message, stderr);
  std::exit(1);
}

void help_exit() {
  std::fputs(usage_message, stdout);
  std::exit(0);
}

void version_exit() {
  std::fputs("wrex " WREX_VERSION "\n", stdout);
  std::exit(0);
}

void no_data_note() {
  std::fprintf(stderr, "wrex%s: no data moved: give -s on both sides\n",
               role_tag());
}

// With --json the failure is also the document's last word.
[[noreturn]] static void failure_exit(const char* label,
                                      const net::NetError& error) {
  if (settings.json) {
    RunEnd end;
    end.exit_status = 1;
    end.error_label = label;
    end.error = error;
    print_json_report(totals, end);
    check_standard_output();
  }
  std::exit(1);
}

void fatal_error(const char* label, const net::NetError& error) {
  std::fprintf(stderr, "wrex%s: %s: %s\n", role_tag(), label,
               net::error_text(error));
  std::fprintf(stderr, "errno=%d\n", error.system);
  failure_exit(label, error);
}

void bind_failure(const net::NetError& error) {
  std::fprintf(stderr, "bind: %d is the error\n", error.code);
  std::fprintf(stderr, "bind: %s\n", net::error_text(error));
  failure_exit("bind", error);
}

void peer_note(const net::Endpoint& peer) {
  char text[net::address_text_size];
  net::address_text(peer, text);
  std::fprintf(stderr, "wrex-r: accept from %s\n", text);
  note_peer(peer);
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

void check_standard_output() {
  flush_standard_output();
  if (std::ferror(stdout) != 0) {
    std::fprintf(stderr, "wrex%s: stdout: %s\n", role_tag(),
                 std::strerror(stdout_error));
    std::exit(1);
  }
}
