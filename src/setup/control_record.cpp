/*
 * Turns control messages into bytes and back, with no input or output of its own. A message is a
 * header (four magic bytes, version, kind, 16-bit total length) and a body; numbers go high byte
 * first. A request's body is a run of tag, length and value fields, where a field at its default
 * is mostly left out. encode_request writes them; decode_request reads them into a local record,
 * checks each field alone and then all together, and fills the caller's record only when the whole
 * request holds. Refusals and figures travel the other way through encode_message, under the reply
 * magic.
 */
#include "setup/control_record.h"

#include <cstdio>
#include <cstring>

// The three magics differ only in their last byte, so it takes all four bytes to tell a request
// from a stream hello or a reply.
static const unsigned char request_magic[4] = { 'w', 'r', 'x', 'q' };
static const unsigned char reply_magic[4] = { 'w', 'r', 'x', 'a' };
static const unsigned char stream_hello_magic[4] = { 'w', 'r', 'x', 't' };

// Serves both as an upper limit and as a mask that keeps a cast to int32 in range.
constexpr std::uint64_t most_int32 = 0x7fffffff;
constexpr std::uint64_t most_tcp_buflen = 1048576;
// The most a UDP datagram carries over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
constexpr std::uint64_t most_udp_buflen = 65507;
constexpr std::uint64_t least_udp_buflen = 5;
constexpr std::uint64_t least_seq_buflen = 20;
// As far as --rate reads on the command line.
constexpr std::uint64_t most_rate_bits = 1000000000000000000;
constexpr std::uint64_t shortest_interval_ms = 10;
// --rr: a request or response holds its header; a response is one
// allocation of at most 64 MiB; --burst's ring has 64 slots.
constexpr std::uint64_t least_rr_length = 20;
constexpr std::uint64_t most_response_length = 64 * 1024 * 1024;
constexpr std::uint64_t most_burst = 64;
// One byte of direction and two of stream, ahead of the figures record itself.
constexpr std::int32_t figures_head_length = 3;  // direction, stream

// Each known tag's name in a refusal's detail and its value's length.
struct TagRow {
  const char* name;
  std::uint16_t length;
};

// Indexed by tag, so a row's place is its tag's number and a new tag needs its row at that very
// index. Row 0 stands for no field: decode_request refuses tag 0 before it looks here. Both
// put_field and decode_request take the value's length from this table, which keeps the two
// directions in step.
static const TagRow tag_rows[tag_most + 1] = {
  { nullptr, 0 },
  { "protocol", 1 },
  { "-l", 4 },
  { "-n", 4 },
  { "--time", 4 },
  { "receiving -b", 4 },
  { "-B", 1 },
  { "-T", 1 },
  { "--gro", 1 },
  { "--skip-rx-copy", 1 },
  { "sending -b", 4 },
  { "-D", 1 },
  { "--rate", 8 },
  { "--gso", 1 },
  { "--zerocopy", 1 },
  { "--seq", 1 },
  { "--parallel", 4 },
  { "direction", 1 },
  { "--interval", 4 },
  { "--detail", 1 },
  { "--omit", 4 },
  { "--rr", 1 },
  { "--response", 4 },
  { "--burst", 4 },
  { "--rr-timeout", 4 },
  { "--load", 4 },
  { "--load-reverse", 1 },
};

// High byte first: 0x01 0x2c reads as 1 * 256 + 44 = 300. More than 8 bytes would push the first
// ones out of the 64 bits; the lengths used here go up to 8.
static std::uint64_t get_number(const unsigned char* p, int length) {
  std::uint64_t v = 0;
  for (int i = 0; i < length; ++i) {
    v = v << 8 | p[i];
  }
  return v;
}

