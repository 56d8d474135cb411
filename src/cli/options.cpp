#include "cli/options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "measure/record.h"
#include "platform/platform.h"
#include "report/json.h"
#include "report/messages.h"
#include "report/output.h"
#include "settings/allow.h"
#include "settings/plan.h"
#include "settings/settings.h"

namespace options {

static void report_error(Scanner* scan, const char* message) {
  scan->error = message;
  if (scan->opterr != 0) {
    scanner_error(message, scan->optopt);
  }
}

int getopt(Scanner* scan, int argc, char* const argv[],
           const char* optstring) {
  if (*scan->optpos == '\0') {
    if (scan->optind >= argc) {
      return -1;
    }
    const char* argument = argv[scan->optind];
    if (argument[0] != '-') {
      return -1;
    }
    if (argument[1] == '\0') {
      return -1;
    }
    if (argument[1] == '-') {
      ++scan->optind;
      return -1;
    }
    scan->optpos = argument + 1;
  }
  scan->optopt = static_cast<unsigned char>(*scan->optpos++);
  const char* letter = scan->optopt == ':' ? nullptr : std::strchr(optstring, scan->optopt);
  if (letter == nullptr) {
    if (*scan->optpos == '\0') {
      ++scan->optind;
    }
    report_error(scan, "illegal option");
    return '?';
  }
  if (letter[1] != ':') {
    scan->optarg = nullptr;
    if (*scan->optpos == '\0') {
      ++scan->optind;
    }
    return scan->optopt;
  }
  if (*scan->optpos != '\0') {
    scan->optarg = scan->optpos;
  } else {
    ++scan->optind;
    if (scan->optind >= argc) {
      scan->optpos = "";
      report_error(scan, "option requires an argument");
      return '?';
    }
    scan->optarg = argv[scan->optind];
  }
  scan->optpos = "";
  ++scan->optind;
  return scan->optopt;
}

}  // namespace options

const char option_string[] = "drstuvBDTb:f:l:n:p:A:O:";

// --json anywhere before a "--", read before the scan: a mistake met
// before the option is reached still gives the document.
static bool json_given = false;

static bool json_on_command_line(int argc, char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      return false;
    }
    if (std::strcmp(argv[i], "--json") == 0) {
      return true;
    }
  }
  return false;
}

// The usage exit after a refusal's line (empty: the usage message stands
// alone); with --json given, the usage document on standard output first.
[[noreturn]] static void refuse(const RefusalText& line) {
  if (json_given) {
    RunEnd end;
    end.exit_status = 1;
    end.usage = true;
    end.usage_text = line.text[0] == '\0' ? nullptr : line.text;
    // The document shows the settings read before the refusal.
    const TestPlan plan = plan_test(settings, 0);
    TestRecord record;
    record.plan = &plan;
    print_json_report(record, end);
  }
  usage_exit();
}

struct Suffix {
  char letter;
  std::uint64_t multiplier;
};

// Sizes and counts are binary, as the tool's units are.
constexpr Suffix binary_suffixes[] = {
  { 'k', 1024 },       { 'K', 1024 },       { 'm', 1048576 }, { 'M', 1048576 },
  { 'g', 1073741824 }, { 'G', 1073741824 }, { '\0', 0 },
};

// Link speeds are quoted in powers of ten.
constexpr Suffix decimal_suffixes[] = {
  { 'k', 1000 },       { 'K', 1000 },       { 'm', 1000000 }, { 'M', 1000000 },
  { 'g', 1000000000 }, { 'G', 1000000000 }, { '\0', 0 },
};

// Digits, then at most one letter of suffixes (none when null), then the
// end of the text; false as well when the value passes 64 bits.
static bool read_magnitude(const char* p, const Suffix* suffixes,
                           std::uint64_t* magnitude) {
  if (*p < '0' || *p > '9') {
    return false;
  }
  std::uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  if (suffixes != nullptr && *p != '\0') {
    for (const Suffix* s = suffixes; s->letter != '\0'; ++s) {
      if (*p == s->letter) {
        if (value > UINT64_MAX / s->multiplier) {
          return false;
        }
        value *= s->multiplier;
        ++p;
        break;
      }
    }
  }
  if (*p != '\0') {
    return false;
  }
  *magnitude = value;
  return true;
}

