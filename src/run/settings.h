// Everything the command line sets, once for the process.
#pragma once

#include <cstdint>

constexpr int receive = 0;
constexpr int transmit = 1;

// A datagram of 1 to 4 bytes is a marker, never data, so UDP data is at
// least one byte longer.
constexpr std::int32_t marker_length = 4;
constexpr std::int32_t udp_minimum_buflen = marker_length + 1;

struct RunSettings {
  std::int32_t buflen = 8192;  // bytes per network read and write
  std::int32_t nbuf = 2048;  // buffers to write; the transmitter counts it down
  std::int32_t align_offset = 0;  // buffer start past the alignment boundary
  std::int32_t align_modulus = 16384;  // alignment of the buffer; 0 for none
  std::int32_t use_udp = 0;  // datagrams instead of a stream
  std::int32_t socket_debug = 0;  // -d: the socket debug option, 1 for on
  std::uint16_t port = 5001;  // port to send to or listen at
  std::int32_t move_data = 0;  // -s: source (or sink) a pattern at all
  std::int32_t verbose = 0;  // CPU and buffer address lines in the report
  std::int32_t nodelay = 0;  // TCP_NODELAY on the transmitter
  std::int32_t full_blocks = 0;  // TCP reads wait for a whole buflen block
  std::int32_t sockbufsize = 0;  // socket buffer size to request; 0 for none
  char rate_format = 'K';  // unit letter of every rate
  std::int32_t touch_data = 0;  // the receiver reads every byte it receives
  int role = receive;  // transmit or receive
};

extern RunSettings settings;

// "-t" or "-r", for every message that names the side.
const char* role_tag();
