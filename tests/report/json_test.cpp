// The JSON document: text escaped so that it stays valid whatever the bytes,
// figures without a finite value as null.
#include "report/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "measure/record.h"
#include "settings/plan.h"
#include "settings/settings.h"

namespace {

// Sets the times and the byte count; the other figures keep their value-initialized state.
IntervalFigures line_of(double start, double end, double bytes) {
  IntervalFigures line = IntervalFigures();
  line.start_seconds = start;
  line.end_seconds = end;
  line.bytes = bytes;
  return line;
}

// Shared by the tests below and by document(), so a test assigns a fresh TestRecord before filling
// it, or figures from an earlier test would show up in its document.
TestRecord record;  // the test printed

// Prints the shared record under a plan made from the current global settings and returns the
// text. The plan is a local, so record.plan points to something valid during this call alone; the
// next call sets it again before printing. Change settings or record first, then call.
std::string document(const RunEnd& end) {
  const TestPlan plan = plan_test(settings, 0);
  record.plan = &plan;
  testing::internal::CaptureStdout();
  print_json_report(record, end);
  return testing::internal::GetCapturedStdout();
}

TEST(JsonReportTest, TextIsEscapedAndKeptValid) {
  settings = RunSettings();
  set_side(&settings, transmit);
  record = TestRecord();
  const struct {
    const char* host;
    const char* want;
  } cases[] = {
    { "plain", "\"host\": \"plain\"" },
    { "q\"b\\s", "\"host\": \"q\\\"b\\\\s\"" },
    { "tab\tnl\n\x01\x7f", "\"host\": \"tab\\u0009nl\\u000a\\u0001\\u007f\"" },
    { "caf\xc3\xa9", "\"host\": \"caf\xc3\xa9\"" },
    { "bad\xff\xc3", "\"host\": \"bad\\ufffd\\ufffd\"" },
    { "over\xc0\xaf", "\"host\": \"over\\ufffd\\ufffd\"" },
    { "us\x1f sp", "\"host\": \"us\\u001f sp\"" },  // the last escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    settings.host = c.host;
    EXPECT_NE(std::string::npos, document(RunEnd()).find(c.want));
  }
  settings = RunSettings();
}

// The record is measured but has zero calls, so time per call would be a division by zero. JSON
// has no literal for infinity or NaN, which is why null is expected.
TEST(JsonReportTest, NoCallsGiveNullNotInfinity) {
  settings = RunSettings();
  record = TestRecord();
  record.measured = true;
  std::string doc = document(RunEnd());
  EXPECT_NE(std::string::npos, doc.find("\"msec_per_call\": null"));
  EXPECT_NE(std::string::npos, doc.find("\"io_calls\": 0"));
  // These two searches cover the whole document, so a key or text containing "inf" or "nan" would
  // also fail them.
  EXPECT_EQ(std::string::npos, doc.find("inf"));
  EXPECT_EQ(std::string::npos, doc.find("nan"));
  // A default RunEnd carries no failure, which the document shows as a null error rather than by
  // leaving the key out.
  EXPECT_NE(std::string::npos, doc.find("\"error\": null"));
  EXPECT_EQ('\n', doc.back());
}

// Times to the microsecond and rates in bits beside bytes; the text
// report's floors are not applied, so a rate over no time is null.
TEST(JsonReportTest, FiguresAreExactAndInBitsToo) {
  settings = RunSettings();
  // clang-format off
  const struct {
    std::int64_t wall_us;
    std::int64_t user_us;
    std::int64_t system_us;
    // Worked from 3000000 bytes in 3 calls. In 1.5 s that is 2000000 bytes/s, times 8 for bits;
    // CPU time is 250001 + 3 = 250004 us, which is 16.667% of the wall time; 1500 ms over 3 calls
    // is 500 ms each. In 250 us the rate is 12000000000 bytes/s, or 96000000000 bits/s. With no
    // wall time the rates and the CPU percentage are null.
    std::vector<const char*> want;
  } cases[] = {
    { 1500000, 250001, 3,
      { "\"real_seconds\": 1.500000", "\"bytes_per_second\": 2000000.000",
        "\"bits_per_second\": 16000000.000", "\"cpu_seconds\": 0.250004",
        "\"user_seconds\": 0.250001", "\"system_seconds\": 0.000003",
        "\"cpu_percent\": 16.667", "\"msec_per_call\": 500.000000" } },
    { 250, 0, 0,
      { "\"real_seconds\": 0.000250", "\"bits_per_second\": 96000000000.000",
        "\"cpu_seconds\": 0.000000", "\"bytes_per_cpu_second\": null",
        "\"cpu_percent\": 0.000" } },
    { 0, 0, 0,
      { "\"real_seconds\": 0.000000", "\"bytes_per_second\": null",
        "\"bits_per_second\": null", "\"cpu_percent\": null",
        "\"calls_per_second\": null" } },
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wall_us);
    record = TestRecord();
    record.measured = true;
    record.totals.bytes_moved = 3000000;
    record.totals.io_calls = 3;
    // The order is wall, user, system, in microseconds. The starts are nonzero and differ from one
    // another, so a figure taken from an end value alone, or from the wrong pair, gives a wrong
    // result.
    record.totals.exact_start = { 900000000, 1000, 2000 };
    record.totals.exact_end = { 900000000 + c.wall_us, 1000 + c.user_us,
                                2000 + c.system_us };
    const std::string doc = document(RunEnd());
    for (const char* want : c.want) {
      EXPECT_NE(std::string::npos, doc.find(want)) << want << "\n" << doc;
    }
  }
}