bool read_whole_number(const char* text, const NumberForm& form,
                       std::int64_t* value) {
  const char* p = text;
  bool negative = false;
  if (form.sign && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  std::uint64_t magnitude;
  if (!read_magnitude(p, form.binary_suffix ? binary_suffixes : nullptr,
                      &magnitude)) {
    return false;
  }
  // Past 2^62 no field can hold it, and the sign below cannot overflow.
  if (magnitude > (std::uint64_t{ 1 } << 62)) {
    return false;
  }
  std::int64_t signed_value = static_cast<std::int64_t>(magnitude);
  if (negative) {
    signed_value = -signed_value;
  }
  if (signed_value < form.min || signed_value > form.max) {
    return false;
  }
  *value = signed_value;
  return true;
}

bool read_seconds(const char* text, double* seconds) {
  const char* p = text;
  if (*p < '0' || *p > '9') {
    return false;
  }
  while (*p >= '0' && *p <= '9') {
    ++p;
  }
  if (*p == '.') {
    ++p;
    if (*p < '0' || *p > '9') {
      return false;
    }
    while (*p >= '0' && *p <= '9') {
      ++p;
    }
  }
  if (*p != '\0') {
    return false;
  }
  // Only digits and one point are left for the conversion, so no locale,
  // exponent, hexadecimal or infinity can reach it; a text too long for a
  // double comes back huge and is refused with the rest.
  const double value = std::strtod(text, nullptr);
  if (!(value > 0) || value > INT32_MAX) {
    return false;
  }
  *seconds = value;
  return true;
}

// The pacing's rate in bytes a second, headers of the shortest datagram
// added (up to 14 times the data), must fit in 64 bits; an exabit a
// second leaves room to spare and is far past any link.
constexpr std::uint64_t most_rate_bits = 1000000000000000000;

bool read_bit_rate(const char* text, std::uint64_t* bits) {
  std::uint64_t value;
  if (!read_magnitude(text, decimal_suffixes, &value) || value == 0) {
    return false;
  }
  *bits = value;
  return true;
}

// The forms each numeric letter takes. A negative count runs on until a
// write fails and a negative buffer size goes to the system as it is; a
// negative length is settled once the protocol is known. An alignment
// below zero would place the buffer start outside its block, and a port
// outside 1 to 65535 is nowhere anyone can reach.
constexpr NumberForm signed_size = { true, true, INT32_MIN, INT32_MAX };
constexpr NumberForm alignment = { false, true, 0, INT32_MAX };
constexpr NumberForm port_number = { false, false, 1, 65535 };
constexpr NumberForm test_count = { false, false, 1, INT32_MAX };
// Each test at once is a thread, a connection and a buffer of its own; a
// dozen is many-to-one, more is a load generator's job (and Windows keeps
// a fixed table of the sockets it waits on).
constexpr NumberForm client_count = { false, false, 1, 12 };
constexpr NumberForm stream_count = { false, false, 1, most_streams };

constexpr NumberForm segment_size = { false, false, 1, 65535 };
// A response holds at least its header.
constexpr NumberForm response_size = { false, true, rr_minimum_length,
                                       most_response_length };
constexpr NumberForm burst_count = { false, false, 1, most_burst };
// --load: the bulk streams beside the round trips, with the one stream of
// the round trips within the streams a test may have.
constexpr NumberForm load_count = { false, false, 1, most_streams - 1 };
// Shorter, a loopback's scheduling alone would lose responses.
constexpr double shortest_rr_timeout_seconds = 0.001;

// A byte or a DSCP as C writes numbers (and iperf3 reads them): decimal,
// hex after "0x", octal after a leading 0; false for anything else or
// past most.
static bool read_mark(const char* text, int most, int* value) {
  const char* p = text;
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && p[1] != '\0') {
    base = 8;
    ++p;
  }
  if (*p == '\0') {
    return false;
  }
  int v = 0;
  for (; *p != '\0'; ++p) {
    const char c = *p;
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : base;
    if (digit >= base || (v = v * base + digit) > most) {
      return false;
    }
  }
  *value = v;
  return true;
}

struct DscpName {
  const char* name;
  int value;
};

// RFC 2474's class selectors, RFC 2597's assured forwarding, RFC 3246's
// expedited forwarding, RFC 5865's voice admit and RFC 8622's lower effort.
constexpr DscpName dscp_names[] = {
  { "cs0", 0 },   { "cs1", 8 },   { "cs2", 16 },  { "cs3", 24 },
  { "cs4", 32 },  { "cs5", 40 },  { "cs6", 48 },  { "cs7", 56 },
  { "af11", 10 }, { "af12", 12 }, { "af13", 14 }, { "af21", 18 },
  { "af22", 20 }, { "af23", 22 }, { "af31", 26 }, { "af32", 28 },
  { "af33", 30 }, { "af41", 34 }, { "af42", 36 }, { "af43", 38 },
  { "ef", 46 },   { "va", 44 },   { "le", 1 },
};

static bool same_letters(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char lower = *a >= 'A' && *a <= 'Z' ? *a - 'A' + 'a' : *a;
    if (lower != *b) {
      return false;
    }
  }
  return *a == *b;
}

// A DSCP by its name (either case) or number, 0 to 63.
static bool read_dscp(const char* text, int* dscp) {
  for (const DscpName& row : dscp_names) {
    if (same_letters(text, row.name)) {
      *dscp = row.value;
      return true;
    }
  }
  return read_mark(text, 63, dscp);
}

// The value of option, or the usage exit naming both.
static std::int64_t option_number(const char* option, const char* text,
                                  const NumberForm& form) {
  std::int64_t value;
  if (!read_whole_number(text, form, &value)) {
    refuse(bad_value(option, text, nullptr));
  }
  return value;
}

static std::int32_t option_int32(const char* option, const char* text,
                                 const NumberForm& form) {
  return static_cast<std::int32_t>(option_number(option, text, form));
}

// The -l text that stands, for the line that refuses it.
static const char* buflen_text = nullptr;
// The same for --parallel and --cport.
static const char* parallel_text = nullptr;
static const char* cport_text = nullptr;

