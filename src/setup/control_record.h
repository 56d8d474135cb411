// The messages of --control, both ways on the control connection: a
// transmitter's request for the whole test, and the receiver's answers.
// Every message has the same header, in network byte order:
//
//   offset size field
//        0    4 magic: "wrxq" from the transmitter, "wrxa" from the receiver
//        4    1 version, 1
//        5    1 kind (ControlKind)
//        6    2 length of the whole message, header included, 8 to 1024
//        8  ... body, length - 8 bytes
//
// Neither magic is the pattern's first bytes, the --reverse hello nor a
// marker, so a serving receiver tells a request from a plain
// transmitter's data by its first bytes. A request's body is a list of
// fields, each a tag (2 bytes), a length (2 bytes) and a value, so later
// fields come without a new version; see decode_request for the tags.
// These are pure functions over bytes: the flow that sends and reads them
// is the caller's.
#pragma once

#include <cstdint>

#include "measure/figures_record.h"

constexpr std::int32_t control_header_length = 8;
constexpr std::int32_t control_message_most = 1024;
constexpr std::int32_t control_body_most =
    control_message_most - control_header_length;
constexpr unsigned char control_version = 1;
constexpr std::int32_t control_token_length = 16;
constexpr std::int32_t control_challenge_length = 32;
constexpr std::int32_t control_mac_length = 32;
// A refusal's detail: printable ASCII, no longer than this.
constexpr std::int32_t control_detail_most = 200;
// A UDP stream's hello: "wrxt", the token, the stream (2 bytes).
constexpr std::int32_t control_stream_hello_length =
    4 + control_token_length + 2;

enum class ControlKind : std::uint8_t {
  // From the transmitter.
  request = 1,     // the test, as fields
  key_answer = 2,  // HMAC over the challenge and the request, or empty
  stop = 3,        // an interrupt: end the test and report
  sent = 4,        // the UDP sending has ended, markers included
  // From the receiver.
  accept = 16,     // the token
  refuse = 17,     // a reason and its detail
  challenge = 18,  // random bytes to answer with the key
  figures = 19,    // one stream's figures of one direction
  done = 20,       // every figures message was sent
  ready = 21,      // every stream of the test came: the data may move
};

enum class ControlReason : std::uint8_t {
  none = 0,
  busy = 1,
  over_limit = 2,
  not_allowed = 3,
  unknown_version = 4,
  unknown_tag = 5,
  bad_request = 6,
  wrong_key = 7,
  not_enabled = 8,
  give_rate = 9,
};

enum class ControlDirection : std::uint8_t {
  forward = 0,
  reverse = 1,
  bidir = 2
};

// The test as the transmitter asks for it. The receiving and sending
// sides' options are named for the side, whichever host that is.
struct ControlRequest {
  bool use_udp = false;
  std::int32_t buflen = 8192;  // -l
  bool nbuf_given = false;     // -n was given; else the time or the default
  std::int32_t nbuf = 2048;    // -n
  std::uint32_t run_ms = 0;    // --time, 0 for none
  std::int32_t receive_sockbufsize = 0;  // the receiving side's -b
  bool full_blocks = false;              // -B
  bool touch_data = false;               // -T
  bool gro = false;
  bool skip_rx_copy = false;
  std::int32_t send_sockbufsize = 0;  // the sending side's -b
  bool nodelay = false;               // -D
  std::uint64_t rate_bits = 0;        // --rate, 0 for none
  bool gso = false;
  bool zerocopy = false;
  bool seq = false;
  std::int32_t streams = 0;  // --parallel, 0 for none
  ControlDirection direction = ControlDirection::forward;
  std::uint32_t interval_ms = 0;  // --interval, 0 for none
  bool detail = false;
  std::uint32_t omit_ms = 0;  // --omit
  // --rr: a request/response test of -l byte requests, and what only it
  // takes. response_length 0 is -l's. load: --load's bulk streams beside
  // the round trips after the first quarter of --time, sent as the
  // requests go or, with load_reverse, the other way.
  bool rr = false;
  std::int32_t response_length = 0;  // --response
  std::int32_t burst = 1;            // --burst
  std::uint32_t rr_timeout_ms = 1000;  // --rr-timeout
  std::int32_t load = 0;               // --load, 0 for none
  bool load_reverse = false;           // --load-reverse
};

// The tags of a request's fields.
enum ControlTag : std::uint16_t {
  tag_protocol = 1,
  tag_buflen = 2,
  tag_nbuf = 3,
  tag_time_ms = 4,
  tag_receive_sockbufsize = 5,
  tag_full_blocks = 6,
  tag_touch_data = 7,
  tag_gro = 8,
  tag_skip_rx_copy = 9,
  tag_send_sockbufsize = 10,
  tag_nodelay = 11,
  tag_rate_bits = 12,
  tag_gso = 13,
  tag_zerocopy = 14,
  tag_seq = 15,
  tag_streams = 16,
  tag_direction = 17,
  tag_interval_ms = 18,
  tag_detail = 19,
  tag_omit_ms = 20,
  tag_rr = 21,
  tag_response = 22,
  tag_burst = 23,
  tag_rr_timeout_ms = 24,
  tag_load = 25,
  tag_load_reverse = 26,
  tag_most = 26,  // the highest tag this side knows
};

struct ControlHeader {
  ControlKind kind = ControlKind::request;  // as read: any byte
  std::uint8_t version = 0;                 // as read
  std::int32_t length = 0;                  // 8 to 1024
};

// Whether the first n bytes (n >= 1) agree with the request's magic, as
// far as they go: a serving receiver's first read may be shorter than it.
bool is_control_request_start(const unsigned char* data, std::int32_t n);

