#include "run/options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/messages.h"
#include "run/settings.h"

namespace options {

int optind = 1;
const char* optpos = "";
const char* optarg = nullptr;
int optopt = 0;
int opterr = 1;

static void report_error(const char* message) {
  if (opterr != 0) {
    scanner_error(message, optopt);
  }
}

int getopt(int argc, char* const argv[], const char* optstring) {
  if (*optpos == '\0') {
    if (optind >= argc) {
      return -1;
    }
    const char* argument = argv[optind];
    if (argument[0] != '-') {
      return -1;
    }
    if (argument[1] == '\0') {
      return -1;
    }
    if (argument[1] == '-') {
      ++optind;
      return -1;
    }
    optpos = argument + 1;
  }
  optopt = static_cast<unsigned char>(*optpos++);
  const char* letter = optopt == ':' ? nullptr : std::strchr(optstring, optopt);
  if (letter == nullptr) {
    if (*optpos == '\0') {
      ++optind;
    }
    report_error("illegal option");
    return '?';
  }
  if (letter[1] != ':') {
    optarg = nullptr;
    if (*optpos == '\0') {
      ++optind;
    }
    return optopt;
  }
  if (*optpos != '\0') {
    optarg = optpos;
  } else {
    ++optind;
    if (optind >= argc) {
      optpos = "";
      report_error("option requires an argument");
      return '?';
    }
    optarg = argv[optind];
  }
  optpos = "";
  ++optind;
  return optopt;
}

}  // namespace options

const char option_string[] = "drstuvBDTb:f:l:n:p:A:O:";

// Past leading white space and one sign, as the C library's conversion
// reads them: where the digits begin.
static const char* digits_start(const char* text, bool* negative) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
    ++p;
  }
  *negative = false;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  return p;
}