// Over TCP a read of 0 bytes is the end of the stream and a negative length
// reaches the socket layer as a huge or invalid one, so the receiver needs
// at least a byte and neither side may go below 0; a transmitter's 0 times
// bare calls. UDP raises any short length to its minimum instead, so that
// data never looks like a marker.
static void settle_buflen() {
  // Raised, a header would not fit the datagram; the user asked for less.
  if (settings.seq && settings.buflen < seq_minimum_buflen) {
    refuse(bad_value("-l", buflen_text, "--seq needs 20 or more"));
  }
  // Every request begins with the header a response echoes, so a shorter
  // one is raised to it, as a UDP length is to its minimum.
  if (settings.rr && settings.buflen < rr_minimum_length &&
      (settings.use_udp || settings.buflen >= 0)) {
    settings.buflen = rr_minimum_length;
  }
  if (settings.use_udp) {
    if (settings.buflen < udp_minimum_buflen) {
      settings.buflen = udp_minimum_buflen;
    }
    return;
  }
  if (settings.buflen < 0) {
    refuse(bad_value("-l", buflen_text, "TCP needs 0 or more"));
  }
  if (settings.buflen == 0 && !settings.sends) {
    refuse(bad_value("-l", buflen_text, "a TCP receiver needs 1 or more"));
  }
}

enum LongOption {
  long_help,
  long_version,
  long_time,
  long_interval,
  long_omit,
  long_json,
  long_rate,
  long_gso,
  long_gro,
  long_connect_timeout,
  long_seq,
  long_detail,
  long_zerocopy,
  long_skip_rx_copy,
  long_exchange,
  long_serve,
  long_idle,
  long_clients,
  long_max_time,
  long_reverse,
  long_parallel,
  long_logfile,
  long_timestamps,
  long_title,
  long_si,
  long_svg,
  long_bind,
  long_cport,
  long_ipv4,
  long_ipv6,
  long_congestion,
  long_mss,
  long_tos,
  long_dscp,
  long_key,
  long_allow,
  long_control,
  long_bidir,
  long_max_streams,
  long_max_rate,
  long_rr,
  long_response,
  long_burst,
  long_rr_timeout,
  long_load,
  long_load_reverse,
};

// Where a long option works; anywhere else it is refused. The transmitter
// and receiver sides are the sides that send and receive the data, so with
// --reverse an option of the transmitter's is given to -r; the connecting
// side is -t either way.
enum Side {
  either_side,
  transmitter_side,
  receiver_side,
  udp_transmitter_side,
  udp_receiver_side,
  udp_side,  // both sides, over UDP
  tcp_transmitter_side,
  connecting_side,
  listening_side,
  tcp_side,  // both sides, over TCP
};

struct SideText {
  const char* flags;   // in the help's side column
  const char* phrase;  // in the refusal: "works only on PHRASE"
  const char* reverse_phrase;  // the same, with --reverse given
};

// Indexed by Side.
constexpr SideText side_texts[] = {
  { "both", nullptr, nullptr },
  { "-t", "a transmitter (-t)", "the sending side (-r --reverse)" },
  { "-r", "a receiver (-r)", "the receiving side (-t --reverse)" },
  { "-t -u", "a UDP transmitter (-t -u)",
    "the UDP sending side (-r -u --reverse)" },
  { "-r -u", "a UDP receiver (-r -u)",
    "the UDP receiving side (-t -u --reverse)" },
  { "-u", "UDP (-u)", "UDP (-u)" },
  { "-t", "a TCP transmitter (-t)", "the TCP sending side (-r --reverse)" },
  { "-t", "a transmitter (-t)", "the connecting side (-t)" },
  { "-r", "a receiver (-r)", "the listening side (-r)" },
  { "both", "TCP (no -u)", "TCP (no -u)" },
};

// One row per long option: the name it is read by, the side it works on
// and its line in --help. A new long option is a row here and a case in
// apply_long_option.
struct LongOptionRow {
  const char* name;
  LongOption option;
  const char* value;  // the value's name in the help; null: it takes none
  Side side;
  const char* help;  // what it does, in the help
  // The value may only follow "=" and may be left out ("--serve",
  // "--serve=3"); the next argument is never taken for it.
  bool value_optional = false;
};

