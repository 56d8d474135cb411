// What a serving receiver and a controlling transmitter make of bytes from
// the control connection: the header, a request, a refusal, a figures
// message and a UDP stream's hello. The input is all of them at once, so
// one corpus serves every decoder. Whatever came, a decoder that believes
// its bytes gives what its encoder turns back into the same message, and
// a refusal made of what it found is one the other side believes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "setup/control_record.h"

static void require(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

static bool same_request(const ControlRequest& a, const ControlRequest& b) {
  return a.use_udp == b.use_udp && a.buflen == b.buflen &&
         a.nbuf_given == b.nbuf_given && (!a.nbuf_given || a.nbuf == b.nbuf) &&
         a.run_ms == b.run_ms &&
         a.receive_sockbufsize == b.receive_sockbufsize &&
         a.full_blocks == b.full_blocks && a.touch_data == b.touch_data &&
         a.gro == b.gro && a.skip_rx_copy == b.skip_rx_copy &&
         a.send_sockbufsize == b.send_sockbufsize && a.nodelay == b.nodelay &&
         a.rate_bits == b.rate_bits && a.gso == b.gso &&
         a.zerocopy == b.zerocopy && a.seq == b.seq && a.streams == b.streams &&
         a.direction == b.direction && a.interval_ms == b.interval_ms &&
         a.detail == b.detail && a.omit_ms == b.omit_ms && a.rr == b.rr &&
         a.response_length == b.response_length && a.burst == b.burst &&
         a.rr_timeout_ms == b.rr_timeout_ms && a.load == b.load &&
         a.load_reverse == b.load_reverse;
}

static bool printable_text(const char* text, std::size_t most) {
  const std::size_t n = std::strlen(text);
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7e) {
      return false;
    }
  }
  return n <= most;
}

// A refusal of reason and detail goes out and comes back as it was.
static void check_refusal_of(ControlReason reason, const char* detail) {
  unsigned char wire[control_message_most];
  const std::int32_t n = encode_refusal(reason, detail, wire);
  require(n > control_header_length && n <= control_message_most);
  ControlHeader h;
  require(read_control_header(wire, false, &h) && h.length == n &&
          h.kind == ControlKind::refuse);
  ControlReason back = ControlReason::none;
  char text[control_detail_most + 1];
  require(decode_refusal(wire + control_header_length,
                         n - control_header_length, &back, text));
  require(back == reason && std::strcmp(text, detail) == 0);
  char line[300];
  refusal_text(reason, text, line, sizeof line);
  require(printable_text(line, sizeof line - 1));
}

static void check_request(const unsigned char* data, std::int32_t n) {
  ControlRequest r;
  r.streams = -7;  // no decode sets it so: it shows what was left alone
  const RequestDecode d = decode_request(data, n, &r);
  require(printable_text(d.detail, sizeof d.detail - 1));
  if (d.reason != ControlReason::none) {
    require(r.streams == -7);
    require(d.reason == ControlReason::unknown_tag ||
            d.reason == ControlReason::unknown_version ||
            d.reason == ControlReason::bad_request ||
            d.reason == ControlReason::give_rate);
    check_refusal_of(d.reason, d.detail);
    return;
  }
  // Believed: every value is in its range, and the request goes back out
  // as a message that reads the same.
  require(r.buflen >= 1 && r.streams >= 0 && r.run_ms <= 0x7fffffff &&
          (!r.nbuf_given || r.nbuf >= 1) &&
          static_cast<unsigned>(r.direction) <= 2);
  require(!r.use_udp || (r.buflen >= 5 && r.buflen <= 65507));
  require(!r.rr || (r.buflen >= 20 && r.burst >= 1 && r.burst <= 64 &&
                    r.rr_timeout_ms >= 1 && r.response_length >= 0));
  require(r.load == 0 || (r.rr && r.run_ms > 0 && !r.use_udp));
  unsigned char wire[control_message_most];
  const std::int32_t length = encode_request(r, wire);
  require(length >= control_header_length && length <= n);
  ControlRequest again;
  require(decode_request(wire, length, &again).reason == ControlReason::none);
  require(same_request(r, again));
}

static void check_refusal_body(const unsigned char* data, std::int32_t n) {
  ControlReason reason = ControlReason::none;
  char detail[control_detail_most + 1];
  if (decode_refusal(data, n, &reason, detail)) {
    require(reason != ControlReason::none);
    require(printable_text(detail, control_detail_most));
    require(static_cast<std::int32_t>(std::strlen(detail)) == n - 1);
    check_refusal_of(reason, detail);
  }
}

static void check_figures_body(const unsigned char* data, std::int32_t n) {
  int direction = -1;
  int stream = -1;
  ExchangedFigures f;
  if (!decode_figures_message(data, n, &direction, &stream, &f)) {
    require(direction == -1 && stream == -1);
    return;
  }
  require((direction == 0 || direction == 1) && stream >= 0 &&
          stream <= 0xffff);
  unsigned char wire[control_message_most];
  const std::int32_t length =
      encode_figures_message(direction, stream, f, wire);
  require(length > control_header_length);
  int direction_again = -1;
  int stream_again = -1;
  ExchangedFigures g;
  require(decode_figures_message(wire + control_header_length,
                                 length - control_header_length,
                                 &direction_again, &stream_again, &g));
  require(direction_again == direction && stream_again == stream &&
          g.totals.bytes_moved == f.totals.bytes_moved &&
          g.totals.io_calls == f.totals.io_calls &&
          g.real_microseconds == f.real_microseconds &&
          g.datagrams_received == f.datagrams_received &&
          g.datagrams_lost == f.datagrams_lost &&
          g.jitter_nanoseconds == f.jitter_nanoseconds &&
          g.datagrams_duplicated == f.datagrams_duplicated);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Past two messages nothing new is reached; the bound keeps runs fast.
  if (size > 2 * control_message_most) {
    return 0;
  }
  const std::int32_t n = static_cast<std::int32_t>(size);
  for (std::int32_t k = 1; k <= n && k <= control_header_length; ++k) {
    const bool start = is_control_request_start(data, k);
    require(!start || data[0] == 'w');
  }
  if (size >= static_cast<std::size_t>(control_header_length)) {
    for (const bool from_transmitter : { true, false }) {
      ControlHeader h;
      if (read_control_header(data, from_transmitter, &h)) {
        require(h.length >= control_header_length &&
                h.length <= control_message_most);
        require(!from_transmitter || is_control_request_start(data, n));
      }
    }
  }
  check_request(data, n);
  check_refusal_body(data, n);
  check_figures_body(data, n);
  unsigned char token[control_token_length];
  int stream = -1;
  if (read_stream_hello(data, n, token, &stream)) {
    require(stream >= 0 && stream <= 0xffff);
    unsigned char hello[control_stream_hello_length];
    encode_stream_hello(token, stream, hello);
    require(std::memcmp(hello, data, control_stream_hello_length) == 0);
  }
  return 0;
}
