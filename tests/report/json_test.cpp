// The JSON document: text escaped so that it stays valid whatever the bytes,
// figures without a finite value as null.
#include "report/json.h"

#include <gtest/gtest.h>

#include <string>

#include "measure/record.h"
#include "settings/settings.h"

namespace {

TestRecord record;  // the test printed

std::string document(const RunEnd& end) {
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

TEST(JsonReportTest, NoCallsGiveNullNotInfinity) {
  settings = RunSettings();
  record = TestRecord();
  std::string doc = document(RunEnd());
  EXPECT_NE(std::string::npos, doc.find("\"msec_per_call\": null"));
  EXPECT_NE(std::string::npos, doc.find("\"io_calls\": 0"));
  EXPECT_EQ(std::string::npos, doc.find("inf"));
  EXPECT_EQ(std::string::npos, doc.find("nan"));
  EXPECT_NE(std::string::npos, doc.find("\"error\": null"));
  EXPECT_EQ('\n', doc.back());
}

TEST(JsonReportTest, FailureCarriesLabelCodesTextAndStatus) {
  settings = RunSettings();
  record = TestRecord();
  RunEnd end;
  end.exit_status = 1;
  end.error_label = "connect";
  end.error = { 10061, 111 };
  std::string doc = document(end);
  EXPECT_NE(std::string::npos,
            doc.find("\"error\": {\"label\": \"connect\", \"code\": 10061, "
                     "\"system_code\": 111, \"text\": \"Connection refused\"}"));
  EXPECT_NE(std::string::npos, doc.find("\"exit_status\": 1}"));
}

// Each on/off setting under its own key: one flipped at a time, only its
// key reads true.
TEST(JsonReportTest, EachSettingHasItsOwnKey) {
  const struct {
    const char* key;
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
    for (const auto& f : flags) {
      settings.*f.flag = false;
    }
    settings.*on.flag = true;
    const std::string doc = document(RunEnd());
    for (const auto& f : flags) {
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
  const double lines[][3] = { { 0, 0.5, 100 }, { 0.5, 1.0, 200 },
                              { 1.0, 1.2, 3 } };
  for (const auto& l : lines) {
    IntervalFigures line = IntervalFigures();
    line.start_seconds = l[0];
    line.end_seconds = l[1];
    line.bytes = l[2];
    record.intervals.push_back(line);
  }
  const std::string doc = document(RunEnd());
  EXPECT_NE(std::string::npos,
            doc.find("\"intervals\": [{\"start\": 0.000000, \"end\": 0.500000, "
                     "\"bytes\": 100, \"datagrams\": null, \"tcp\": null}, "
                     "{\"start\": 0.500000, \"end\": 1.000000, \"bytes\": "
                     "200, \"datagrams\": null, \"tcp\": null}, {\"start\": "
                     "1.000000, \"end\": 1.200000, \"bytes\": 3, "
                     "\"datagrams\": null, \"tcp\": null}]"))
      << doc;
  settings = RunSettings();
}

}  // namespace