constexpr LongOptionRow long_options[] = {
  { "--time", long_time, "S", transmitter_side,
    "stop after S seconds instead of nbuf buffers" },
  { "--interval", long_interval, "S", either_side,
    "a line of figures every S seconds" },
  { "--omit", long_omit, "S", either_side,
    "leave the first S seconds out of every figure" },
  { "--json", long_json, nullptr, either_side,
    "one JSON document on stdout, no text report" },
  { "--rate", long_rate, "R", udp_transmitter_side,
    "pace to R bits/sec (k, M, G = 10^3, 10^6, 10^9)" },
  { "--gso", long_gso, nullptr, udp_transmitter_side,
    "hand the system many datagrams per call" },
  { "--gro", long_gro, nullptr, udp_receiver_side,
    "take the system's coalesced datagrams" },
  { "--seq", long_seq, nullptr, udp_side,
    "number the datagrams, for loss and jitter" },
  { "--detail", long_detail, nullptr, either_side,
    "loss and jitter, or TCP retransmits and rtt" },
  { "--connect-timeout", long_connect_timeout, "S", connecting_side,
    "give up a connect not made within S seconds" },
  { "--zerocopy", long_zerocopy, nullptr, tcp_transmitter_side,
    "TCP: send the pattern from a memory file, no copy" },
  { "--skip-rx-copy", long_skip_rx_copy, nullptr, receiver_side,
    "the system counts and drops the bytes, no copy" },
  { "--exchange", long_exchange, nullptr, either_side,
    "the receiver's figures go back to the transmitter" },
  { "--serve", long_serve, "N", listening_side,
    "run test after test; with =N, end after N", true },
  { "--idle", long_idle, "S", either_side,
    "end a test that moves nothing for S seconds" },
  { "--clients", long_clients, "N", listening_side,
    "with --serve and TCP: up to N tests at once" },
  { "--max-time", long_max_time, "S", listening_side,
    "with --serve: end a test running past S seconds" },
  { "--allow", long_allow, "PREFIXES", listening_side,
    "take peers from these only (10.0.0.0/8,::1,...)" },
  { "--parallel", long_parallel, "N", either_side,
    "N streams at once, 1 to 128, and their sum" },
  { "--reverse", long_reverse, nullptr, either_side,
    "-r sends, -t receives; -t/-r options go with the data" },
  { "--logfile", long_logfile, "FILE", either_side,
    "stdout's and stderr's lines go to the end of FILE" },
  { "--timestamps", long_timestamps, "F", either_side,
    "the time (strftime F, \"%c \") before figures lines", true },
  { "--title", long_title, "TEXT", either_side,
    "\"TEXT: \" before every line; \"title\" in --json" },
  { "--si", long_si, nullptr, either_side,
    "-f k, m, g in 10^3, 10^6, 10^9 bits, not binary" },
  { "--svg", long_svg, "FILE", either_side,
    "with --interval: a picture of the rates in FILE" },
  { "--bind", long_bind, "ADDR", either_side,
    "listen at ADDR only; -t: send from ADDR" },
  { "--cport", long_cport, "PORT", connecting_side,
    "send from PORT (--parallel: PORT, PORT+1, ...)" },
  { "--ipv4", long_ipv4, nullptr, either_side,
    "IPv4 only, for names and listening" },
  { "--ipv6", long_ipv6, nullptr, either_side,
    "IPv6 only, for names and listening" },
  { "--congestion", long_congestion, "NAME", tcp_side,
    "TCP congestion control NAME (cubic, reno, ...)" },
  { "--mss", long_mss, "N", tcp_side, "TCP maximum segment size N bytes" },
  { "--tos", long_tos, "N", either_side,
    "mark packets with TOS byte N (0-255, 0x..)" },
  { "--dscp", long_dscp, "NAME|N", either_side,
    "mark packets with DSCP NAME (ef, af11, cs1) or N" },
  { "--control", long_control, nullptr, either_side,
    "-t: send the whole test; -r --serve: take such tests" },
  { "--bidir", long_bidir, nullptr, connecting_side,
    "with --control: data both ways at once" },
  { "--max-streams", long_max_streams, "N", listening_side,
    "with --control: refuse tests of more streams (16)" },
  { "--max-rate", long_max_rate, "R", listening_side,
    "with --control: refuse UDP it sends faster (1G)" },
  { "--key", long_key, "FILE", either_side,
    "a control test's shared key, in FILE (mode 600)" },
  { "--rr", long_rr, nullptr, either_side,
    "request/response test of -l byte requests" },
  { "--response", long_response, "N", either_side,
    "with --rr: answers of N bytes (default -l)" },
  { "--burst", long_burst, "K", transmitter_side,
    "with --rr: K requests in flight, 1 to 64" },
  { "--rr-timeout", long_rr_timeout, "S", either_side,
    "with --rr: a later answer is lost (default 1)" },
  { "--load", long_load, "N", connecting_side,
    "with --rr --control: N bulk streams as load" },
  { "--load-reverse", long_load_reverse, nullptr, connecting_side,
    "with --load: the bulk streams go back" },
  { "--help", long_help, nullptr, either_side, "print this message on stdout" },
  { "--version", long_version, nullptr, either_side,
    "print the version on stdout" },
};

constexpr std::size_t long_option_count =
    sizeof long_options / sizeof long_options[0];

// The row whose name is the argument up to its "=" or its end; names are
// never abbreviated.
static const LongOptionRow* find_long_option(const char* argument) {
  const std::size_t length = std::strcspn(argument, "=");
  for (const LongOptionRow& row : long_options) {
    if (std::strlen(row.name) == length &&
        std::strncmp(row.name, argument, length) == 0) {
      return &row;
    }
  }
  return nullptr;
}

constexpr double shortest_interval_seconds = 0.01;
// The phase clock counts whole microseconds, and a deadline of 0 is none.
constexpr double shortest_run_seconds = 0.000001;

static double option_seconds(const char* option, const char* text) {
  double seconds;
  if (!read_seconds(text, &seconds)) {
    refuse(bad_value(option, text, nullptr));
  }
  return seconds;
}

// With no format, the C library's own date and time and a space. A format
// is refused when its result could pass the stamp's size, or when one C
// library would meet a conversion that the other gives.
constexpr std::size_t longest_timestamp_format = 64;

static const char* timestamp_format(const char* value) {
  if (value == nullptr) {
    return "%c ";
  }
  if (std::strlen(value) > longest_timestamp_format) {
    refuse(bad_value("--timestamps", value, "the longest is 64 characters"));
  }
  const char* bad = unsupported_conversion(value);
  if (bad != nullptr) {
    char why[128];
    std::snprintf(why, sizeof why,
                  "%.2s: the conversions are %%a %%A %%b %%B %%c %%d %%H %%I "
                  "%%j %%m %%M %%p %%S %%U %%w %%W %%x %%X %%y %%Y %%Z %%%%",
                  bad);
    refuse(bad_value("--timestamps", value, why));
  }
  return value;
}

