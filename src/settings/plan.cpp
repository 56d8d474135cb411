/*
 * Builds the settings of one test as a value of its own. plan_test copies the command line's
 * settings and works out the few fields that depend on the stream; plan_from_request starts from
 * that copy and overwrites what the request decides, so a field it does not assign keeps the
 * server's value. Strings such as host and congestion are copied as pointers, so their text must
 * outlive the plan.
 */
#include "settings/plan.h"

#include "setup/control_record.h"

// Over UDP stream 3 gets port_offset 2, while streams 0 and 1 both get 0.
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
  // controlled and the load fields are not set here and keep their defaults.
  return p;
}

TestPlan plan_from_request(const RunSettings& s, const ControlRequest& r,
                           int direction, int stream, int place) {
  TestPlan p = plan_test(s, 0);
  p.controlled = true;
  p.use_udp = r.use_udp;
  p.buflen = r.buflen;
  p.nbuf = r.nbuf;
  p.nbuf_given = r.nbuf_given;
  // The sender's length: a receiver reads to the end, as without --control.
  p.run_seconds = direction == 1 ? r.run_ms / 1000.0 : 0;
  // The request counts in milliseconds, the plan in seconds: 1500 becomes 1.5.
  p.omit_seconds = r.omit_ms / 1000.0;
  p.interval_seconds = r.interval_ms / 1000.0;
  p.detail = r.detail;
  p.seq = r.seq;
  p.exchange = false;  // the figures go back on the control connection
  p.connects = false;
  p.sends = direction == 1;
  p.reverse = false;   // no hello: the token stands for it
  p.streams = r.streams;
  p.stream = stream;
  p.one_of_several = false;  // every stream came before the data moves
  // place is used as it comes, without the minus one of plan_test: place 2 gives offset 2.
  p.port_offset = static_cast<std::uint16_t>(r.use_udp ? place : 0);
  // The options of both sides are cleared first and only those of this plan's direction filled in
  // below. The server's own command line thus cannot leak into the test, and a sending plan keeps
  // gro and full_blocks off.
  p.move_data = true;
  p.touch_data = false;
  p.full_blocks = false;
  p.skip_rx_copy = false;
  p.gro = false;
  p.zerocopy = false;
  p.gso = false;
  p.nodelay = false;
  p.rate_bits = 0;
  if (p.sends) {
    p.sockbufsize = r.send_sockbufsize;
    p.nodelay = r.nodelay;
    p.rate_bits = r.rate_bits;
    p.gso = r.gso;
    p.zerocopy = r.zerocopy;
  } else {
    p.sockbufsize = r.receive_sockbufsize;
    p.full_blocks = r.full_blocks;
    p.touch_data = r.touch_data;
    p.gro = r.gro;
    p.skip_rx_copy = r.skip_rx_copy;
  }
  return p;
}
