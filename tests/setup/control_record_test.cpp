// The --control messages: every request field through the wire and back,
// requests a hostile or older peer may send, and the replies.
#include "setup/control_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The high byte goes first, and the masks keep 16 bits, so a value above 65535 would lose its
// upper part silently. Tags and lengths built here have to fit in two bytes.
void put16(Bytes* b, unsigned v) {
  b->push_back(static_cast<unsigned char>(v >> 8 & 0xff));
  b->push_back(static_cast<unsigned char>(v & 0xff));
}

// One field: tag, length, and the value's bytes as given.
Bytes field(unsigned tag, Bytes value) {
  Bytes b;
  put16(&b, tag);
  // The length counts the value alone, not the four bytes of tag and length before it. A field
  // with a u32 value says 4 and takes 8 bytes of the message.
  put16(&b, static_cast<unsigned>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Most significant byte first, whatever the order of the host: 1472 becomes 0, 0, 5, 0xc0. Each
// cast keeps the low eight bits of the shifted value.
Bytes u32(std::uint32_t v) {
  return { static_cast<unsigned char>(v >> 24),
           static_cast<unsigned char>(v >> 16),
           static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v) };
}

Bytes u64(std::uint64_t v) {
  // The upper half goes first, so the eight bytes run from most to least significant, like those
  // of u32.
  Bytes b = u32(static_cast<std::uint32_t>(v >> 32));
  const Bytes low = u32(static_cast<std::uint32_t>(v));
  b.insert(b.end(), low.begin(), low.end());
  return b;
}

// A request message of the given fields, its length field true to them.
Bytes request(std::vector<Bytes> fields, unsigned version = 1,
              unsigned kind = 1) {
  // The last two zeros hold the place of the length, which is not known until the fields are in.
  // Version and kind are parameters so that a test can send ones the decoder must refuse.
  Bytes b = { 'w',
              'r',
              'x',
              'q',
              static_cast<unsigned char>(version),
              static_cast<unsigned char>(kind),
              0,
              0 };
  for (const Bytes& f : fields) {
    b.insert(b.end(), f.begin(), f.end());
  }
  // The length covers the whole message, header included, so it can be written only after the
  // loop. One flag field gives 8 + 5 = 13. A test that wants a false length has to alter these
  // bytes afterwards.
  b[6] = static_cast<unsigned char>(b.size() >> 8 & 0xff);
  b[7] = static_cast<unsigned char>(b.size() & 0xff);
  return b;
}

// Hands the decoder exactly the bytes of the vector, so the size it sees is the true one even
// where the message's own length field disagrees.
RequestDecode decode(const Bytes& b, ControlRequest* r) {
  return decode_request(b.data(), static_cast<std::int32_t>(b.size()), r);
}

// Compares with EXPECT so that one run reports every field that differs. A field added to
// ControlRequest needs a line here too, or its loss on the wire would pass unnoticed.
void expect_same(const ControlRequest& a, const ControlRequest& b) {
  EXPECT_EQ(a.use_udp, b.use_udp);
  EXPECT_EQ(a.buflen, b.buflen);
  EXPECT_EQ(a.nbuf_given, b.nbuf_given);
  // The count is compared only when one was given. Without -n the two sides may hold different
  // numbers in nbuf and still be the same request.
  if (a.nbuf_given) {
    EXPECT_EQ(a.nbuf, b.nbuf);
  }
  EXPECT_EQ(a.run_ms, b.run_ms);
  EXPECT_EQ(a.receive_sockbufsize, b.receive_sockbufsize);
  EXPECT_EQ(a.full_blocks, b.full_blocks);
  EXPECT_EQ(a.touch_data, b.touch_data);
  EXPECT_EQ(a.gro, b.gro);
  EXPECT_EQ(a.skip_rx_copy, b.skip_rx_copy);
  EXPECT_EQ(a.send_sockbufsize, b.send_sockbufsize);
  EXPECT_EQ(a.nodelay, b.nodelay);
  EXPECT_EQ(a.rate_bits, b.rate_bits);
  EXPECT_EQ(a.gso, b.gso);
  EXPECT_EQ(a.zerocopy, b.zerocopy);
  EXPECT_EQ(a.seq, b.seq);
  EXPECT_EQ(a.streams, b.streams);
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.interval_ms, b.interval_ms);
  EXPECT_EQ(a.detail, b.detail);
  EXPECT_EQ(a.omit_ms, b.omit_ms);
  EXPECT_EQ(a.rr, b.rr);
  EXPECT_EQ(a.response_length, b.response_length);
  EXPECT_EQ(a.burst, b.burst);
  EXPECT_EQ(a.rr_timeout_ms, b.rr_timeout_ms);
  EXPECT_EQ(a.load, b.load);
  EXPECT_EQ(a.load_reverse, b.load_reverse);
}