[[noreturn]] static void help_exit() {
  help_heading();
  for (const LongOptionRow& row : long_options) {
    if (row.value_optional) {
      char name[64];
      std::snprintf(name, sizeof name, "%s[=%s]", row.name, row.value);
      help_line(name, nullptr, side_texts[row.side].flags, row.help);
    } else {
      help_line(row.name, row.value, side_texts[row.side].flags, row.help);
    }
  }
  help_end();
}

// argv[optind - 1] is a long option: its value is what follows "=", or
// else the next argument, taken whatever it looks like as a letter's is.
// given[] has a flag per row of long_options; the option's is set.
static void apply_long_option(options::Scanner* scan, int argc,
                              char* const argv[], bool given[]) {
  const char* argument = argv[scan->optind - 1];
  const LongOptionRow* row = find_long_option(argument);
  if (row == nullptr) {
    refuse(unknown_option(argument));
  }
  given[row - long_options] = true;
  const char* equals = std::strchr(argument, '=');
  const char* value = nullptr;
  if (row->value_optional) {
    value = equals != nullptr ? equals + 1 : nullptr;
  } else if (row->value != nullptr) {
    if (equals != nullptr) {
      value = equals + 1;
    } else if (scan->optind < argc) {
      value = argv[scan->optind++];
    } else {
      refuse(missing_value(row->name));
    }
  } else if (equals != nullptr) {
    refuse(unwanted_value(row->name));
  }
  switch (row->option) {
  case long_help:
    help_exit();
  case long_version:
    version_exit();
  case long_time:
    settings.run_seconds = option_seconds(row->name, value);
    if (settings.run_seconds < shortest_run_seconds) {
      refuse(bad_value(row->name, value, "the shortest time is 0.000001"));
    }
    break;
  case long_interval:
    settings.interval_seconds = option_seconds(row->name, value);
    // Shorter lines would be a flood, not a measurement.
    if (settings.interval_seconds < shortest_interval_seconds) {
      refuse(bad_value(row->name, value, "the shortest interval is 0.01"));
    }
    break;
  case long_omit:
    settings.omit_seconds = option_seconds(row->name, value);
    break;
  case long_json:
    settings.json = true;
    break;
  case long_rate:
    if (!read_bit_rate(value, &settings.rate_bits)) {
      refuse(bad_value(row->name, value, nullptr));
    }
    if (settings.rate_bits > most_rate_bits) {
      refuse(bad_value(row->name, value, "the most is 1000000000G"));
    }
    break;
  case long_gso:
    settings.gso = true;
    break;
  case long_gro:
    settings.gro = true;
    break;
  case long_connect_timeout:
    settings.connect_timeout_seconds = option_seconds(row->name, value);
    break;
  case long_seq:
    settings.seq = true;
    break;
  case long_detail:
    settings.detail = true;
    break;
  case long_zerocopy:
    settings.zerocopy = true;
    break;
  case long_skip_rx_copy:
    settings.skip_rx_copy = true;
    break;
  case long_exchange:
    settings.exchange = true;
    break;
  case long_serve:
    settings.serve = true;
    settings.serve_tests =
        value == nullptr ? 0 : option_int32(row->name, value, test_count);
    break;
  case long_idle:
    settings.idle_seconds = option_seconds(row->name, value);
    break;
  case long_clients:
    settings.clients = option_int32(row->name, value, client_count);
    break;
  case long_max_time:
    // 0 is no bound, as for no other time the options take.
    settings.max_time_seconds =
        std::strcmp(value, "0") == 0 ? 0 : option_seconds(row->name, value);
    break;
  case long_reverse:
    settings.reverse = true;
    break;
  case long_parallel:
    settings.streams = option_int32(row->name, value, stream_count);
    parallel_text = value;
    break;
  case long_logfile:
    if (value[0] == '\0') {
      refuse(bad_value(row->name, value, nullptr));
    }
    settings.logfile = value;
    break;
  case long_timestamps:
    settings.timestamp_format = timestamp_format(value);
    break;
  case long_title:
    // Any other line break would start a line without it.
    if (value[std::strcspn(value, "\r\n")] != '\0') {
      refuse(bad_value(row->name, value, "a line break"));
    }
    settings.title = value;
    break;
  case long_si:
    settings.si = true;
    break;
  case long_svg:
    if (value[0] == '\0') {
      refuse(bad_value(row->name, value, nullptr));
    }
    settings.svg_file = value;
    break;
  case long_bind:
    if (value[0] == '\0') {
      refuse(bad_value(row->name, value, nullptr));
    }
    settings.bind_host = value;
    break;
  case long_cport:
    settings.cport = static_cast<std::uint16_t>(
        option_number(row->name, value, port_number));
    cport_text = value;
    break;
  case long_ipv4:
    settings.family = net::family_ipv4;
    break;
  case long_ipv6:
    settings.family = net::family_ipv6;
    break;
  case long_congestion:
    // The system's names are shorter than its buffer for them.
    if (value[0] == '\0' || std::strlen(value) >= net::congestion_name_size) {
      refuse(bad_value(row->name, value, nullptr));
    }
    settings.congestion = value;
    break;
  case long_mss:
    settings.mss = option_int32(row->name, value, segment_size);
    break;
  case long_tos:
    if (!read_mark(value, 255, &settings.tos)) {
      refuse(bad_value(row->name, value, nullptr));
    }
    break;
  case long_dscp: {
    int dscp = 0;
    if (!read_dscp(value, &dscp)) {
      refuse(bad_value(row->name, value, nullptr));
    }
    settings.tos = dscp << 2;  // the byte's low two bits are ECN's
    break;
  }
  case long_control:
    settings.control = true;
    break;
  case long_bidir:
    settings.bidir = true;
    break;
  case long_max_streams:
    settings.max_streams = option_int32(row->name, value, stream_count);
    break;
  case long_max_rate:
    if (!read_bit_rate(value, &settings.max_rate_bits) ||
        settings.max_rate_bits > most_rate_bits) {
      refuse(bad_value(row->name, value, nullptr));
    }
    break;
  case long_key:
    // Only the name: the file is read and judged before the first test,
    // where a failure names it.
    if (value[0] == '\0') {
      refuse(bad_value(row->name, value, nullptr));
    }
    settings.key_file = value;
    break;
  case long_allow: {
    AllowRefusal why;
    if (!parse_allow_list(value, &settings.allow, &why)) {
      refuse(bad_value(row->name, value, why.text));
    }
    break;
  }
  case long_rr:
    settings.rr = true;
    break;
  case long_response:
    settings.response_length = option_int32(row->name, value, response_size);
    break;
  case long_burst:
    settings.burst = option_int32(row->name, value, burst_count);
    break;
  case long_load:
    settings.load = option_int32(row->name, value, load_count);
    break;
  case long_load_reverse:
    settings.load_reverse = true;
    break;
  case long_rr_timeout:
    settings.rr_timeout_seconds = option_seconds(row->name, value);
    if (settings.rr_timeout_seconds < shortest_rr_timeout_seconds) {
      refuse(bad_value(row->name, value, "the shortest is 0.001"));
    }
    break;
  }
}

