#include "run/options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/settings.h"

namespace options {

int optind = 1;
const char* optpos = "";
const char* optarg = nullptr;
int optopt = 0;
int opterr = 1;

static void scanner_error(const char* message) {
  if (opterr != 0) {
    std::fprintf(stderr, "%s: %s: %c\n", "getopt", message, optopt);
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
    scanner_error("illegal option");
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
      scanner_error("option requires an argument");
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

void usage_exit() {
  std::fputs(usage_message, stderr);
  std::exit(1);
}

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
// bare calls. UDP raises any short length to its minimum instead.
static void check_buflen() {
  if (settings.use_udp) {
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
      std::fputs(usage_message, stdout);
      std::exit(0);
    }
    if (std::strcmp(argument, "--version") == 0) {
      std::fputs("wrex " WREX_VERSION "\n", stdout);
      std::exit(0);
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
      settings.use_udp = 1;
      break;
    case 's':
      settings.move_data = !settings.move_data;
      break;
    case 'v':
      settings.verbose = 1;
      break;
    case 'd':
      settings.socket_debug = 1;
      break;
    case 'D':
      settings.nodelay = 1;
      break;
    case 'B':
      settings.full_blocks = 1;
      break;
    case 'T':
      settings.touch_data = 1;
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
  check_buflen();
}