// Fills from the last byte backwards, so 8192 in 4 bytes becomes 00 00 20 00. Whatever does not
// fit in length bytes is dropped without a word; callers see to the range.
static void put_number(unsigned char* p, int length, std::uint64_t v) {
  for (int i = length - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

// Judges as many bytes as have arrived, up to four, so a caller can ask before the magic is
// complete: "wr" is a possible start, "wrxt" is not, and no bytes at all are no start. A true
// answer for fewer than four bytes is therefore provisional.
bool is_control_request_start(const unsigned char* data, std::int32_t n) {
  const std::int32_t compared = n < 4 ? n : 4;
  return n >= 1 && std::memcmp(data, request_magic,
                               static_cast<std::size_t>(compared)) == 0;
}

// Reads 8 bytes without being told how many there are, so the caller must hold a whole header
// first. False leaves header untouched.
bool read_control_header(const unsigned char* data, bool from_transmitter,
                         ControlHeader* header) {
  const unsigned char* magic = from_transmitter ? request_magic : reply_magic;
  if (std::memcmp(data, magic, 4) != 0) {
    return false;
  }
  // The stated length counts the header too. Bounding it here means a caller can take length less
  // control_header_length as the body still to read, never negative and never past a message
  // buffer.
  const std::int32_t length =
      static_cast<std::int32_t>(get_number(data + 6, 2));
  if (length < control_header_length || length > control_message_most) {
    return false;
  }
  // Version and kind are passed on as they came, unjudged: kind may hold a byte that no enumerator
  // names.
  header->version = data[4];
  header->kind = static_cast<ControlKind>(data[5]);
  header->length = length;
  return true;
}

std::int32_t encode_message(bool from_transmitter, ControlKind kind,
                            const unsigned char* body, std::int32_t body_length,
                            unsigned char out[control_message_most]) {
  // The one failure, reported as -1 with out untouched; otherwise the result is the number of
  // bytes to send.
  if (body_length < 0 || body_length > control_body_most) {
    return -1;
  }
  const std::int32_t length = control_header_length + body_length;
  std::memcpy(out, from_transmitter ? request_magic : reply_magic, 4);
  out[4] = control_version;
  out[5] = static_cast<unsigned char>(kind);
  put_number(out + 6, 2, static_cast<std::uint64_t>(length));
  // An empty body may come with a null pointer, which must not reach memmove. memmove rather than
  // memcpy lets body already lie in out past the header; the header bytes are written first, so
  // body must not overlap those.
  if (body_length > 0) {
    std::memmove(out + control_header_length, body,
                 static_cast<std::size_t>(body_length));
  }
  return length;
}

// Appends one field at *at: tag, length, value.
static void put_field(unsigned char* out, std::int32_t* at, ControlTag tag,
                      std::uint64_t value) {
  // A value wider than the tag's row allows would lose its high bytes, so the row must match the
  // type of the field it carries.
  const int length = tag_rows[tag].length;
  put_number(out + *at, 2, tag);
  put_number(out + *at + 2, 2, static_cast<std::uint64_t>(length));
  put_number(out + *at + 4, length, value);
  *at += 4 + length;
}

// A false flag is told by leaving the field out. The decoder also takes an explicit 0, which means
// the same.
static void put_flag(unsigned char* out, std::int32_t* at, ControlTag tag,
                     bool value) {
  if (value) {
    put_field(out, at, tag, 1);
  }
}

// Leaves out a value equal to the default, since the decoder starts from a default record and
// arrives at the same value.
static void put_count(unsigned char* out, std::int32_t* at, ControlTag tag,
                      std::int64_t value, std::int64_t default_value) {
  if (value != default_value) {
    // Sent as the wire's unsigned 32 bits: a negative value arrives huge
    // and is refused.
    put_field(out, at, tag, static_cast<std::uint32_t>(value));
  }
}

std::int32_t encode_request(const ControlRequest& r,
                            unsigned char out[control_message_most]) {
  // A default record, to compare against. Absent fields take the decoder's defaults, so changing
  // one in ControlRequest changes what an absent field means, and two ends built with different
  // defaults would read the same bytes differently.
  const ControlRequest d;
  // Every field at once is far below the most a message holds.
  std::int32_t at = control_header_length;
  put_flag(out, &at, tag_protocol, r.use_udp);
  put_count(out, &at, tag_buflen, r.buflen, d.buflen);
  // Goes by nbuf_given and not by value: a count that was given must arrive as given even when it
  // equals the default, because the decoder sets nbuf_given from the field's presence.
  if (r.nbuf_given) {
    put_field(out, &at, tag_nbuf, static_cast<std::uint32_t>(r.nbuf));
  }
  put_count(out, &at, tag_time_ms, r.run_ms, d.run_ms);
  put_count(out, &at, tag_receive_sockbufsize, r.receive_sockbufsize,
            d.receive_sockbufsize);
  put_flag(out, &at, tag_full_blocks, r.full_blocks);
  put_flag(out, &at, tag_touch_data, r.touch_data);
  put_flag(out, &at, tag_gro, r.gro);
  put_flag(out, &at, tag_skip_rx_copy, r.skip_rx_copy);
  put_count(out, &at, tag_send_sockbufsize, r.send_sockbufsize,
            d.send_sockbufsize);
  put_flag(out, &at, tag_nodelay, r.nodelay);
  if (r.rate_bits != d.rate_bits) {
    put_field(out, &at, tag_rate_bits, r.rate_bits);
  }
  put_flag(out, &at, tag_gso, r.gso);
  put_flag(out, &at, tag_zerocopy, r.zerocopy);
  put_flag(out, &at, tag_seq, r.seq);
  put_count(out, &at, tag_streams, r.streams, d.streams);
  if (r.direction != d.direction) {
    put_field(out, &at, tag_direction, static_cast<std::uint64_t>(r.direction));
  }
  put_count(out, &at, tag_interval_ms, r.interval_ms, d.interval_ms);
  put_flag(out, &at, tag_detail, r.detail);
  put_count(out, &at, tag_omit_ms, r.omit_ms, d.omit_ms);
  put_flag(out, &at, tag_rr, r.rr);
  put_count(out, &at, tag_response, r.response_length, d.response_length);
  put_count(out, &at, tag_burst, r.burst, d.burst);
  put_count(out, &at, tag_rr_timeout_ms, r.rr_timeout_ms, d.rr_timeout_ms);
  put_count(out, &at, tag_load, r.load, d.load);
  put_flag(out, &at, tag_load_reverse, r.load_reverse);
  // The header comes last because the total length is known only now; at started past it to leave
  // the room. Ranges are not checked here: that is left to the receiver's decode_request.
  std::memcpy(out, request_magic, 4);
  out[4] = control_version;
  out[5] = static_cast<unsigned char>(ControlKind::request);
  put_number(out + 6, 2, static_cast<std::uint64_t>(at));
  return at;
}

// Detail goes through "%s", so a percent sign in it is plain text, and it is cut to fit d.detail.
// The tag keeps its default; just the unknown-tag case sets it.
static RequestDecode refusal(ControlReason reason, const char* detail) {
  RequestDecode d;
  d.reason = reason;
  std::snprintf(d.detail, sizeof d.detail, "%s", detail);
  return d;
}

// Joins two pieces with a space, and either may be the option's name: "--seq" and "needs UDP", or
// "--rr with" and "--bidir".
static RequestDecode bad_field(const char* name, const char* what) {
  RequestDecode d;
  d.reason = ControlReason::bad_request;
  std::snprintf(d.detail, sizeof d.detail, "%s %s", name, what);
  return d;
}

// Sets the field of tag to value, which has the tag's length: false for
// a value out of the field's range.
static bool set_field(ControlRequest* r, ControlTag tag, std::uint64_t v) {
  // The cases below store first and judge after, so a false return can leave a masked or bad value
  // in r. That does no harm as long as the caller drops r on false, as decode_request does.
  const bool flag = v != 0;
  switch (tag) {
  case tag_protocol:
    r->use_udp = flag;
    return v <= 1;
  case tag_buflen:
    // Checked again for the protocol once every field is in.
    r->buflen = static_cast<std::int32_t>(v & most_int32);
    // Bounded by TCP's limit because the protocol field may come later in the message: 100000
    // passes here and is refused in check_together if the test turns out to be UDP.
    return v >= 1 && v <= most_tcp_buflen;
  case tag_nbuf:
    r->nbuf_given = true;
    r->nbuf = static_cast<std::int32_t>(v & most_int32);
    // The test is on v, not on the masked value: 0x80000001 is stored as 1 but still refused. The
    // other masked cases work the same way.
    return v >= 1 && v <= most_int32;
  case tag_time_ms:
    r->run_ms = static_cast<std::uint32_t>(v);
    return v <= most_int32;
  case tag_receive_sockbufsize:
    r->receive_sockbufsize = static_cast<std::int32_t>(v & most_int32);
    return v <= most_int32;
  case tag_full_blocks:
    r->full_blocks = flag;
    return v <= 1;
  case tag_touch_data:
    r->touch_data = flag;
    return v <= 1;
  case tag_gro:
    r->gro = flag;
    return v <= 1;
  case tag_skip_rx_copy:
    r->skip_rx_copy = flag;
    return v <= 1;
  case tag_send_sockbufsize:
    r->send_sockbufsize = static_cast<std::int32_t>(v & most_int32);
    return v <= most_int32;
  case tag_nodelay:
    r->nodelay = flag;
    return v <= 1;
  case tag_rate_bits:
    r->rate_bits = v;
    return v <= most_rate_bits;
  case tag_gso:
    r->gso = flag;
    return v <= 1;
  case tag_zerocopy:
    r->zerocopy = flag;
    return v <= 1;
  case tag_seq:
    r->seq = flag;
    return v <= 1;
  case tag_streams:
    r->streams = static_cast<std::int32_t>(v & most_int32);
    return v <= most_int32;
  case tag_direction:
    // Two bits hold 0 to 3; 3 names no direction and is refused by the next line.
    r->direction = static_cast<ControlDirection>(v & 3);
    return v <= 2;
  case tag_interval_ms:
    r->interval_ms = static_cast<std::uint32_t>(v);
    // Zero is accepted, as is anything from 10 ms up; 1 to 9 are refused.
    return v <= most_int32 && (v == 0 || v >= shortest_interval_ms);
  case tag_detail:
    r->detail = flag;
    return v <= 1;
  case tag_omit_ms:
    r->omit_ms = static_cast<std::uint32_t>(v);
    return v <= most_int32;
  case tag_rr:
    r->rr = flag;
    return v <= 1;
  case tag_response:
    r->response_length = static_cast<std::int32_t>(v & most_int32);
    return v >= least_rr_length && v <= most_response_length;
  case tag_burst:
    r->burst = static_cast<std::int32_t>(v & most_int32);
    return v >= 1 && v <= most_burst;
  case tag_rr_timeout_ms:
    r->rr_timeout_ms = static_cast<std::uint32_t>(v);
    return v >= 1 && v <= most_int32;
  case tag_load:
    r->load = static_cast<std::int32_t>(v & most_int32);
    // An explicit 0 is refused, so a load of 0 further on means that the field was absent.
    return v >= 1 && v <= most_int32;
  case tag_load_reverse:
    r->load_reverse = flag;
    return v <= 1;
  }
  // Reached only by a tag that has a row but no case above. A new tag without its case is thus
  // refused as out of range, not silently ignored.
  return false;
}

// --rr's fields: only with it, and what a request/response test cannot
// be, as the transmitter's command line refuses them.
static RequestDecode check_round_trips(const ControlRequest& r) {
  const ControlRequest d;
  // Presence is judged by difference from the default, so one of these fields sent at its default
  // value passes without --rr. The first that differs is the one named.
  const char* needs_rr = r.response_length != d.response_length ? "--response"
                         : r.burst != d.burst                   ? "--burst"
                         : r.rr_timeout_ms != d.rr_timeout_ms   ? "--rr-timeout"
                         : r.load != d.load                     ? "--load"
                                                                : nullptr;
  if (!r.rr && needs_rr != nullptr) {
    return bad_field(needs_rr, "needs --rr");
  }
  // Together with the check above this ties --load-reverse to --rr as well: without --load it is
  // refused here, and --load without --rr was refused already.
  if (r.load_reverse && r.load == 0) {
    return refusal(ControlReason::bad_request, "--load-reverse needs --load");
  }
  if (!r.rr) {
    return RequestDecode();
  }
  // Both ends of a round trip must hold the 20-byte header. The response's lower bound was
  // enforced in set_field; the request's length is buflen, which may be as low as 1 there.
  if (static_cast<std::uint64_t>(r.buflen) < least_rr_length) {
    return refusal(ControlReason::bad_request, "-l below 20 with --rr");
  }
  // set_field allows up to 64 MiB whatever the protocol, but a UDP response must fit one datagram:
  // 65508 passes there and stops here.
  if (r.use_udp &&
      static_cast<std::uint64_t>(r.response_length) > most_udp_buflen) {
    return refusal(ControlReason::bad_request,
                   "--response out of range for UDP");
  }
  // Names the first conflict in this order and no more: a request with both --seq and --gso is
  // told of --seq. The --detail conflict holds for UDP alone.
  const char* not_with = r.direction == ControlDirection::reverse ? "--reverse"
                         : r.direction == ControlDirection::bidir ? "--bidir"
                         : r.seq                                  ? "--seq"
                         : r.omit_ms > 0                          ? "--omit"
                         : r.rate_bits > 0                        ? "--rate"
                         : r.gso                                  ? "--gso"
                         : r.gro                                  ? "--gro"
                         : r.zerocopy                             ? "--zerocopy"
                         : r.skip_rx_copy        ? "--skip-rx-copy"
                         : r.use_udp && r.detail ? "--detail"
                                                 : nullptr;
  if (not_with != nullptr) {
    return bad_field("--rr with", not_with);
  }
  if (r.load > 0 && r.run_ms == 0) {
    return refusal(ControlReason::bad_request, "--load needs --time");
  }
  if (r.load > 0 && r.use_udp) {
    return refusal(ControlReason::bad_request, "--load needs TCP");
  }
  if (r.load > 0 && r.streams > 0) {
    return refusal(ControlReason::bad_request, "--load with --parallel");
  }
  return RequestDecode();
}

// The fields that each are sound but not together, as the command line
// refuses them on one side.
static RequestDecode check_together(const ControlRequest& r) {
  const std::uint64_t buflen = static_cast<std::uint64_t>(r.buflen);
  // The protocol is settled now, so buflen can be held to UDP's own limits, 5 to 65507.
  if (r.use_udp && (buflen < least_udp_buflen || buflen > most_udp_buflen)) {
    return refusal(ControlReason::bad_request, "-l out of range for UDP");
  }
  if (r.seq && buflen < least_seq_buflen) {
    return refusal(ControlReason::bad_request, "-l below 20 with --seq");
  }
  // Over TCP the first of these four that is set is refused; a rate counts as set when it is not
  // 0.
  if (!r.use_udp) {
    const char* udp_only = r.gro         ? "--gro"
                           : r.gso       ? "--gso"
                           : r.seq       ? "--seq"
                           : r.rate_bits ? "--rate"
                                         : nullptr;
    if (udp_only != nullptr) {
      return bad_field(udp_only, "needs UDP");
    }
  }
  if (r.use_udp && r.zerocopy) {
    return refusal(ControlReason::bad_request, "--zerocopy needs TCP");
  }
  const char* needs_bytes = r.touch_data    ? "-T"
                            : r.full_blocks ? "-B"
                            : r.seq         ? "--seq"
                                            : nullptr;
  // -T, -B and --seq each exclude skipping the copy; the first one set is named.
  if (r.skip_rx_copy && needs_bytes != nullptr) {
    return bad_field("--skip-rx-copy with", needs_bytes);
  }
  if (r.omit_ms > 0 && r.run_ms == 0) {
    return refusal(ControlReason::bad_request, "--omit needs --time");
  }
  // Comes before the rate check on purpose of order: a reverse UDP request with --rr and no rate
  // is told that --rr does not go with --reverse, not asked for a rate that --rr would refuse too.
  const RequestDecode round_trips = check_round_trips(r);
  if (round_trips.reason != ControlReason::none) {
    return round_trips;
  }
  // Has a reason of its own, give_rate, so the other end can tell this from a malformed request. A
  // rate field of 0 counts as none.
  if (r.use_udp && r.direction != ControlDirection::forward &&
      r.rate_bits == 0) {
    return refusal(ControlReason::give_rate, "give --rate");
  }
  return RequestDecode();
}

RequestDecode decode_request(const unsigned char* message, std::int32_t length,
                             ControlRequest* out) {
  // Must come first: the magic, version, kind and length below are read at fixed offsets in the
  // header.
  if (length < control_header_length) {
    return refusal(ControlReason::bad_request, "a header cut short");
  }
  if (length > control_message_most) {
    return refusal(ControlReason::bad_request, "longer than 1024 bytes");
  }
  if (std::memcmp(message, request_magic, 4) != 0) {
    return refusal(ControlReason::bad_request, "not a request");
  }
  const std::uint64_t stated = get_number(message + 6, 2);
  // Exact equality, so neither missing nor trailing bytes get through: 12 stated in a message of 8
  // bytes gives "length 12 in 8 bytes".
  if (stated != static_cast<std::uint64_t>(length)) {
    RequestDecode d = refusal(ControlReason::bad_request, "");
    std::snprintf(d.detail, sizeof d.detail, "length %u in %d bytes",
                  static_cast<unsigned>(stated), static_cast<int>(length));
    return d;
  }
  // Judged before any field, since another version's fields need not mean the same.
  if (message[4] != control_version) {
    return refusal(ControlReason::unknown_version, "version 1 only");
  }
  if (message[5] != static_cast<unsigned char>(ControlKind::request)) {
    RequestDecode d = refusal(ControlReason::bad_request, "");
    std::snprintf(d.detail, sizeof d.detail, "kind %u, not a request",
                  static_cast<unsigned>(message[5]));
    return d;
  }
  // Filled in place of *out, so a refusal at any point leaves the caller's record as it was.
  ControlRequest r;
  bool seen[tag_most + 1] = {};
  std::int32_t at = control_header_length;
  while (at < length) {
    // A field's tag and length take 4 bytes; fewer left over cannot be a field.
    if (length - at < 4) {
      return refusal(ControlReason::bad_request, "a field cut short");
    }
    const std::uint64_t tag = get_number(message + at, 2);
    const std::int32_t field_length =
        static_cast<std::int32_t>(get_number(message + at + 2, 2));
    at += 4;
    // Keeps tag a valid index for tag_rows and seen. An unknown field is refused, not skipped, so
    // the transmitter never has an option quietly dropped. The number goes into detail as text,
    // which refusal_text puts into its sentence.
    if (tag == 0 || tag > tag_most) {
      RequestDecode d = refusal(ControlReason::unknown_tag, "");
      d.tag = static_cast<std::uint16_t>(tag);
      std::snprintf(d.detail, sizeof d.detail, "%u",
                    static_cast<unsigned>(tag));
      return d;
    }
    const TagRow& row = tag_rows[tag];
    // Compares with what is left, so the value read below lies within the message.
    if (field_length > length - at) {
      return bad_field(row.name, "cut short");
    }
    // A repeat is refused even when both values agree; otherwise the last one would win.
    if (seen[tag]) {
      return bad_field(row.name, "given twice");
    }
    seen[tag] = true;
    // The length must be the table's own, neither shorter nor longer: a 2-byte buffer length gives
    // "-l of 2 bytes". This also keeps get_number to 8 bytes at most.
    if (field_length != row.length) {
      RequestDecode d = refusal(ControlReason::bad_request, "");
      std::snprintf(d.detail, sizeof d.detail, "%s of %d bytes", row.name,
                    static_cast<int>(field_length));
      return d;
    }
    if (!set_field(&r, static_cast<ControlTag>(tag),
                   get_number(message + at, field_length))) {
      return bad_field(row.name, "out of range");
    }
    at += field_length;
  }
  // Waits until all fields are in, because they may come in any order.
  const RequestDecode together = check_together(r);
  if (together.reason != ControlReason::none) {
    return together;
  }
  *out = r;
  return RequestDecode();
}

// Plain ASCII from space to tilde. Newlines, escape sequences and bytes above 0x7e fall outside,
// so a peer's detail cannot steer the terminal it is shown on.
static bool printable(unsigned char c) {
  return c >= 0x20 && c <= 0x7e;
}

std::int32_t encode_refusal(ControlReason reason, const char* detail,
                            unsigned char out[control_message_most]) {
  unsigned char body[1 + control_detail_most];
  body[0] = static_cast<unsigned char>(reason);
  std::int32_t n = 1;
  // n counts the body's bytes, reason included, so the text is read at n - 1: "busy" ends with n
  // at 5. Null or empty detail leaves the reason byte alone, and text past control_detail_most is
  // cut. An unprintable byte becomes '?', because decode_refusal rejects the whole message for
  // one.
  for (; detail != nullptr && n <= control_detail_most && detail[n - 1] != '\0';
       ++n) {
    const unsigned char c = static_cast<unsigned char>(detail[n - 1]);
    body[n] = printable(c) ? c : '?';
  }
  return encode_message(false, ControlKind::refuse, body, n, out);
}

bool decode_refusal(const unsigned char* body, std::int32_t n,
                    ControlReason* reason,
                    char detail[control_detail_most + 1]) {
  // Takes any reason byte but 0, even one this build has no name for; refusal_text then shows its
  // number. Both outputs stay untouched on false.
  if (n < 1 || n > 1 + control_detail_most || body[0] == 0) {
    return false;
  }
  for (std::int32_t i = 1; i < n; ++i) {
    if (!printable(body[i])) {
      return false;
    }
  }
  *reason = static_cast<ControlReason>(body[0]);
  // With n at 1 nothing is copied and detail becomes the empty string. The terminator fits because
  // n is at most 1 + control_detail_most.
  std::memcpy(detail, body + 1, static_cast<std::size_t>(n - 1));
  detail[n - 1] = '\0';
  return true;
}

// Each phrase continues the word "receiver", which refusal_text puts in front. Two reasons share
// "refuses the test" and are told apart by their detail.
const char* reason_phrase(ControlReason reason) {
  switch (reason) {
  case ControlReason::busy:
    return "busy";
  case ControlReason::over_limit:
    return "refuses the test";
  case ControlReason::not_allowed:
    return "does not allow this host";
  case ControlReason::unknown_version:
    return "does not know this version of --control";
  case ControlReason::unknown_tag:
    return "does not know a field of the request";
  case ControlReason::bad_request:
    return "refuses a bad request";
  case ControlReason::wrong_key:
    return "refuses the key";
  case ControlReason::not_enabled:
    return "has --control not enabled";
  case ControlReason::give_rate:
    return "refuses the test";
  case ControlReason::none:
    break;
  }
  return "refuses the test";
}

// Relies on busy being the lowest reason and give_rate the highest, with no gaps between. A reason
// added past give_rate needs the upper bound moved, or it prints as a bare number.
static bool known_reason(ControlReason reason) {
  const unsigned byte = static_cast<unsigned>(reason);
  return byte >= static_cast<unsigned>(ControlReason::busy) &&
         byte <= static_cast<unsigned>(ControlReason::give_rate);
}

void refusal_text(ControlReason reason, const char* detail, char* out,
                  std::int32_t size) {
  // No room even for a terminator, so out is left alone. With any room the text is cut to fit and
  // terminated.
  if (size <= 0) {
    return;
  }
  const std::size_t room = static_cast<std::size_t>(size);
  const char* d = detail != nullptr ? detail : "";
  // Here detail is the field's number, so it goes inside the sentence: "31" gives "receiver does
  // not know field 31 of the request". Without a number the general phrase below serves.
  if (reason == ControlReason::unknown_tag && d[0] != '\0') {
    std::snprintf(out, room, "receiver does not know field %s of the request",
                  d);
    return;
  }
  char head[64];
  if (known_reason(reason)) {
    std::snprintf(head, sizeof head, "receiver %s", reason_phrase(reason));
  } else {
    // For a reason byte from the wire that has no name here: 200 gives "receiver refuses the test
    // (reason 200)".
    std::snprintf(head, sizeof head, "receiver refuses the test (reason %u)",
                  static_cast<unsigned>(reason));
  }
  if (d[0] != '\0') {
    std::snprintf(out, room, "%s: %s", head, d);
  } else {
    std::snprintf(out, room, "%s", head);
  }
}

std::int32_t encode_figures_message(int direction, int stream,
                                    const ExchangedFigures& figures,
                                    unsigned char out[control_message_most]) {
  // The limits of the wire's one byte and two bytes; -1 here, as from encode_message, means
  // nothing to send.
  if (direction < 0 || direction > 1 || stream < 0 || stream > 0xffff) {
    return -1;
  }
  unsigned char body[figures_head_length + figures_record_counts_size];
  body[0] = static_cast<unsigned char>(direction);
  put_number(body + 1, 2, static_cast<std::uint64_t>(stream));
  const std::size_t record =
      encode_figures(figures, body + figures_head_length);
  return encode_message(false, ControlKind::figures, body,
                        figures_head_length + static_cast<std::int32_t>(record),
                        out);
}

bool decode_figures_message(const unsigned char* body, std::int32_t n,
                            int* direction, int* stream,
                            ExchangedFigures* figures) {
  // The length is tested before body[0] is read, so an empty body is refused without a look at it.
  if (n < figures_head_length || body[0] > 1) {
    return false;
  }
  ExchangedFigures f;
  // Decoded into a local so that direction, stream and figures change together or not at all.
  if (!decode_figures(body + figures_head_length,
                      static_cast<std::size_t>(n - figures_head_length), &f)) {
    return false;
  }
  *direction = body[0];
  *stream = static_cast<int>(get_number(body + 1, 2));
  *figures = f;
  return true;
}

// A hello has no version, kind or length, just magic, token and stream number at fixed places.
// Only the low 16 bits of stream are sent, so the caller must keep it within 0 to 65535 for it to
// arrive unchanged.
void encode_stream_hello(const unsigned char token[control_token_length],
                         int stream,
                         unsigned char out[control_stream_hello_length]) {
  std::memcpy(out, stream_hello_magic, 4);
  std::memcpy(out + 4, token, control_token_length);
  put_number(out + 4 + control_token_length, 2,
             static_cast<std::uint64_t>(stream) & 0xffff);
}

// Wants the hello's exact length, so a caller has to collect all of it before asking. The token is
// handed back without being judged; comparing it with the expected one is same_token's part.
bool read_stream_hello(const unsigned char* data, std::int32_t n,
                       unsigned char token[control_token_length], int* stream) {
  if (n != control_stream_hello_length ||
      std::memcmp(data, stream_hello_magic, 4) != 0) {
    return false;
  }
  std::memcpy(token, data + 4, control_token_length);
  *stream = static_cast<int>(get_number(data + 4 + control_token_length, 2));
  return true;
}

// Gathers the differences over the whole token and judges them once at the end, so the loop as
// written runs equally long wherever the first mismatch lies. Both pointers must hold
// control_token_length bytes.
bool same_token(const unsigned char* a, const unsigned char* b) {
  unsigned char differ = 0;
  for (std::int32_t i = 0; i < control_token_length; ++i) {
    differ = static_cast<unsigned char>(differ | (a[i] ^ b[i]));
  }
  return differ == 0;
}