// Each row sets fields away from their defaults, to the edge of their
// ranges where one has an edge; each must come back exactly.
TEST(ControlRecordTest, EveryFieldComesBackExactly) {
  struct Case {
    const char* why;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    // One that captured a local would not compile here.
    void (*set)(ControlRequest* r);
  };
  const Case cases[] = {
    { "the defaults", [](ControlRequest*) {} },
    { "UDP at the shortest -l",
      [](ControlRequest* r) {
        r->use_udp = true;
        // The lowest UDP length that is accepted; the refusal table below sends 4 and gets "-l out
        // of range for UDP".
        r->buflen = 5;
      } },
    { "UDP at the longest -l",
      [](ControlRequest* r) {
        r->use_udp = true;
        // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of
        // UDP header. The refusal table holds the other side of the edge, 65508.
        r->buflen = 65507;
      } },
    { "TCP at the longest -l", [](ControlRequest* r) { r->buflen = 1048576; } },
    { "TCP at the shortest -l", [](ControlRequest* r) { r->buflen = 1; } },
    { "-n at its most",
      [](ControlRequest* r) {
        r->nbuf_given = true;
        // The largest 32-bit signed value. The wire carries four unsigned bytes, and 0x80000000,
        // one more than this, is refused below.
        r->nbuf = 0x7fffffff;
      } },
    { "-n of 1",
      [](ControlRequest* r) {
        r->nbuf_given = true;
        r->nbuf = 1;
      } },
    { "the longest time", [](ControlRequest* r) { r->run_ms = 0x7fffffff; } },
    { "the receiving side's options",
      [](ControlRequest* r) {
        // The options in one row have to be allowed together, since the decoder refuses clashes as
        // well as bad values. That is why --skip-rx-copy, which is refused along with -T, has a
        // row to itself.
        r->receive_sockbufsize = 0x7fffffff;
        r->full_blocks = true;
        r->touch_data = true;
      } },
    { "--skip-rx-copy", [](ControlRequest* r) { r->skip_rx_copy = true; } },
    { "the sending side's options",
      [](ControlRequest* r) {
        r->send_sockbufsize = 212992;
        r->nodelay = true;
        // The row stays on TCP because --zerocopy is refused over UDP.
        r->zerocopy = true;
      } },
    { "UDP offload, numbered, at the highest rate",
      [](ControlRequest* r) {
        // UDP has to be set for this row, as --gro, --gso and --rate are each refused over TCP.
        r->use_udp = true;
        r->buflen = 1472;
        r->gro = true;
        r->gso = true;
        r->seq = true;
        // 10^18, the highest rate accepted; the refusal table sends one more. It needs the
        // eight-byte value, being far beyond 32 bits.
        r->rate_bits = 1000000000000000000;
      } },
    { "streams both ways",
      [](ControlRequest* r) {
        r->streams = 4;
        // Both ways over TCP needs no rate. The same direction over UDP without one is answered
        // with give_rate.
        r->direction = ControlDirection::bidir;
      } },
    { "UDP --reverse with a rate",
      [](ControlRequest* r) {
        r->use_udp = true;
        r->direction = ControlDirection::reverse;
        // A UDP test that sends towards the client must name a rate, and 1 is enough to satisfy
        // that rule.
        r->rate_bits = 1;
      } },
    { "--parallel at the wire's most",
      [](ControlRequest* r) { r->streams = 0x7fffffff; } },
    { "intervals, detail and omit",
      [](ControlRequest* r) {
        // The shortest interval accepted; 9 is refused below.
        r->interval_ms = 10;
        r->detail = true;
        r->omit_ms = 0x7fffffff;
        // --omit is refused without --time, so the row needs some run time. One millisecond next
        // to the longest omit shows that the omit may exceed the run.
        r->run_ms = 1;
      } },
    { "the longest interval",
      [](ControlRequest* r) { r->interval_ms = 0x7fffffff; } },
    { "--rr at its shortest lengths and timeout",
      [](ControlRequest* r) {
        r->rr = true;
        // 20 is the least for both lengths with --rr: the refusal table sends 19 for each and is
        // turned down.
        r->buflen = 20;
        r->response_length = 20;
        r->rr_timeout_ms = 1;
      } },
    { "--rr over UDP, the longest response and burst",
      [](ControlRequest* r) {
        r->rr = true;
        r->use_udp = true;
        r->buflen = 20;
        r->response_length = 65507;
        // The top of the burst range, with 65 refused below. The response length above is likewise
        // the most a UDP datagram holds.
        r->burst = 64;
        r->rr_timeout_ms = 0x7fffffff;
      } },
    { "--rr over TCP, the longest response",
      [](ControlRequest* r) {
        r->rr = true;
        // 64 MiB, allowed because this row is TCP. Over UDP the bound is 65507, and one byte more
        // than 64 MiB is refused.
        r->response_length = 64 * 1024 * 1024;
        r->streams = 3;
      } },
    { "--load the other way",
      [](ControlRequest* r) {
        r->rr = true;
        // --load is refused without --time, over UDP and together with --parallel, so the row sets
        // a time and leaves the protocol and the streams at their defaults.
        r->run_ms = 4000;
        r->load = 0x7fffffff;
        r->load_reverse = true;
      } },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ControlRequest in;
    c.set(&in);
    unsigned char wire[control_message_most];
    const std::int32_t n = encode_request(in, wire);
    // These bounds are asserted, not just expected, because n is next used as the length to
    // decode. A failed ASSERT leaves the whole test, so later rows do not run.
    ASSERT_GE(n, control_header_length);
    ASSERT_LE(n, control_message_most);
    ControlRequest out;
    // The encoder leaves default values off the wire, so the decoder has to supply them itself.
    // Starting from a fresh ControlRequest would hide a decoder that forgot to.
    out.buflen = 1;  // so that a default left unset shows
    out.streams = 99;
    const RequestDecode d = decode_request(wire, n, &out);
    ASSERT_EQ(ControlReason::none, d.reason) << d.detail;
    expect_same(in, out);
  }
}

