#include "settings/plan.h"

TestPlan plan_test(const RunSettings& s, int stream_index) {
  TestPlan p;
  p.use_udp = s.use_udp;
  p.buflen = s.buflen;
  p.nbuf = s.nbuf;
  p.nbuf_given = s.nbuf_given;
  p.run_seconds = s.run_seconds;
  p.omit_seconds = s.omit_seconds;
  p.interval_seconds = s.interval_seconds;
  p.idle_seconds = s.idle_seconds;
  p.detail = s.detail;
  p.seq = s.seq;
  p.exchange = s.exchange;
  p.connects = s.connects;
  p.sends = s.sends;
  p.reverse = s.reverse;
  p.streams = s.streams;
  p.stream = stream_index;
  p.one_of_several = s.streams != 0;
  // Over UDP each stream of --parallel has a port of its own.
  p.port_offset = s.use_udp && stream_index > 0
                      ? static_cast<std::uint16_t>(stream_index - 1)
                      : 0;
  p.align_offset = s.align_offset;
  p.align_modulus = s.align_modulus;
  p.move_data = s.move_data;
  p.touch_data = s.touch_data;
  p.full_blocks = s.full_blocks;
  p.skip_rx_copy = s.skip_rx_copy;
  p.zerocopy = s.zerocopy;
  p.sockbufsize = s.sockbufsize;
  p.rate_bits = s.rate_bits;
  p.gso = s.gso;
  p.gro = s.gro;
  p.port = s.port;
  p.host = s.host;
  p.bind_host = s.bind_host;
  p.cport = s.cport;
  p.family = s.family;
  p.congestion = s.congestion;
  p.mss = s.mss;
  p.tos = s.tos;
  p.socket_debug = s.socket_debug;
  p.nodelay = s.nodelay;
  p.connect_timeout_seconds = s.connect_timeout_seconds;
  p.rr = s.rr;
  p.response_length = s.response_length > 0 ? s.response_length : s.buflen;
  p.burst = s.burst;
  p.rr_timeout_seconds = s.rr_timeout_seconds;
  return p;
}