// The header in the 8 bytes at data: false unless it has the magic of the
// side named (the transmitter's "wrxq", else "wrxa") and a length of 8 to
// 1024. A version other than 1 is returned as read, for the caller to
// refuse with unknown_version.
bool read_control_header(const unsigned char* data, bool from_transmitter,
                         ControlHeader* header);

// The message of kind with the body_length bytes at body (null when 0) in
// out: its length, or -1 if the body is longer than control_body_most.
std::int32_t encode_message(bool from_transmitter, ControlKind kind,
                            const unsigned char* body, std::int32_t body_length,
                            unsigned char out[control_message_most]);

// The whole request message in out, its length: only the fields not at
// their defaults are sent. Values outside the ranges are sent as they
// are, for the receiver to refuse.
std::int32_t encode_request(const ControlRequest& request,
                            unsigned char out[control_message_most]);

// What decode_request found: none, or the reason to refuse with, the
// unknown tag, and the detail the refusal carries.
struct RequestDecode {
  ControlReason reason = ControlReason::none;
  std::uint16_t tag = 0;  // unknown_tag: the tag
  char detail[64] = "";
};

// The request in the length bytes of a whole message at message, header
// included. A field's tag, length and value are big-endian; each tag at
// most once; a flag is one byte, 0 or 1; absent fields keep the
// defaults of ControlRequest:
//
//   tag len field                       range
//     1  1 protocol, 0 TCP or 1 UDP
//     2  4 -l                           TCP 1 to 1048576, UDP 5 to 65507,
//                                       --seq 20 or more
//     3  4 -n                           1 to 2^31-1
//     4  4 --time in ms                 0 to 2^31-1
//     5  4 the receiving side's -b      0 to 2^31-1
//     6  1 -B
//     7  1 -T
//     8  1 --gro                        UDP
//     9  1 --skip-rx-copy               not with -B, -T or --seq
//    10  4 the sending side's -b        0 to 2^31-1
//    11  1 -D
//    12  8 --rate in bits/s             0 to 10^18, UDP
//    13  1 --gso                        UDP
//    14  1 --zerocopy                   TCP
//    15  1 --seq                        UDP
//    16  4 --parallel                   0 to 2^31-1
//    17  1 direction, 0 forward, 1 --reverse, 2 --bidir
//    18  4 --interval in ms             0, or 10 to 2^31-1
//    19  1 --detail
//    20  4 --omit in ms                 0 to 2^31-1, and only with --time
//    21  1 --rr                         -l 20 or more; forward only; not
//                                       with --seq or --omit
//    22  4 --response                   20 to 2^26 (UDP 65507), with --rr
//    23  4 --burst                      1 to 64, with --rr
//    24  4 --rr-timeout in ms           1 to 2^31-1, with --rr
//    25  4 --load                       1 to 2^31-1, with --rr and --time,
//                                       TCP, not with --parallel
//    26  1 --load-reverse               with --load
//
// An unknown tag is unknown_tag (detail: its number), a version other
// than 1 unknown_version, a UDP test in which the server sends without a
// rate give_rate ("give --rate"); anything else unsound is bad_request
// with a detail that names it. On any reason *out is left alone. The
// server's own limits are the caller's to judge.
RequestDecode decode_request(const unsigned char* message, std::int32_t length,
                             ControlRequest* out);

// The refusal message in out, its length. A detail longer than
// control_detail_most is cut there and a byte that is not printable ASCII
// is sent as '?', so the receiver's own text always makes a sound reply.
std::int32_t encode_refusal(ControlReason reason, const char* detail,
                            unsigned char out[control_message_most]);

// The refusal in the n bytes of a body: false unless it has a reason
// other than none and a detail of 0 to 200 printable ASCII bytes. A
// reason this side does not know is returned as it came.
bool decode_refusal(const unsigned char* body, std::int32_t n,
                    ControlReason* reason,
                    char detail[control_detail_most + 1]);

// What follows "receiver " in the transmitter's line for reason, e.g.
// "busy"; for a reason this side does not know, "refuses the test".
const char* reason_phrase(ControlReason reason);

// The refusal's whole text after "wrex-t: ", e.g. "receiver busy: 1 test
// running" or "receiver does not know field 23 of the request", in out
// (size bytes, cut to fit, always ended).
void refusal_text(ControlReason reason, const char* detail, char* out,
                  std::int32_t size);

// One stream's figures: direction 0 for the data the transmitter sent, 1
// for the data the receiver sent; stream 0 for the one stream of a test
// without --parallel, else from 1. The message in out, its length, or -1
// for a direction or stream outside those.
std::int32_t encode_figures_message(int direction, int stream,
                                    const ExchangedFigures& figures,
                                    unsigned char out[control_message_most]);

// The figures in the n bytes of a figures body: false, and nothing set,
// unless the direction is 0 or 1 and the record is sound (decode_figures).
bool decode_figures_message(const unsigned char* body, std::int32_t n,
                            int* direction, int* stream,
                            ExchangedFigures* figures);

// The first datagram of each UDP stream of a control test: "wrxt", the
// token and the stream number, from the port the stream will use.
void encode_stream_hello(const unsigned char token[control_token_length],
                         int stream,
                         unsigned char out[control_stream_hello_length]);

// Whether the n bytes at data are a stream hello: its token into token
// and its stream into *stream. The caller compares the token.
bool read_stream_hello(const unsigned char* data, std::int32_t n,
                       unsigned char token[control_token_length], int* stream);

// Whether two tokens are the same, in a time that does not depend on
// where they differ.
bool same_token(const unsigned char* a, const unsigned char* b);