// A TCP transmitter's connection figures, each in its own unit: the
// system gives microseconds and bytes.
TEST(JsonReportTest, TcpFiguresAreInSecondsAndBytes) {
  settings = RunSettings();
  set_side(&settings, transmit);
  record = TestRecord();
  record.measured = true;
  // Retransmits, round-trip time, its variance and the congestion window, in that order. 410 us
  // has to appear as 0.000410 s, while the window stays in bytes.
  record.totals.path = { 12, 410, 50, 2202010 };
  const std::string doc = document(RunEnd());
  EXPECT_NE(std::string::npos,
            doc.find("\"tcp\": {\"retransmits\": 12, \"rtt_seconds\": "
                     "0.000410, \"rtt_var_seconds\": 0.000050, "
                     "\"cwnd_bytes\": 2202010}"))
      << doc;
  settings = RunSettings();
  record = TestRecord();
}

TEST(JsonReportTest, IntervalsGiveTheirRatesInBytesAndBits) {
  settings = RunSettings();
  settings.interval_seconds = 0.5;
  record = TestRecord();
  record.measured = true;
  // The first interval moves 1000 bytes in 0.5 s, so 2000 bytes/s and 16000 bits/s. The second
  // starts and ends at 0.5 and has no length, so its rates are null although its byte count is
  // still printed as 0.
  record.intervals = { line_of(0, 0.5, 1000), line_of(0.5, 0.5, 0) };
  const std::string doc = document(RunEnd());
  EXPECT_NE(std::string::npos,
            doc.find("\"intervals\": [{\"start\": 0.000000, \"end\": 0.500000, "
                     "\"bytes\": 1000, \"bytes_per_second\": 2000.000, "
                     "\"bits_per_second\": 16000.000, \"datagrams\": null, "
                     "\"tcp\": null}, {\"start\": 0.500000, "
                     "\"end\": 0.500000, \"bytes\": 0, \"bytes_per_second\": "
                     "null, \"bits_per_second\": null, \"datagrams\": null, "
                     "\"tcp\": null}]"))
      << doc;
  settings = RunSettings();
}

// A test that failed before it measured has no figures; one cut short
// keeps what it measured and says so.
TEST(JsonReportTest, ReportIsNullUntilMeasuredAndSaysWhenPartial) {
  settings = RunSettings();
  // Intervals are asked for in all three cases, so the null in the first one comes from the
  // missing measurement. Once measured, a run without finished intervals gives an empty array
  // instead.
  settings.interval_seconds = 1;
  // clang-format off
  const struct {
    bool measured;
    bool cut_short;
    std::vector<const char*> want;
  } cases[] = {
    { false, false, { "\"report\": null, \"intervals\": null" } },
    { true, true, { "\"partial\": true}", "\"intervals\": []" } },
    { true, false, { "\"partial\": false}", "\"intervals\": []" } },
  };
  // clang-format on
  for (const auto& c : cases) {
    // The sums are 0, 2 and 1, which is enough to tell the cases apart in a failure message.
    SCOPED_TRACE(c.measured + c.cut_short);
    record = TestRecord();
    record.measured = c.measured;
    record.cut_short = c.cut_short;
    const std::string doc = document(RunEnd());
    for (const char* want : c.want) {
      EXPECT_NE(std::string::npos, doc.find(want)) << want << "\n" << doc;
    }
  }
  settings = RunSettings();
}