// The defaults go as a bare header, and each field as tag, length, value,
// big-endian, in tag order.
TEST(ControlRecordTest, LayoutIsTaggedBigEndianAndOmitsDefaults) {
  unsigned char wire[control_message_most];
  ASSERT_EQ(8, encode_request(ControlRequest(), wire));
  // The escapes are octal, so \10 is the length 8. The explicit count is needed because the text
  // holds a zero byte, at which a std::string built from the bare literal would end.
  EXPECT_EQ(std::string("wrxq\1\1\0\10", 8),
            std::string(reinterpret_cast<char*>(wire), 8));

  ControlRequest r;
  r.use_udp = true;
  r.buflen = 1472;
  // Eight different bytes, so that any two in the wrong order would show.
  r.rate_bits = 0x0102030405060708;
  r.direction = ControlDirection::reverse;
  const std::int32_t n = encode_request(r, wire);
  // Built by this file's own helpers and not by the encoder, so a mistake in the encoder cannot
  // cancel itself out. The whole is 8 + 5 + 8 + 12 + 5 = 38 bytes, and the options left at their
  // defaults have no field.
  const Bytes want =
      request({ field(1, { 1 }), field(2, u32(1472)),
                field(12, u64(0x0102030405060708)), field(17, { 1 }) });
  EXPECT_EQ(want, Bytes(wire, wire + n));

  // The later tags are checked in a second request because --rr may not be combined with the
  // direction and rate used above. Flags take one byte and numbers four, which makes 58 bytes in
  // all.
  ControlRequest trips;
  trips.run_ms = 4000;
  trips.rr = true;
  trips.response_length = 100;
  trips.burst = 2;
  trips.rr_timeout_ms = 250;
  trips.load = 4;
  trips.load_reverse = true;
  const std::int32_t m = encode_request(trips, wire);
  const Bytes want_trips = request(
      { field(4, u32(4000)), field(21, { 1 }), field(22, u32(100)),
        field(23, u32(2)), field(24, u32(250)), field(25, u32(4)),
        field(26, { 1 }) });
  EXPECT_EQ(want_trips, Bytes(wire, wire + m));
}