std::int32_t decimal_value(const char* text) {
  bool negative;
  const char* p = digits_start(text, &negative);
  std::int64_t value = 0;
  constexpr std::int64_t limit = std::int64_t{ INT32_MAX } + 1;
  while (*p >= '0' && *p <= '9') {
    if (value < limit) {
      value = value * 10 + (*p - '0');
    }
    ++p;
  }
  if (negative) {
    value = -value;
  }
  if (value > INT32_MAX) {
    return INT32_MAX;
  }
  if (value < INT32_MIN) {
    return INT32_MIN;
  }
  return static_cast<std::int32_t>(value);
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

// The value of option, or the usage exit naming both.
static std::int64_t option_number(const char* option, const char* text,
                                  const NumberForm& form) {
  std::int64_t value;
  if (!read_whole_number(text, form, &value)) {
    bad_value(option, text, nullptr);
    usage_exit();
  }
  return value;
}

static std::int32_t option_int32(const char* option, const char* text,
                                 const NumberForm& form) {
  return static_cast<std::int32_t>(option_number(option, text, form));
}

// The -l text that stands, for the line that refuses it.
static const char* buflen_text = nullptr;

// Over TCP a read of 0 bytes is the end of the stream and a negative length
// reaches the socket layer as a huge or invalid one, so the receiver needs
// at least a byte and neither side may go below 0; a transmitter's 0 times
// bare calls. UDP raises any short length to its minimum instead, so that
// data never looks like a marker.
static void settle_buflen() {
  if (settings.use_udp) {
    if (settings.buflen < udp_minimum_buflen) {
      settings.buflen = udp_minimum_buflen;
    }
    return;
  }
  if (settings.buflen < 0) {
    bad_value("-l", buflen_text, "TCP needs 0 or more");
    usage_exit();
  }
  if (settings.buflen == 0 && settings.role == receive) {
    bad_value("-l", buflen_text, "a TCP receiver needs 1 or more");
    usage_exit();
  }
}

enum LongOption {
  long_help,
  long_version,
  long_time,
  long_interval,
  long_json,
  long_rate,
  long_gso,
  long_gro,
  long_zerocopy,
  long_skip_rx_copy,
};

struct LongOptionRow {
  const char* name;
  LongOption option;
  bool takes_value;
};

constexpr LongOptionRow long_options[] = {
  { "--help", long_help, false }, { "--version", long_version, false },
  { "--time", long_time, true },  { "--interval", long_interval, true },
  { "--json", long_json, false }, { "--rate", long_rate, true },
  { "--gso", long_gso, false },   { "--gro", long_gro, false },
  { "--zerocopy", long_zerocopy, false },
  { "--skip-rx-copy", long_skip_rx_copy, false },
};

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

static double option_seconds(const char* option, const char* text) {
  double seconds;
  if (!read_seconds(text, &seconds)) {
    bad_value(option, text, nullptr);
    usage_exit();
  }
  return seconds;
}

// argv[optind - 1] is a long option: its value is what follows "=", or
// else the next argument, taken whatever it looks like as a letter's is.
static void apply_long_option(int argc, char* const argv[]) {
  const char* argument = argv[options::optind - 1];
  const LongOptionRow* row = find_long_option(argument);
  if (row == nullptr) {
    unknown_option(argument);
    usage_exit();
  }
  const char* equals = std::strchr(argument, '=');
  const char* value = nullptr;
  if (row->takes_value) {
    if (equals != nullptr) {
      value = equals + 1;
    } else if (options::optind < argc) {
      value = argv[options::optind++];
    } else {
      missing_value(row->name);
      usage_exit();
    }
  } else if (equals != nullptr) {
    unwanted_value(row->name);
    usage_exit();
  }
  switch (row->option) {
  case long_help:
    help_exit();
  case long_version:
    version_exit();
  case long_time:
    settings.run_seconds = option_seconds(row->name, value);
    break;
  case long_interval:
    settings.interval_seconds = option_seconds(row->name, value);
    // Shorter lines would be a flood, not a measurement.
    if (settings.interval_seconds < shortest_interval_seconds) {
      bad_value(row->name, value, "the shortest interval is 0.01");
      usage_exit();
    }
    break;
  case long_json:
    settings.json = true;
    break;
  case long_rate:
    if (!read_bit_rate(value, &settings.rate_bits)) {
      bad_value(row->name, value, nullptr);
      usage_exit();
    }
    break;
  case long_gso:
    settings.gso = true;
    break;
  case long_gro:
    settings.gro = true;
    break;
  case long_zerocopy:
    settings.zerocopy = true;
    break;
  case long_skip_rx_copy:
    settings.skip_rx_copy = true;
    break;
  }
}

static void apply_letter(int letter, const char* argument) {
  switch (letter) {
  case 't':
    settings.role = transmit;
    break;
  case 'r':
    settings.role = receive;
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

// The long options that serve one side, once -u and the role are known.
static void check_sides() {
  const bool udp_transmitter = settings.use_udp && settings.role == transmit;
  const bool udp_receiver = settings.use_udp && settings.role == receive;
  const char* option = nullptr;
  const char* side = nullptr;
  if (settings.run_seconds > 0 && settings.role != transmit) {
    option = "--time";
    side = "a transmitter (-t)";
  } else if (settings.rate_bits > 0 && !udp_transmitter) {
    option = "--rate";
    side = "a UDP transmitter (-t -u)";
  } else if (settings.gso && !udp_transmitter) {
    option = "--gso";
    side = "a UDP transmitter (-t -u)";
  } else if (settings.gro && !udp_receiver) {
    option = "--gro";
    side = "a UDP receiver (-r -u)";
  } else if (settings.zerocopy &&
             (settings.use_udp || settings.role != transmit)) {
    option = "--zerocopy";
    side = "a TCP transmitter (-t)";
  } else if (settings.skip_rx_copy && settings.role != receive) {
    option = "--skip-rx-copy";
    side = "a receiver (-r)";
  }
  if (option != nullptr) {
    wrong_side(option, side);
    usage_exit();
  }
  // A receiver that drops the bytes in the kernel has none to touch (-T)
  // and no whole block in its buffer to wait for (-B).
  const char* needs_bytes = settings.touch_data    ? "-T"
                            : settings.full_blocks ? "-B"
                                                   : nullptr;
  if (settings.skip_rx_copy && needs_bytes != nullptr) {
    options_conflict("--skip-rx-copy", needs_bytes);
    usage_exit();
  }
}

void read_options(int argc, char* const argv[]) {
  // The arguments that are no options: the transmitter's host, and the
  // first that is one too many.
  const char* hosts[2] = { nullptr, nullptr };
  int host_count = 0;
  bool options_ended = false;
  while (options::optind < argc) {
    // Between arguments the dispatch sorts them; within a cluster of
    // letters the scanner goes on.
    if (*options::optpos == '\0') {
      const char* argument = argv[options::optind];
      if (options_ended || argument[0] != '-' || argument[1] == '\0') {
        if (host_count < 2) {
          hosts[host_count++] = argument;
        }
        ++options::optind;
        continue;
      }
      if (argument[1] == '-') {
        ++options::optind;
        if (argument[2] == '\0') {
          options_ended = true;
        } else {
          apply_long_option(argc, argv);
        }
        continue;
      }
    }
    int letter = options::getopt(argc, argv, option_string);
    apply_letter(letter, options::optarg);
  }

  // Only now are -u and the role known, whatever order they came in.
  if (settings.role == receive && host_count > 0) {
    unexpected_argument(hosts[0]);
    usage_exit();
  }
  if (host_count > 1) {
    unexpected_argument(hosts[1]);
    usage_exit();
  }
  check_sides();
  if (settings.role == transmit) {
    if (host_count == 0) {
      usage_exit();
    }
    settings.host = hosts[0];
  }
  settle_buflen();
}