static void apply_letter(int letter, const char* argument) {
  switch (letter) {
  case 't':
    set_side(&settings, transmit);
    break;
  case 'r':
    set_side(&settings, receive);
    break;
  case 'u':
    settings.use_udp = true;
    break;
  case 's':
    settings.move_data = !settings.move_data;
    break;
  case 'v':
    settings.verbose = true;
    break;
  case 'd':
    settings.socket_debug = true;
    break;
  case 'D':
    settings.nodelay = true;
    break;
  case 'B':
    settings.full_blocks = true;
    break;
  case 'T':
    settings.touch_data = true;
    break;
  case 'l':
    settings.buflen = option_int32("-l", argument, signed_size);
    buflen_text = argument;
    break;
  case 'n':
    settings.nbuf = option_int32("-n", argument, signed_size);
    settings.nbuf_given = true;
    break;
  case 'p':
    settings.port =
        static_cast<std::uint16_t>(option_number("-p", argument, port_number));
    break;
  case 'A':
    settings.align_modulus = option_int32("-A", argument, alignment);
    break;
  case 'O':
    settings.align_offset = option_int32("-O", argument, alignment);
    break;
  case 'b':
    settings.sockbufsize = option_int32("-b", argument, signed_size);
    break;
  case 'f':
    settings.rate_format = argument[0];
    break;
  default:
    usage_exit();
  }
}

// --clients runs tests side by side, which only a server does, and only
// TCP can: one UDP port takes every sender's datagrams into one loop.
// Under --serve nobody may hold the server, so an idle bound is the
// default there, and a bound on the whole test, which a trickle of bytes
// cannot stretch.
constexpr double serve_idle_seconds = 10;
constexpr double serve_max_time_seconds = 60;

static const char* name_of(LongOption option) {
  for (const LongOptionRow& row : long_options) {
    if (row.option == option) {
      return row.name;
    }
  }
  return "";
}

static bool was_given(const bool given[], LongOption option) {
  for (std::size_t i = 0; i < long_option_count; ++i) {
    if (long_options[i].option == option) {
      return given[i];
    }
  }
  return false;
}

static void settle_serving(const bool given[]) {
  if (was_given(given, long_clients) && !settings.serve) {
    refuse(wrong_side("--clients", "a receiver with --serve"));
  }
  if (settings.clients > 1 && settings.use_udp) {
    refuse(wrong_side("--clients", "a TCP receiver (-r)"));
  }
  if (was_given(given, long_max_time) && !settings.serve) {
    refuse(wrong_side("--max-time", "a receiver with --serve"));
  }
  if (settings.serve && !was_given(given, long_idle)) {
    settings.idle_seconds = serve_idle_seconds;
  }
  if (settings.serve && !was_given(given, long_max_time)) {
    settings.max_time_seconds = serve_max_time_seconds;
  }
  // A UDP transmitter never waits on its receiver: nothing to watch.
  if (was_given(given, long_idle) && settings.use_udp && settings.sends) {
    refuse(wrong_side("--idle", "a receiver or a TCP transmitter"));
  }
}