// Messages are assembled by hand, so they can hold things a sound request would not. Reason and
// detail are both compared exactly, so a reworded detail in the decoder fails here.
TEST(ControlRecordTest, UnsoundRequestsAreRefusedWithTheirReason) {
  struct Case {
    const char* why;
    Bytes message;
    ControlReason reason;
    const char* detail;
  };
  // The message has 8 + 4 + 1100 = 1112 bytes and its length field says so, which leaves the size
  // as the thing to refuse.
  Bytes oversized = request({ field(2, Bytes(1100, 0)) });
  Bytes length_lies = request({ field(1, { 1 }) });
  // The message has 13 bytes and now claims 14, hence the numbers in the expected detail. The low
  // byte can take the increment without a carry.
  length_lies[7] = static_cast<unsigned char>(length_lies[7] + 1);
  Bytes wrong_magic = request({});
  // Turns "wrxq" into "wrxa", the magic that replies carry, with the rest of the header left
  // sound.
  wrong_magic[3] = 'a';
  // A row about one rule satisfies the others that its options bring in, so that the detail can
  // name that rule. "--load without --rr" therefore carries field 4, a time, and "--rr --rate over
  // UDP" carries field 1, as --rate over TCP has a refusal of its own. In "a value cut short", tag
  // 2 promises four bytes and two follow. "A tag twice" repeats the same value and is still
  // refused. The two UDP rows without a rate expect give_rate, not bad_request.
  const Case cases[] = {
    { "shorter than a header", Bytes{ 'w', 'r', 'x', 'q', 1, 1, 0 },
      ControlReason::bad_request, "a header cut short" },
    { "longer than a message", oversized, ControlReason::bad_request,
      "longer than 1024 bytes" },
    { "the length field disagrees", length_lies, ControlReason::bad_request,
      "length 14 in 13 bytes" },
    { "the reply's magic", wrong_magic, ControlReason::bad_request,
      "not a request" },
    { "version 2", request({ field(1, { 1 }) }, 2),
      ControlReason::unknown_version, "version 1 only" },
    { "version 0", request({}, 0), ControlReason::unknown_version,
      "version 1 only" },
    { "another kind", request({}, 1, 3), ControlReason::bad_request,
      "kind 3, not a request" },
    { "a field's header cut short", request({ Bytes{ 0, 1, 0 } }),
      ControlReason::bad_request, "a field cut short" },
    { "a value cut short", request({ Bytes{ 0, 2, 0, 4, 0, 0 } }),
      ControlReason::bad_request, "-l cut short" },
    { "an unknown tag", request({ field(27, { 1 }) }),
      ControlReason::unknown_tag, "27" },
    { "tag 0", request({ field(0, {}) }), ControlReason::unknown_tag, "0" },
    { "the highest tag", request({ field(65535, {}) }),
      ControlReason::unknown_tag, "65535" },
    { "an unknown tag after sound fields",
      request({ field(1, { 1 }), field(21, { 1 }), field(30, u32(1)) }),
      ControlReason::unknown_tag, "30" },
    { "a tag twice", request({ field(16, u32(2)), field(16, u32(2)) }),
      ControlReason::bad_request, "--parallel given twice" },
    { "a flag of two bytes", request({ field(15, { 0, 1 }) }),
      ControlReason::bad_request, "--seq of 2 bytes" },
    { "-l of two bytes", request({ field(2, { 4, 0 }) }),
      ControlReason::bad_request, "-l of 2 bytes" },
    { "--rate of four bytes", request({ field(12, u32(1)) }),
      ControlReason::bad_request, "--rate of 4 bytes" },
    { "a flag of 2", request({ field(19, { 2 }) }), ControlReason::bad_request,
      "--detail out of range" },
    { "protocol 2", request({ field(1, { 2 }) }), ControlReason::bad_request,
      "protocol out of range" },
    { "direction 3", request({ field(17, { 3 }) }), ControlReason::bad_request,
      "direction out of range" },
    { "-l 0", request({ field(2, u32(0)) }), ControlReason::bad_request,
      "-l out of range" },
    { "-l past a mebibyte", request({ field(2, u32(1048577)) }),
      ControlReason::bad_request, "-l out of range" },
    { "-l negative", request({ field(2, u32(0xffffffff)) }),
      ControlReason::bad_request, "-l out of range" },
    { "UDP -l past a datagram",
      request({ field(1, { 1 }), field(2, u32(65508)) }),
      ControlReason::bad_request, "-l out of range for UDP" },
    { "UDP -l below a marker and a byte",
      request({ field(1, { 1 }), field(2, u32(4)) }),
      ControlReason::bad_request, "-l out of range for UDP" },
    { "--seq with -l 19",
      request({ field(1, { 1 }), field(2, u32(19)), field(15, { 1 }) }),
      ControlReason::bad_request, "-l below 20 with --seq" },
    { "-n 0", request({ field(3, u32(0)) }), ControlReason::bad_request,
      "-n out of range" },
    { "-n past 2^31-1", request({ field(3, u32(0x80000000)) }),
      ControlReason::bad_request, "-n out of range" },
    { "a time past 2^31-1 ms", request({ field(4, u32(0x80000000)) }),
      ControlReason::bad_request, "--time out of range" },
    { "a negative -b", request({ field(5, u32(0xfffffff0)) }),
      ControlReason::bad_request, "receiving -b out of range" },
    { "a negative sending -b", request({ field(10, u32(0x80000000)) }),
      ControlReason::bad_request, "sending -b out of range" },
    { "a rate past 10^18",
      request({ field(1, { 1 }), field(12, u64(1000000000000000001)) }),
      ControlReason::bad_request, "--rate out of range" },
    { "--parallel past 2^31-1", request({ field(16, u32(0xffffffff)) }),
      ControlReason::bad_request, "--parallel out of range" },
    { "an interval of 9 ms", request({ field(18, u32(9)) }),
      ControlReason::bad_request, "--interval out of range" },
    { "a negative omit", request({ field(20, u32(0x80000000)) }),
      ControlReason::bad_request, "--omit out of range" },
    { "--gso over TCP", request({ field(13, { 1 }) }),
      ControlReason::bad_request, "--gso needs UDP" },
    { "--gro over TCP", request({ field(8, { 1 }) }),
      ControlReason::bad_request, "--gro needs UDP" },
    { "--rate over TCP", request({ field(12, u64(1000)) }),
      ControlReason::bad_request, "--rate needs UDP" },
    { "--zerocopy over UDP", request({ field(1, { 1 }), field(14, { 1 }) }),
      ControlReason::bad_request, "--zerocopy needs TCP" },
    { "--skip-rx-copy with -T", request({ field(7, { 1 }), field(9, { 1 }) }),
      ControlReason::bad_request, "--skip-rx-copy with -T" },
    { "--omit without --time", request({ field(20, u32(1000)) }),
      ControlReason::bad_request, "--omit needs --time" },
    { "UDP --reverse without a rate",
      request({ field(1, { 1 }), field(17, { 1 }) }), ControlReason::give_rate,
      "give --rate" },
    { "UDP --bidir without a rate",
      request({ field(1, { 1 }), field(17, { 2 }) }), ControlReason::give_rate,
      "give --rate" },
    { "--rr of two bytes", request({ field(21, { 0, 1 }) }),
      ControlReason::bad_request, "--rr of 2 bytes" },
    { "--rr of 2", request({ field(21, { 2 }) }), ControlReason::bad_request,
      "--rr out of range" },
    { "--response 19", request({ field(21, { 1 }), field(22, u32(19)) }),
      ControlReason::bad_request, "--response out of range" },
    { "--response past 64 MiB",
      request({ field(21, { 1 }), field(22, u32(64 * 1024 * 1024 + 1)) }),
      ControlReason::bad_request, "--response out of range" },
    { "UDP --response past a datagram",
      request({ field(1, { 1 }), field(21, { 1 }), field(22, u32(65508)) }),
      ControlReason::bad_request, "--response out of range for UDP" },
    { "--burst 0", request({ field(21, { 1 }), field(23, u32(0)) }),
      ControlReason::bad_request, "--burst out of range" },
    { "--burst 65", request({ field(21, { 1 }), field(23, u32(65)) }),
      ControlReason::bad_request, "--burst out of range" },
    { "--rr-timeout 0", request({ field(21, { 1 }), field(24, u32(0)) }),
      ControlReason::bad_request, "--rr-timeout out of range" },
    { "--rr-timeout past 2^31-1 ms",
      request({ field(21, { 1 }), field(24, u32(0x80000000)) }),
      ControlReason::bad_request, "--rr-timeout out of range" },
    { "--load 0", request({ field(21, { 1 }), field(25, u32(0)) }),
      ControlReason::bad_request, "--load out of range" },
    { "--load negative",
      request({ field(21, { 1 }), field(25, u32(0xffffffff)) }),
      ControlReason::bad_request, "--load out of range" },
    { "--response without --rr", request({ field(22, u32(100)) }),
      ControlReason::bad_request, "--response needs --rr" },
    { "--burst without --rr", request({ field(23, u32(2)) }),
      ControlReason::bad_request, "--burst needs --rr" },
    { "--rr-timeout without --rr", request({ field(24, u32(5)) }),
      ControlReason::bad_request, "--rr-timeout needs --rr" },
    { "--load without --rr",
      request({ field(4, u32(4000)), field(25, u32(4)) }),
      ControlReason::bad_request, "--load needs --rr" },
    { "--load-reverse without --load",
      request({ field(21, { 1 }), field(26, { 1 }) }),
      ControlReason::bad_request, "--load-reverse needs --load" },
    { "--rr with -l 19", request({ field(2, u32(19)), field(21, { 1 }) }),
      ControlReason::bad_request, "-l below 20 with --rr" },
    { "--rr --reverse", request({ field(17, { 1 }), field(21, { 1 }) }),
      ControlReason::bad_request, "--rr with --reverse" },
    { "--rr --bidir", request({ field(17, { 2 }), field(21, { 1 }) }),
      ControlReason::bad_request, "--rr with --bidir" },
    { "--rr --seq over UDP",
      request({ field(1, { 1 }), field(15, { 1 }), field(21, { 1 }) }),
      ControlReason::bad_request, "--rr with --seq" },
    { "--rr --omit",
      request({ field(4, u32(2000)), field(20, u32(500)), field(21, { 1 }) }),
      ControlReason::bad_request, "--rr with --omit" },
    { "--rr --rate over UDP",
      request({ field(1, { 1 }), field(12, u64(1000)), field(21, { 1 }) }),
      ControlReason::bad_request, "--rr with --rate" },
    { "--rr --detail over UDP",
      request({ field(1, { 1 }), field(19, { 1 }), field(21, { 1 }) }),
      ControlReason::bad_request, "--rr with --detail" },
    { "--load without --time", request({ field(21, { 1 }), field(25, u32(4)) }),
      ControlReason::bad_request, "--load needs --time" },
    { "--load over UDP",
      request({ field(1, { 1 }), field(4, u32(4000)), field(21, { 1 }),
                field(25, u32(4)) }),
      ControlReason::bad_request, "--load needs TCP" },
    { "--load with --parallel",
      request({ field(4, u32(4000)), field(16, u32(2)), field(21, { 1 }),
                field(25, u32(4)) }),
      ControlReason::bad_request, "--load with --parallel" },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ControlRequest out;
    // A mark that must survive the refusal: the decoder may fill the caller's request only once
    // the whole message has proved sound. The row that sends field 16 twice would leave 2 here if
    // values were stored as they were read.
    out.streams = 77;
    const RequestDecode d = decode(c.message, &out);
    EXPECT_EQ(c.reason, d.reason);
    EXPECT_STREQ(c.detail, d.detail);
    // For an unknown tag the detail is the tag in decimal, and the number also comes back by
    // itself. Both must agree, 65535 included.
    if (c.reason == ControlReason::unknown_tag) {
      EXPECT_EQ(std::stoul(c.detail), d.tag);
    }
    EXPECT_EQ(77, out.streams);  // nothing believed
  }
}