// The layout's number leads; a count --time makes no limit is null, and so
// is a connect without a time bound.
TEST(JsonReportTest, SettingsSayWhatLimitsTheRun) {
  // clang-format off
  const struct {
    // Zero stands for no time limit and is printed as null. With 2.5 s and no count given, nbuf is
    // null even though the settings still hold the default 2048; a count given explicitly is
    // printed beside the time.
    double run_seconds;
    bool nbuf_given;
    double connect_timeout_seconds;
    std::vector<const char*> want;
  } cases[] = {
    { 0, false, 0,
      { "\"nbuf\": 2048,", "\"time_seconds\": null",
        "\"connect_timeout_seconds\": null" } },
    { 2.5, false, 0.25,
      { "\"nbuf\": null,", "\"time_seconds\": 2.500000",
        "\"connect_timeout_seconds\": 0.250000" } },
    { 2.5, true, 0, { "\"nbuf\": 2048,", "\"time_seconds\": 2.500000" } },
  };
  // clang-format on
  for (const auto& c : cases) {
    // Adding the flag gives 0, 2.5 and 3.5, a different trace for each case.
    SCOPED_TRACE(c.run_seconds + c.nbuf_given);
    settings = RunSettings();
    set_side(&settings, transmit);
    settings.run_seconds = c.run_seconds;
    settings.nbuf_given = c.nbuf_given;
    settings.connect_timeout_seconds = c.connect_timeout_seconds;
    record = TestRecord();
    const std::string doc = document(RunEnd());
    // Position 0 pins the start of the document, so the format number must stay the first key.
    // WREX_VERSION has to be a string literal, since it is joined to the literals around it.
    EXPECT_EQ(0u, doc.find("{\"format\": 2, \"version\": \"" WREX_VERSION
                           "\", \"title\": null, \"role\": \"transmitter\""))
        << doc;
    for (const char* want : c.want) {
      EXPECT_NE(std::string::npos, doc.find(want)) << want << "\n" << doc;
    }
  }
  settings = RunSettings();
}

// The size -b asked beside what the system granted and reports.
TEST(JsonReportTest, SocketBufferAskedGrantedAndReported) {
  settings = RunSettings();
  settings.sockbufsize = 1048576;
  record = TestRecord();
  // Until the size is known, the granted and reported values are null, but the size asked for is
  // already there.
  EXPECT_NE(std::string::npos,
            document(RunEnd()).find("\"sockbufsize\": 1048576, "
                                    "\"sockbufsize_granted\": null, "
                                    "\"sockbufsize_reported\": null"));
  record.buffer_size_known = true;
  // The first value is what the system reports and the second what it granted; the expected text
  // has them in the opposite order.
  record.buffer_size = { 425984, 212992 };
  EXPECT_NE(std::string::npos,
            document(RunEnd()).find("\"sockbufsize\": 1048576, "
                                    "\"sockbufsize_granted\": 212992, "
                                    "\"sockbufsize_reported\": 425984"));
  settings = RunSettings();
}

TEST(JsonReportTest, FailureCarriesLabelCodesTextAndStatus) {
  settings = RunSettings();
  record = TestRecord();
  RunEnd end;
  end.exit_status = 1;
  // The first number is printed as code, the second as system_code. The name and text belong to
  // the second: 111 is ECONNREFUSED on Linux.
  end.failure = failure_of("connect", { 10061, 111 });
  std::string doc = document(end);
  EXPECT_NE(std::string::npos,
            doc.find("\"error\": {\"label\": \"connect\", \"code\": 10061, "
                     "\"system_code\": 111, \"system_name\": \"ECONNREFUSED\", "
                     "\"text\": \"Connection refused\"}"));
  EXPECT_NE(std::string::npos, doc.find("\"exit_status\": 1}"));
}

// Each on/off setting under its own key: one flipped at a time, only its
// key reads true.
TEST(JsonReportTest, EachSettingHasItsOwnKey) {
  const struct {
    const char* key;
    // A pointer to member lets one loop set any of these fields. A new on/off setting needs its
    // key and field added here to be covered.
    bool RunSettings::*flag;
  } flags[] = {
    { "move_data", &RunSettings::move_data },
    { "verbose", &RunSettings::verbose },
    { "socket_debug", &RunSettings::socket_debug },
    { "nodelay", &RunSettings::nodelay },
    { "full_blocks", &RunSettings::full_blocks },
    { "touch_data", &RunSettings::touch_data },
    { "gso", &RunSettings::gso },
    { "gro", &RunSettings::gro },
  };
  record = TestRecord();
  for (const auto& on : flags) {
    SCOPED_TRACE(on.key);
    settings = RunSettings();
    // Clears the whole set first, because a field whose default is true would otherwise read true
    // beside the one under test.
    for (const auto& f : flags) {
      settings.*f.flag = false;
    }
    settings.*on.flag = true;
    const std::string doc = document(RunEnd());
    for (const auto& f : flags) {
      // The keys are compared as pointers, not as text. That works because both loops walk the
      // same array, so the addresses match just for the same entry.
      const std::string want = std::string("\"") + f.key +
                               "\": " + (f.key == on.key ? "true" : "false");
      EXPECT_NE(std::string::npos, doc.find(want)) << want;
    }
  }
  settings = RunSettings();
}