// The options a --control request carries to the side each serves, both
// sides' at once: the transmitter gives them all, whatever its direction.
static bool carried_by_request(LongOption option) {
  switch (option) {
  case long_time:
  case long_interval:
  case long_omit:
  case long_rate:
  case long_gso:
  case long_gro:
  case long_seq:
  case long_detail:
  case long_zerocopy:
  case long_skip_rx_copy:
  case long_reverse:
  case long_parallel:
    return true;
  default:
    return false;
  }
}

// --control on each side, --bidir and the limits: what each side can carry
// or serve. The transmitter's request says every setting both sides share;
// the options it cannot carry are refused here, not turned away late.
static void check_control(const bool given[]) {
  if (was_given(given, long_bidir) && !settings.control) {
    refuse(needs_option("--bidir", "--control"));
  }
  if (settings.bidir && settings.reverse) {
    refuse(options_conflict("--bidir", "--reverse"));
  }
  for (const LongOption limit : { long_max_streams, long_max_rate }) {
    if (was_given(given, limit) && !(settings.control && settings.serve)) {
      refuse(needs_option(name_of(limit), "--serve --control"));
    }
  }
  if (!settings.control) {
    return;
  }
  // --rr moves its requests with or without -s.
  if (!settings.move_data && !settings.rr) {
    refuse(needs_option("--control", "-s"));
  }
  if (settings.connects) {
    if (settings.exchange) {
      refuse(options_conflict("--control", "--exchange"));
    }
    return;
  }
  if (!settings.serve) {
    refuse(wrong_side("--control",
                      "a transmitter (-t) or a receiver with --serve"));
  }
  // A plain transmitter gets the server's own options: one TCP stream to
  // it, as a --clients server serves; the rest is the request's to say.
  const LongOption plain_only[] = { long_exchange, long_reverse,
                                    long_parallel };
  for (const LongOption option : plain_only) {
    if (was_given(given, option)) {
      refuse(options_conflict("--control", name_of(option)));
    }
  }
  if (settings.use_udp) {
    refuse(options_conflict("--control", "-u"));
  }
}

// The long options given on a side they do not serve, once -u and the role
// are known; the first in the table is told.
static void check_sides(const bool given[]) {
  const bool transmitter = settings.sends;
  for (std::size_t i = 0; i < long_option_count; ++i) {
    const Side side = long_options[i].side;
    if (settings.control && settings.connects &&
        carried_by_request(long_options[i].option)) {
      continue;  // the request gives it to whichever side it serves
    }
    const bool served =
        side == either_side || (side == transmitter_side && transmitter) ||
        (side == receiver_side && !transmitter) ||
        (side == udp_transmitter_side && settings.use_udp && transmitter) ||
        (side == udp_receiver_side && settings.use_udp && !transmitter) ||
        (side == udp_side && settings.use_udp) ||
        (side == tcp_transmitter_side && !settings.use_udp && transmitter) ||
        (side == connecting_side && settings.connects) ||
        (side == listening_side && !settings.connects) ||
        (side == tcp_side && !settings.use_udp);
    if (given[i] && !served) {
      refuse(wrong_side(long_options[i].name,
                        settings.reverse ? side_texts[side].reverse_phrase
                                         : side_texts[side].phrase));
    }
  }
}

// Options that each serve the side but not together. A receiver that
// drops the bytes in the kernel has none to touch (-T), no whole block
// in its buffer to wait for (-B) and no sequence header to read (--seq).
static void check_conflicts() {
  // A sender that stops after a count could end inside the omitted
  // seconds, with nothing left to report.
  if (settings.omit_seconds > 0 && settings.sends &&
      !(settings.run_seconds > 0)) {
    refuse(needs_option("--omit", "--time"));
  }
  const char* needs_bytes = settings.touch_data    ? "-T"
                            : settings.full_blocks ? "-B"
                            : settings.seq         ? "--seq"
                                                   : nullptr;
  if (settings.skip_rx_copy && needs_bytes != nullptr) {
    refuse(options_conflict("--skip-rx-copy", needs_bytes));
  }
  // A server runs a test of several streams, or one that it sends, one
  // at a time.
  if (settings.serve && settings.clients > 1 && settings.streams > 0) {
    refuse(options_conflict("--clients", "--parallel"));
  }
  if (settings.serve && settings.clients > 1 && settings.reverse) {
    refuse(options_conflict("--clients", "--reverse"));
  }
  // The document carries neither a time of day nor a unit.
  if (settings.json && settings.timestamp_format != nullptr) {
    refuse(options_conflict("--timestamps", "--json"));
  }
  if (settings.json && settings.si) {
    refuse(options_conflict("--si", "--json"));
  }
  // The picture's points are the interval lines'.
  if (settings.svg_file != nullptr && !(settings.interval_seconds > 0)) {
    refuse(needs_option("--svg", "--interval"));
  }
}

// --load: the server runs the round trips and the bulk streams beside
// them from one request, in two phases of --time.
static void check_load(const bool given[]) {
  if (settings.load == 0) {
    return;
  }
  if (!settings.control) {
    refuse(needs_option("--load", "--control"));
  }
  if (!(settings.run_seconds > 0)) {
    refuse(needs_option("--load", "--time"));
  }
  if (settings.use_udp) {
    refuse(options_conflict("--load", "-u"));
  }
  if (was_given(given, long_parallel)) {
    refuse(options_conflict("--load", "--parallel"));
  }
}