TEST(ControlRecordTest, HeadersAreToldByMagicAndLength) {
  const Bytes q = request({ field(1, { 1 }) });
  ControlHeader h;
  // The second argument picks the magic to accept: true for requests, "wrxq", and false for
  // replies, "wrxa". The same bytes must fail when read as the other side's.
  ASSERT_TRUE(read_control_header(q.data(), true, &h));
  EXPECT_EQ(ControlKind::request, h.kind);
  EXPECT_EQ(1, h.version);
  EXPECT_EQ(13, h.length);
  EXPECT_FALSE(read_control_header(q.data(), false, &h));

  unsigned char a[control_message_most];
  // A message may have no body at all. A null pointer with length 0 gives the bare eight-byte
  // header.
  ASSERT_EQ(8, encode_message(false, ControlKind::done, nullptr, 0, a));
  ASSERT_TRUE(read_control_header(a, false, &h));
  EXPECT_EQ(ControlKind::done, h.kind);
  EXPECT_EQ(8, h.length);
  EXPECT_FALSE(read_control_header(a, true, &h));

  struct Case {
    const char* why;
    std::string header;
    bool is_header;
  };
  // Only the magic and the length decide. \4\0 is 1024, the longest allowed, and \4\1 is 1025; 7
  // is less than the header itself. An unfamiliar version or kind (\377 is 255) still reads as a
  // header, so the caller must check both before it uses the body.
  const Case cases[] = {
    { "the longest", std::string("wrxq\1\1\4\0", 8), true },
    { "another version, for the caller", std::string("wrxq\7\1\0\10", 8),
      true },
    { "an unknown kind, for the caller", std::string("wrxq\1\377\0\10", 8),
      true },
    { "past the longest", std::string("wrxq\1\1\4\1", 8), false },
    { "shorter than itself", std::string("wrxq\1\1\0\7", 8), false },
    { "the --reverse hello", std::string("wrx\n\1\1\0\10", 8), false },
    { "the pattern", std::string(" !\"#$%&'", 8), false },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(
        c.is_header,
        read_control_header(
            reinterpret_cast<const unsigned char*>(c.header.data()), true, &h));
  }
  // One byte more than a body may have. The first call must return -1, and the second, with the
  // largest body allowed, must fill a message to exactly control_message_most.
  const Bytes body(control_body_most + 1, 0);
  EXPECT_EQ(-1, encode_message(true, ControlKind::key_answer, body.data(),
                               control_body_most + 1, a));
  EXPECT_EQ(control_message_most,
            encode_message(true, ControlKind::key_answer, body.data(),
                           control_body_most, a));
}

