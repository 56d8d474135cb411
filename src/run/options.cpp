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

// An alignment below zero would place the buffer start outside its block.
static std::int32_t alignment_value(const char* text) {
  std::int32_t value = decimal_value(text);
  if (value < 0) {
    usage_exit();
  }
  return value;
}

// The low 16 bits of the number as written, however long: the digits are
// taken modulo 65536, so no saturation can change the port.
static std::uint16_t port_value(const char* text) {
  bool negative;
  const char* p = digits_start(text, &negative);
  std::uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = (value * 10 + static_cast<std::uint32_t>(*p - '0')) & 0xffffu;
    ++p;
  }
  if (negative) {
    value = 0u - value;
  }
  return static_cast<std::uint16_t>(value);
}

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
  if (settings.buflen < 0 ||
      (settings.buflen == 0 && settings.role == receive)) {
    usage_exit();
  }
}

// --help and --version are answered before the scanner sees them: to it
// they end the options, and a bare "wrex --help" would then start a
// receiver that takes anyone's data. Every other argument beginning with
// "--" still ends the options.
static int next_option(int argc, char* const argv[]) {
  if (*options::optpos == '\0' && options::optind < argc) {
    const char* argument = argv[options::optind];
    if (std::strcmp(argument, "--help") == 0) {
      help_exit();
    }
    if (std::strcmp(argument, "--version") == 0) {
      version_exit();
    }
  }
  return options::getopt(argc, argv, option_string);
}

void read_options(int argc, char* const argv[]) {
  int letter;
  while ((letter = next_option(argc, argv)) != -1) {
    const char* argument = options::optarg;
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
      settings.buflen = decimal_value(argument);
      break;
    case 'n':
      settings.nbuf = decimal_value(argument);
      break;
    case 'p':
      settings.port = port_value(argument);
      break;
    case 'A':
      settings.align_modulus = alignment_value(argument);
      break;
    case 'O':
      settings.align_offset = alignment_value(argument);
      break;
    case 'b':
      settings.sockbufsize = decimal_value(argument);
      break;
    case 'f':
      settings.rate_format = argument[0];
      break;
    default:
      usage_exit();
    }
  }
  // Only now are -u and the role known, whatever order they came in.
  settle_buflen();
  // The transmitter's first argument left is its host; any after it, and
  // the receiver's, are not read.
  if (settings.role == transmit) {
    if (options::optind >= argc) {
      usage_exit();
    }
    settings.host = argv[options::optind];
  }
}
