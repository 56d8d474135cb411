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

// --exchange: the key is there on a transmitter only, null until sound
// figures came, and the fields --seq fills appear only with their flags.
TEST(JsonReportTest, ReceiverKeyFollowsTheAnswer) {
  settings = RunSettings();
  record = TestRecord();
  EXPECT_EQ(std::string::npos, document(RunEnd()).find("\"receiver\": "));
  settings.exchange = true;
  EXPECT_EQ(std::string::npos, document(RunEnd()).find("\"receiver\": "));
  set_side(&settings, transmit);
  record.receiver_answer = ReceiverAnswer::unusable;
  EXPECT_NE(std::string::npos,
            document(RunEnd()).find("\"report\": {\"bytes\": 0, "));
  EXPECT_NE(std::string::npos, document(RunEnd()).find("\"receiver\": null, "));

  record.receiver_answer = ReceiverAnswer::figures;
  record.receiver.totals.bytes_moved = 4096;
  record.receiver.totals.io_calls = 3;
  record.receiver.real_microseconds = 20000;
  std::string doc = document(RunEnd());
  EXPECT_NE(std::string::npos,
            doc.find("\"receiver\": {\"report\": {\"bytes\": 4096, "));
  EXPECT_NE(std::string::npos,
            doc.find("\"real_microseconds\": 20000, \"datagrams\": null, "
                     "\"jitter_seconds\": null}, \"intervals\""));

  record.receiver.has_datagrams = true;
  record.receiver.datagrams_received = 50;
  record.receiver.datagrams_lost = 2;
  record.receiver.datagrams_out_of_order = 1;
  record.receiver.has_jitter = true;
  record.receiver.jitter_nanoseconds = 1500;
  doc = document(RunEnd());
  EXPECT_NE(std::string::npos,
            doc.find("\"datagrams\": {\"received\": 50, \"lost\": 2, "
                     "\"out_of_order\": 1}, \"jitter_seconds\": 0.000001500}"));
  settings = RunSettings();
  record = TestRecord();
}

}  // namespace