// A serving receiver's first read may hold one byte of the magic or more.
TEST(ControlRecordTest, RequestStartIsToldFromAnyFirstRead) {
  const unsigned char q[] = { 'w', 'r', 'x', 'q', 1, 1, 0, 8 };
  // Each prefix of a request has to count as a possible start, since a stream socket may deliver
  // as little as one byte at first.
  for (std::int32_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(is_control_request_start(q, n));
  }
  const unsigned char hello[] = { 'w', 'r', 'x', '\n' };
  const unsigned char pattern[] = { ' ', '!', '"', '#' };
  const unsigned char reply[] = { 'w', 'r', 'x', 'a' };
  // "wrx" also begins the other hello, so three bytes cannot tell the two apart and the answer is
  // still true. The fourth byte settles it: 'q' for a request, a line break for the hello.
  EXPECT_TRUE(is_control_request_start(hello, 3));
  EXPECT_FALSE(is_control_request_start(hello, 4));
  EXPECT_FALSE(is_control_request_start(pattern, 1));
  EXPECT_FALSE(is_control_request_start(reply, 4));
  // No bytes are not a start, even though nothing has contradicted the magic yet.
  EXPECT_FALSE(is_control_request_start(q, 0));
}

TEST(ControlRecordTest, RefusalsCarryAReasonAndPrintableDetail) {
  unsigned char wire[control_message_most];
  const std::int32_t n =
      encode_refusal(ControlReason::busy, "1 test running", wire);
  // \21 is kind 17 and \27 is length 23: 8 of header, 1 of reason and 14 of text. The literal is
  // in two pieces because \1 followed directly by the digit 1 would be read as the single octal
  // escape \11.
  EXPECT_EQ(std::string("wrxa\1\21\0\27\1"
                        "1 test running",
                        23),
            std::string(reinterpret_cast<char*>(wire), static_cast<size_t>(n)));
  ControlReason reason = ControlReason::none;
  // One byte more than the longest detail, for the terminating NUL that the decoded text gets.
  char detail[control_detail_most + 1];
  // The decoder of a refusal takes the body alone, so the eight header bytes are skipped and taken
  // off the length.
  ASSERT_TRUE(decode_refusal(wire + 8, n - 8, &reason, detail));
  EXPECT_EQ(ControlReason::busy, reason);
  EXPECT_STREQ("1 test running", detail);

  // The receiver's own text always makes a sound refusal.
  const std::string long_text(300, 'x');
  // A tab and a line break would make the detail unsound to the peer, so the encoder writes '?'
  // for each. It also cuts the text at 200 bytes: the four of "a?b?" leave room for 196 of the 300
  // x's.
  const std::int32_t cut = encode_refusal(ControlReason::bad_request,
                                          ("a\tb\n" + long_text).c_str(), wire);
  EXPECT_EQ(8 + 1 + control_detail_most, cut);
  ASSERT_TRUE(decode_refusal(wire + 8, cut - 8, &reason, detail));
  EXPECT_EQ("a?b?" + std::string(196, 'x'), std::string(detail));
  // A null detail counts as none, leaving the header and the reason byte.
  EXPECT_EQ(9, encode_refusal(ControlReason::wrong_key, nullptr, wire));

  struct Case {
    const char* why;
    std::string body;
    bool sound;
  };
  // Explicit counts keep the zero bytes in these strings. \310 is reason 200, which has no name
  // here but is accepted, so a newer peer's refusal can still be shown. '~' is the last printable
  // ASCII character and DEL, \177, comes right after it.
  const Case cases[] = {
    { "no detail", std::string("\7", 1), true },
    { "a reason this side does not know", std::string("\310later", 6), true },
    { "the longest detail", "\2" + std::string(200, '~'), true },
    { "empty", std::string(), false },
    { "reason none", std::string("\0busy", 5), false },
    { "a detail past 200", "\2" + std::string(201, 'a'), false },
    { "a line break", std::string("\1one\ntwo", 8), false },
    { "a NUL", std::string("\1one\0two", 8), false },
    { "a byte past ASCII", std::string("\1caf\351", 5), false },
    { "DEL", std::string("\1\177", 2), false },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    reason = ControlReason::none;
    EXPECT_EQ(c.sound,
              decode_refusal(
                  reinterpret_cast<const unsigned char*>(c.body.data()),
                  static_cast<std::int32_t>(c.body.size()), &reason, detail));
    // Reason and detail are looked at only after a success; for a refused body this test asks
    // nothing of them.
    if (c.sound) {
      // Both sides go through unsigned char because plain char may be signed, and reason 200 would
      // then compare as a negative number.
      EXPECT_EQ(static_cast<unsigned char>(c.body[0]),
                static_cast<unsigned char>(reason));
      EXPECT_EQ(c.body.substr(1), std::string(detail));
    }
  }
}