TEST(JsonReportTest, IntervalsAreAnArrayOfEachLine) {
  settings = RunSettings();
  settings.interval_seconds = 0.5;
  record = TestRecord();
  record.measured = true;
  // The last interval is shorter than the 0.5 s asked for, and its rate must use its real length:
  // 3 bytes in 0.2 s is 15 bytes/s, or 120 bits/s.
  record.intervals = { line_of(0, 0.5, 100), line_of(0.5, 1.0, 200),
                       line_of(1.0, 1.2, 3) };
  const std::string doc = document(RunEnd());
  EXPECT_NE(std::string::npos,
            doc.find("\"intervals\": [{\"start\": 0.000000, \"end\": 0.500000, "
                     "\"bytes\": 100, \"bytes_per_second\": 200.000, "
                     "\"bits_per_second\": 1600.000, \"datagrams\": null, "
                     "\"tcp\": null}, {\"start\": 0.500000, \"end\": 1.000000, "
                     "\"bytes\": 200, \"bytes_per_second\": 400.000, "
                     "\"bits_per_second\": 3200.000, \"datagrams\": null, "
                     "\"tcp\": null}, {\"start\": 1.000000, \"end\": 1.200000, "
                     "\"bytes\": 3, \"bytes_per_second\": 15.000, "
                     "\"bits_per_second\": 120.000, \"datagrams\": null, "
                     "\"tcp\": null}]"))
      << doc;
  settings = RunSettings();
}

// --exchange: the key is there on a transmitter only, null until sound
// figures came, and the fields --seq fills appear only with their flags.
TEST(JsonReportTest, ReceiverKeyFollowsTheAnswer) {
  settings = RunSettings();
  record = TestRecord();
  // The colon is part of the search so that the word "receiver" used as a value doesn't match. The
  // checks then go on step by step, each building on the settings and record left by the one
  // before.
  EXPECT_EQ(std::string::npos, document(RunEnd()).find("\"receiver\": "));
  settings.exchange = true;
  EXPECT_EQ(std::string::npos, document(RunEnd()).find("\"receiver\": "));
  set_side(&settings, transmit);
  record.measured = true;
  // An answer that can't be used leaves the transmitter's own report in place and makes the
  // receiver key null rather than absent.
  record.receiver_answer = ReceiverAnswer::unusable;
  EXPECT_NE(std::string::npos,
            document(RunEnd()).find("\"report\": {\"bytes\": 0, "));
  EXPECT_NE(std::string::npos, document(RunEnd()).find("\"receiver\": null, "));

  record.receiver_answer = ReceiverAnswer::figures;
  // The record's own totals stay at 0, so finding 4096 shows that the nested report is built from
  // the receiver's totals.
  record.receiver.totals.bytes_moved = 4096;
  record.receiver.totals.io_calls = 3;
  record.receiver.real_microseconds = 20000;
  std::string doc = document(RunEnd());
  EXPECT_NE(std::string::npos,
            doc.find("\"receiver\": {\"report\": {\"bytes\": 4096, "));
  EXPECT_NE(std::string::npos,
            doc.find("\"real_microseconds\": 20000, \"datagrams\": null, "
                     "\"jitter_seconds\": null}, \"intervals\""));

  // The datagram object and the jitter each depend on their own flag. The last two counts stay
  // null here because has_more_counts is not set yet.
  record.receiver.has_datagrams = true;
  record.receiver.datagrams_received = 50;
  record.receiver.datagrams_lost = 2;
  record.receiver.datagrams_out_of_order = 1;
  record.receiver.has_jitter = true;
  // 1500 ns is 0.000001500 s. This field has nine decimals, since the six used for other times
  // would lose part of it.
  record.receiver.jitter_nanoseconds = 1500;
  doc = document(RunEnd());
  EXPECT_NE(std::string::npos,
            doc.find("\"datagrams\": {\"received\": 50, \"lost\": 2, "
                     "\"out_of_order\": 1, \"duplicated\": null, "
                     "\"without_header\": null}, "
                     "\"jitter_seconds\": 0.000001500}"));
  record.receiver.has_more_counts = true;
  record.receiver.datagrams_duplicated = 3;
  record.receiver.datagrams_without_header = 4;
  doc = document(RunEnd());
  EXPECT_NE(std::string::npos,
            doc.find("\"out_of_order\": 1, \"duplicated\": 3, "
                     "\"without_header\": 4}, "))
      << doc;
  settings = RunSettings();
  record = TestRecord();
}

}  // namespace