// --rr and the options only it takes; what a request/response test cannot
// be: the data go both ways already (--reverse), each request carries the
// --seq header, and the bulk test's own knobs have no place in it.
static void check_round_trips(const bool given[]) {
  for (const LongOption option :
       { long_response, long_burst, long_rr_timeout, long_load }) {
    if (was_given(given, option) && !settings.rr) {
      refuse(needs_option(name_of(option), "--rr"));
    }
  }
  if (was_given(given, long_load_reverse) && settings.load == 0) {
    refuse(needs_option("--load-reverse", "--load"));
  }
  if (!settings.rr) {
    return;
  }
  check_load(given);
  for (const LongOption option :
       { long_reverse, long_bidir, long_seq, long_exchange, long_omit,
         long_rate, long_gso, long_gro, long_zerocopy, long_skip_rx_copy }) {
    if (was_given(given, option)) {
      refuse(options_conflict("--rr", name_of(option)));
    }
  }
  // Over UDP its figures are the datagrams', which requests are not.
  if (settings.use_udp && settings.detail) {
    refuse(options_conflict("--rr", "--detail"));
  }
  // A request/response test moves its requests with or without -s.
  settings.move_data = true;
}

// The TCP knobs and the marks, where this system lacks or ignores them,
// and a congestion control the kernel lacks (or will not let this user
// have), refused with the system's reason on a socket of its own: before
// any test, in one line, rather than as a set-up failure.
static void check_system_options(const bool given[]) {
  struct Needed {
    LongOption option;
    net::Option system_option;
  };
  constexpr Needed needed[] = {
    { long_congestion, net::Option::congestion },
    { long_mss, net::Option::max_segment },
    { long_tos, net::Option::type_of_service },
    { long_dscp, net::Option::type_of_service },
  };
  for (const Needed& n : needed) {
    const char* why = net::option_missing(n.system_option);
    if (was_given(given, n.option) && why != nullptr) {
      refuse(unavailable_option(name_of(n.option), why));
    }
  }
  if (settings.congestion == nullptr) {
    return;
  }
  net::NetError error;
  const net::Socket probe = net::open_socket(net::family_ipv4, false, &error);
  if (probe == net::no_socket) {
    return;  // the test's own socket will say why
  }
  const bool taken = net::set_congestion(probe, settings.congestion, &error);
  net::close_socket(probe);
  if (!taken) {
    refuse(bad_value("--congestion", settings.congestion,
                     net::error_text(error).text));
  }
}

int read_options(int argc, char* const argv[]) {
  json_given = json_on_command_line(argc, argv);
  options::Scanner scan;
  // The arguments that are no options: the transmitter's host, and the
  // first that is one too many.
  const char* hosts[2] = { nullptr, nullptr };
  int host_count = 0;
  bool options_ended = false;
  bool given[long_option_count] = {};
  while (scan.optind < argc) {
    // Between arguments the dispatch sorts them; within a cluster of
    // letters the scanner goes on.
    if (*scan.optpos == '\0') {
      const char* argument = argv[scan.optind];
      if (options_ended || argument[0] != '-' || argument[1] == '\0') {
        if (host_count < 2) {
          hosts[host_count++] = argument;
        }
        ++scan.optind;
        continue;
      }
      if (argument[1] == '-') {
        ++scan.optind;
        if (argument[2] == '\0') {
          options_ended = true;
        } else {
          apply_long_option(&scan, argc, argv, given);
        }
        continue;
      }
    }
    int letter = options::getopt(&scan, argc, argv, option_string);
    if (letter == '?') {
      refuse(scanner_error_text(scan.error, scan.optopt));
    }
    apply_letter(letter, scan.optarg);
  }

  // Only now are -u, the role and the direction known, whatever order
  // they came in.
  set_direction(&settings, settings.reverse);
  if (!settings.connects && host_count > 0) {
    refuse(unexpected_argument(hosts[0]));
  }
  if (host_count > 1) {
    refuse(unexpected_argument(hosts[1]));
  }
  check_sides(given);
  check_control(given);
  check_conflicts();
  check_round_trips(given);
  if (was_given(given, long_ipv4) && was_given(given, long_ipv6)) {
    refuse(options_conflict("--ipv4", "--ipv6"));
  }
  if (was_given(given, long_tos) && was_given(given, long_dscp)) {
    refuse(options_conflict("--tos", "--dscp"));
  }
  check_system_options(given);
  settle_serving(given);
  // Each UDP stream has a port of its own, -p and the ones after it.
  if (settings.use_udp && settings.streams > 1 &&
      settings.port > 65536 - settings.streams) {
    refuse(bad_value("--parallel", parallel_text,
                     "UDP streams take ports past 65535"));
  }
  if (settings.cport > 0 && settings.streams > 1 &&
      settings.cport > 65536 - settings.streams) {
    refuse(
        bad_value("--cport", cport_text, "--parallel takes ports past 65535"));
  }
  if (settings.connects) {
    if (host_count == 0) {
      refuse(RefusalText());  // no host: the usage message says it
    }
    settings.host = hosts[0];
  }
  settle_buflen();
  // Last, once nothing is left to refuse: a refusal's line goes where
  // the user is looking.
  if (settings.logfile != nullptr) {
    const int error = start_log_file(settings.logfile);
    if (error != 0) {
      refuse(cannot_open("--logfile", settings.logfile, error));
    }
  }
  return scan.optind;
}