TEST(ControlRecordTest, RefusalTextsNameTheReason) {
  struct Case {
    ControlReason reason;
    const char* detail;
    const char* text;
  };
  // Some reasons have a fixed sentence, some put the detail after a colon, and unknown_tag works
  // the detail in as the field number, with another wording when it is empty. The casts make
  // reasons without a name, which are shown by number, with the detail added if there is one.
  const Case cases[] = {
    { ControlReason::busy, "1 test running", "receiver busy: 1 test running" },
    { ControlReason::over_limit, "16 streams at most",
      "receiver refuses the test: 16 streams at most" },
    { ControlReason::not_allowed, "", "receiver does not allow this host" },
    { ControlReason::unknown_version, "",
      "receiver does not know this version of --control" },
    { ControlReason::unknown_tag, "23",
      "receiver does not know field 23 of the request" },
    { ControlReason::unknown_tag, "",
      "receiver does not know a field of the request" },
    { ControlReason::bad_request, "-l out of range",
      "receiver refuses a bad request: -l out of range" },
    { ControlReason::wrong_key, "", "receiver refuses the key" },
    { ControlReason::not_enabled, "", "receiver has --control not enabled" },
    { ControlReason::give_rate, "give --rate",
      "receiver refuses the test: give --rate" },
    { static_cast<ControlReason>(200), "",
      "receiver refuses the test (reason 200)" },
    { static_cast<ControlReason>(10), "later",
      "receiver refuses the test (reason 10): later" },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char text[300];
    refusal_text(c.reason, c.detail, text, sizeof text);
    EXPECT_STREQ(c.text, text);
  }
  // Room for the eight letters of "receiver" and the NUL. A text too long for the buffer is cut to
  // fit and still terminated.
  char small[9];
  refusal_text(ControlReason::busy, "1 test running", small, sizeof small);
  EXPECT_STREQ("receiver", small);
}

ExchangedFigures sample_figures() {
  RunTotals t;
  t.bytes_moved = 1048576;
  t.io_calls = 128;
  // Seconds and microseconds: from 100.25 s to 102.5 s is 2.25 s, the 2250000 microseconds that
  // the figures test expects back.
  t.wall_start = { 100, 250000 };
  t.wall_end = { 102, 500000 };
  t.cpu_end.user = { 0, 1000 };
  ExchangedFigures f = figures_of(t);
  // The datagram counts are set on the result of figures_of, not through the totals. Each group
  // has a flag of its own that marks it as present.
  f.has_datagrams = true;
  f.datagrams_received = 700;
  f.datagrams_lost = 3;
  f.has_more_counts = true;
  f.datagrams_duplicated = 2;
  return f;
}

TEST(ControlRecordTest, FiguresMessagesNameDirectionAndStream) {
  unsigned char wire[control_message_most];
  const std::int32_t n =
      encode_figures_message(1, 65535, sample_figures(), wire);
  // 8 bytes of header, 3 that name the direction and the stream, and a record of 128.
  ASSERT_EQ(8 + 3 + 128, n);
  ControlHeader h;
  ASSERT_TRUE(read_control_header(wire, false, &h));
  EXPECT_EQ(ControlKind::figures, h.kind);
  EXPECT_EQ(n, h.length);
  EXPECT_EQ(1, wire[8]);
  // The stream number takes two bytes, so 65535 fills both. That is also why 65536 is refused
  // further down.
  EXPECT_EQ(0xff, wire[9]);
  EXPECT_EQ(0xff, wire[10]);
  // Neither -1 can be a decoded value, so a decoder that returned true without setting them would
  // be caught.
  int direction = -1;
  int stream = -1;
  ExchangedFigures f;
  ASSERT_TRUE(decode_figures_message(wire + 8, n - 8, &direction, &stream, &f));
  EXPECT_EQ(1, direction);
  EXPECT_EQ(65535, stream);
  EXPECT_EQ(1048576, f.totals.bytes_moved);
  EXPECT_EQ(700u, f.datagrams_received);
  EXPECT_EQ(2u, f.datagrams_duplicated);
  EXPECT_EQ(2250000, f.real_microseconds);

  // Out-of-range arguments give -1 instead of a message with a truncated number: direction may be
  // 0 or 1 and the stream 0 to 65535.
  EXPECT_EQ(-1, encode_figures_message(2, 0, sample_figures(), wire));
  EXPECT_EQ(-1, encode_figures_message(0, 65536, sample_figures(), wire));
  EXPECT_EQ(-1, encode_figures_message(0, -1, sample_figures(), wire));

  ASSERT_EQ(8 + 3 + 128, encode_figures_message(0, 1, sample_figures(), wire));
  // n still fits although it comes from the first message, because the size does not depend on
  // direction or stream. Direction 0 here differs from the -1 set next, which the loop relies on.
  Bytes body(wire + 8, wire + n);
  direction = -1;
  struct Case {
    const char* why;
    Bytes body;
  };
  Bytes bad_direction = body;
  bad_direction[0] = 2;
  Bytes bad_record = body;
  // Byte 3 is the first of the record, after one byte of direction and two of stream, so the head
  // stays sound and the record alone is at fault.
  bad_record[3] = 'x';
  const Case cases[] = {
    { "empty", Bytes() },
    { "only the head", Bytes(body.begin(), body.begin() + 3) },
    { "a record cut short", Bytes(body.begin(), body.end() - 1) },
    { "direction 2", bad_direction },
    { "a damaged record", bad_record },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(decode_figures_message(
        c.body.data(), static_cast<std::int32_t>(c.body.size()), &direction,
        &stream, &f));
    // Direction must be left alone on failure. The rows with a cut or damaged record have a valid
    // head saying 0, so they would show a decoder that stored the head before it had checked the
    // record.
    EXPECT_EQ(-1, direction);
  }
}

TEST(ControlRecordTest, StreamHelloCarriesTokenAndStream) {
  unsigned char token[control_token_length];
  for (int i = 0; i < control_token_length; ++i) {
    token[i] = static_cast<unsigned char>(0xf0 + i);
  }
  unsigned char hello[control_stream_hello_length];
  // 258 is 1 * 256 + 2, so its two bytes differ and a swapped order would show. They sit at 20 and
  // 21, after four bytes of magic and the sixteen of the token.
  encode_stream_hello(token, 258, hello);
  EXPECT_EQ('w', hello[0]);
  EXPECT_EQ('t', hello[3]);
  EXPECT_EQ(1, hello[20]);
  EXPECT_EQ(2, hello[21]);
  unsigned char got[control_token_length] = {};
  int stream = 0;
  ASSERT_TRUE(
      read_stream_hello(hello, control_stream_hello_length, got, &stream));
  EXPECT_EQ(258, stream);
  EXPECT_TRUE(same_token(token, got));
  // Flips a single bit in the token's last byte, so a comparison that stopped early would wrongly
  // call the two equal.
  got[15] = static_cast<unsigned char>(got[15] ^ 1);
  EXPECT_FALSE(same_token(token, got));
  // The hello has a fixed size, and one byte less is refused even though the magic is right.
  EXPECT_FALSE(
      read_stream_hello(hello, control_stream_hello_length - 1, got, &stream));
  // Puts the request's fourth letter in place of 't', so the length is right and only the magic
  // can be the cause of the refusal.
  hello[3] = 'q';
  EXPECT_FALSE(
      read_stream_hello(hello, control_stream_hello_length, got, &stream));
}

}  // namespace
