/*
 * Checks command line reading at three levels: the option scanner call by call, read_options for a
 * whole command line, and decimal_value for the text of a number. Tables hold the cases, and a
 * loop runs each row from freshly reset globals. Accepted command lines are compared with the
 * default settings plus the row's changes; refused ones must end the process with status 1 and an
 * exact text on standard error. The scanner and the settings are global state, so a row that
 * skipped the reset would start where the one before it stopped.
 */
#include "run/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "report/messages.h"
#include "run/settings.h"

namespace {

// The scanner state is process-wide and never reset by the tool; each case
// starts from the state the process starts with.
class OptionsTest : public testing::Test {
 protected:
  // Scanning starts at index 1, past the program name, and an empty optpos means no cluster is
  // half read. The table loops call this again for each row, because the framework runs it only
  // once per test.
  void SetUp() override {
    options::optind = 1;
    options::optpos = "";
    options::optarg = nullptr;
    options::optopt = 0;
    options::opterr = 1;
    settings = RunSettings();
  }
};

// Markers for ScanStep fields, compared by address.
const char unchanged[] = "(optarg as before the call)";
// Used where a call returns -1: the scan is over and the rows make no claim about the letters
// left.
const char not_checked[] = "(optpos of no further use)";
// A null optarg, which a flag without an argument must leave. It differs from unchanged, where the
// call must not touch optarg at all.
const char* const none = nullptr;

// What one getopt call must return and leave behind. In "-sl1024" the first call returns 's' with
// optind still 1 and "l1024" left; the second returns 'l' with optind 2 and "1024" as its
// argument.
struct ScanStep {
  // The option letter, '?' for an illegal letter or a missing argument, or -1 when the options
  // end.
  int result;
  // Moves on only when an argument is used up, so it stays the same inside a cluster and goes up
  // by two when a separate argument is taken.
  int optind;
  const char* optarg;  // the text wanted, none, or unchanged
  const char* optpos;  // the letters left, or not_checked
  // The last letter looked at, legal or not. A call that returns -1 leaves the earlier one in
  // place.
  int optopt;
  const char* error_line;  // on stderr; "" for none
};

// One command line and the calls made on it. The steps form a sequence: each starts from the state
// the step before it left.
struct ScanCase {
  const char* why;
  std::vector<const char*> args;  // after "wrex"
  std::vector<ScanStep> steps;    // one getopt call each, in order
};

// The exact lines the scanner writes, shared by the scanner table and the usage table so that both
// expect the same wording.
const char illegal_x[] = "getopt: illegal option: x\n";
const char missing_l[] = "getopt: option requires an argument: l\n";

// Every kind of call the scanner can make, with the state it leaves.
const ScanCase scan_cases[] = {
  { "no argument left", {}, { { -1, 1, unchanged, not_checked, 0, "" } } },
  { "options used up",
    { "-t" },
    { { 't', 2, none, "", 't', "" },
      { -1, 2, unchanged, not_checked, 't', "" } } },
  { "argument not beginning with a dash",
    { "host", "-t" },
    { { -1, 1, unchanged, not_checked, 0, "" } } },
  { "a lone dash stops and stays",
    { "-", "-t" },
    { { -1, 1, unchanged, not_checked, 0, "" } } },
  { "a lone dash after options",
    { "-t", "-", "-s" },
    { { 't', 2, none, "", 't', "" },
      { -1, 2, unchanged, not_checked, 't', "" } } },
  { "a double dash stops and is skipped",
    { "--", "-t" },
    { { -1, 2, unchanged, not_checked, 0, "" } } },
  { "anything beginning with a double dash is skipped",
    { "--verbose", "-t" },
    { { -1, 2, unchanged, not_checked, 0, "" } } },
  { "flags in a cluster",
    { "-tsu" },
    { { 't', 1, none, "su", 't', "" },
      { 's', 1, none, "u", 's', "" },
      { 'u', 2, none, "", 'u', "" },
      { -1, 2, unchanged, not_checked, 'u', "" } } },
  { "attached argument",
    { "-l1024", "host" },
    { { 'l', 2, "1024", "", 'l', "" },
      { -1, 2, unchanged, not_checked, 'l', "" } } },
  { "separate argument",
    { "-l", "1024", "host" },
    { { 'l', 3, "1024", "", 'l', "" },
      { -1, 3, unchanged, not_checked, 'l', "" } } },
  { "separate argument taken even when it looks like an option",
    { "-l", "-s" },
    { { 'l', 3, "-s", "", 'l', "" },
      { -1, 3, unchanged, not_checked, 'l', "" } } },
  { "a flag's optarg is none after an argument letter",
    { "-l1", "-t" },
    { { 'l', 2, "1", "", 'l', "" }, { 't', 3, none, "", 't', "" } } },
  { "flag, then a letter with the rest as its argument",
    { "-sl1024" },
    { { 's', 1, none, "l1024", 's', "" }, { 'l', 2, "1024", "", 'l', "" } } },
  { "the letters after an argument letter are its argument",
    { "-ls", "-t" },
    { { 'l', 2, "s", "", 'l', "" }, { 't', 3, none, "", 't', "" } } },
  { "argument missing at the end",
    { "-l" },
    { { '?', 2, unchanged, "", 'l', missing_l } } },
  { "argument missing at the end of a cluster",
    { "-sl" },
    { { 's', 1, none, "l", 's', "" },
      { '?', 2, unchanged, "", 'l', missing_l } } },
  { "illegal letter with more letters after it",
    { "-xt" },
    { { '?', 1, unchanged, "t", 'x', illegal_x },
      { 't', 2, none, "", 't', "" } } },
  { "illegal letter last in its argument",
    { "-x", "host" },
    { { '?', 2, unchanged, "", 'x', illegal_x } } },
  { "a colon is never a letter",
    { "-:" },
    { { '?', 2, unchanged, "", ':', "getopt: illegal option: :\n" } } },
  { "a byte above 127 is reported as itself",
    { "-\xe9" },
    { { '?', 2, unchanged, "", 0xe9, "getopt: illegal option: \xe9\n" } } },
};

TEST_F(OptionsTest, ScannerStateAfterEachCall) {
  for (const ScanCase& c : scan_cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    // Must outlive the steps of its row, since the scanner keeps pointers into these arguments
    // from one call to the next.
    CommandLine line(c.args);
    // A known non-null start value, so a first call that wrongly cleared optarg would be seen.
    const char before_row[] = "(optarg before the row)";
    options::optarg = before_row;
    int step_index = 0;
    for (const ScanStep& want : c.steps) {
      SCOPED_TRACE("call " + std::to_string(++step_index));
      // Taken anew for each step, because unchanged means unchanged by this call, not since the
      // row began.
      const char* optarg_before = options::optarg;
      // Capturing around the single call ties an error line to the step that wrote it.
      testing::internal::CaptureStderr();
      int result = options::getopt(line.argc(), line.argv(), option_string);
      std::string error_output = testing::internal::GetCapturedStderr();

      EXPECT_EQ(want.result, result);
      EXPECT_EQ(want.optind, options::optind);
      // The two markers are handled before the text comparison; otherwise the marker's own words
      // would be taken as the argument wanted.
      if (want.optarg == unchanged) {
        EXPECT_EQ(optarg_before, options::optarg);
      } else if (want.optarg == none) {
        EXPECT_EQ(nullptr, options::optarg);
      } else {
        EXPECT_STREQ(want.optarg, options::optarg);
      }
      if (want.optpos != not_checked) {
        EXPECT_STREQ(want.optpos, options::optpos);
      }
      EXPECT_EQ(want.optopt, options::optopt);
      EXPECT_EQ(want.error_line, error_output);
    }
  }
}

// Compares addresses, not text: with the program name at 0 and "-l" at 1, optarg must be the very
// pointer at index 2. An argument is thus handed out without a copy and lives as long as argv
// does.
TEST_F(OptionsTest, ArgumentPointsIntoArgv) {
  CommandLine line({ "-l", "1024" });
  ASSERT_EQ('l', options::getopt(line.argc(), line.argv(), option_string));
  EXPECT_EQ(line.at(2), options::optarg);
}

// Clearing opterr silences the message only; the caller still gets '?' and has to act on it.
TEST_F(OptionsTest, NoErrorLineWhileOpterrIsZero) {
  CommandLine line({ "-x" });
  options::opterr = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ('?', options::getopt(line.argc(), line.argv(), option_string));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Compares one field at a time so that a failure names the setting that differs. A setting not
// listed here is not checked, so an option that changes a new field needs a line of its own.
void expect_settings(const RunSettings& want, const RunSettings& got) {
  EXPECT_EQ(want.buflen, got.buflen);
  EXPECT_EQ(want.nbuf, got.nbuf);
  EXPECT_EQ(want.align_offset, got.align_offset);
  EXPECT_EQ(want.align_modulus, got.align_modulus);
  EXPECT_EQ(want.use_udp, got.use_udp);
  EXPECT_EQ(want.socket_debug, got.socket_debug);
  EXPECT_EQ(want.port, got.port);
  EXPECT_EQ(want.move_data, got.move_data);
  EXPECT_EQ(want.verbose, got.verbose);
  EXPECT_EQ(want.nodelay, got.nodelay);
  EXPECT_EQ(want.full_blocks, got.full_blocks);
  EXPECT_EQ(want.sockbufsize, got.sockbufsize);
  EXPECT_EQ(want.rate_format, got.rate_format);
  EXPECT_EQ(want.touch_data, got.touch_data);
  EXPECT_EQ(want.role, got.role);
  EXPECT_EQ(std::string(want.host ? want.host : "(none)"),
            std::string(got.host ? got.host : "(none)"));
}

// One accepted command line. The row states only what differs from the defaults, so a setting
// changed by mistake fails as well.
struct DispatchCase {
  const char* why;
  std::vector<const char*> args;      // after "wrex"
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(RunSettings& want);  // the changes from the defaults
  // Counts from the program name at 0, so 1 means that no argument was used.
  int optind;                         // the first argument left
};

// Port rows keep the low 16 bits of the number: 69537 - 65536 = 4001, and -1 becomes 65535. Length
// rows show the limits applied after the whole line is read, so the order of -l, -u, -t and -r
// does not matter.
const DispatchCase dispatch_cases[] = {
  { "no options", { "host" }, [](RunSettings&) {}, 1 },
  { "a cluster applies each flag in turn",
    { "-tsu", "host" },
    [](RunSettings& s) {
      // The host is taken from the first argument left, and only for a transmitter; the row before
      // this one has the same word but stays a receiver and expects no host.
      s.host = "host";
      s.role = transmit;
      s.move_data = 1;
      s.use_udp = 1;
    },
    2 },
  { "attached number",
    { "-l1024" },
    [](RunSettings& s) { s.buflen = 1024; },
    2 },
  { "separate number",
    { "-l", "1024" },
    [](RunSettings& s) { s.buflen = 1024; },
    3 },
  { "flag then number letter in one cluster",
    { "-sl", "1024" },
    [](RunSettings& s) {
      s.move_data = 1;
      s.buflen = 1024;
    },
    3 },
  { "-ls reads s as the number",
    { "-t", "-ls", "host" },
    [](RunSettings& s) {
      s.host = "host";
      s.role = transmit;
      // "s" has no digits and so reads as 0, which a TCP transmitter may have. The letter is used
      // up as the argument, so move_data stays at its default.
      s.buflen = 0;
    },
    3 },
  { "-l takes -s as its number and -s is not applied",
    { "-u", "-l", "-s" },
    [](RunSettings& s) {
      s.use_udp = 1;
      // "-s" also reads as 0, and UDP raises that to its minimum rather than refusing it.
      s.buflen = udp_minimum_buflen;
    },
    4 },
  { "-s twice is off", { "-s", "-s" }, [](RunSettings&) {}, 3 },
  { "-s three times is on",
    { "-sss" },
    [](RunSettings& s) { s.move_data = 1; },
    2 },
  { "-d twice stays 1",
    { "-d", "-d" },
    [](RunSettings& s) { s.socket_debug = 1; },
    3 },
  { "the last role letter decides: transmit",
    { "-r", "-t", "host" },
    [](RunSettings& s) {
      s.role = transmit;
      s.host = "host";
    },
    3 },
  { "the last role letter decides: receive",
    { "-t", "-r" },
    [](RunSettings& s) { s.role = receive; },
    3 },
  { "the last number stands",
    { "-n", "5", "-n7" },
    [](RunSettings& s) { s.nbuf = 7; },
    4 },
  { "the port keeps its low 16 bits",
    { "-p", "69537" },
    [](RunSettings& s) { s.port = 4001; },
    3 },
  { "70537 is port 5001, not the default left alone",
    { "-p", "1", "-p", "70537" },
    [](RunSettings& s) { s.port = 5001; },
    5 },
  { "65536 more than a port is that port",
    { "-p", "65536" },
    [](RunSettings& s) { s.port = 0; },
    3 },
  { "ports above 32767 are kept",
    { "-p", "65535" },
    [](RunSettings& s) { s.port = 65535; },
    3 },
  { "a negative port wraps into 16 bits",
    { "-p", "-1" },
    [](RunSettings& s) { s.port = 65535; },
    3 },
  { "past 32 bits the low 16 bits still count",
    { "-p", "4294967297" },
    [](RunSettings& s) { s.port = 1; },
    3 },
  { "however many digits are written",
    { "-p", "123456789012345678901234567890" },
    [](RunSettings& s) { s.port = 0x0ad2; },
    3 },
  { "a negative number past 32 bits",
    { "-p", "-4294967297" },
    [](RunSettings& s) { s.port = 65535; },
    3 },
  { "digits up to the first other character, as for any number",
    { "-p", " +5001x7" },
    [](RunSettings& s) { s.port = 5001; },
    3 },
  { "an empty rate format is the NUL character",
    { "-f", "" },
    [](RunSettings& s) { s.rate_format = '\0'; },
    3 },
  { "the rate format is the first character",
    { "-fmega" },
    [](RunSettings& s) { s.rate_format = 'm'; },
    2 },
  { "digits up to the first other character",
    { "-l", "12abc" },
    [](RunSettings& s) { s.buflen = 12; },
    3 },
  { "no digits give 0",
    { "-n", "abc" },
    [](RunSettings& s) { s.nbuf = 0; },
    3 },
  { "negative values go through where nothing rejects them",
    { "-n", "-1", "-b", "-1" },
    [](RunSettings& s) {
      // Neither the buffer count nor the socket buffer size is checked for its sign here, so code
      // that uses them can meet negative values.
      s.nbuf = -1;
      s.sockbufsize = -1;
    },
    5 },
  { "a TCP transmitter may write 0 bytes",
    { "-t", "-l", "0", "h" },
    [](RunSettings& s) {
      s.role = transmit;
      s.host = "h";
      s.buflen = 0;
    },
    4 },
  { "a UDP length below the minimum is raised to it",
    { "-l", "-5", "-u" },
    [](RunSettings& s) {
      s.use_udp = 1;
      // The -u comes after the length, so the raise cannot happen while -l is being read.
      s.buflen = udp_minimum_buflen;
    },
    4 },
  { "a receiver reads at least 1 byte",
    { "-l", "1" },
    [](RunSettings& s) { s.buflen = 1; },
    3 },
  { "a 0 length left behind by a later one",
    { "-l", "0", "-l", "1" },
    [](RunSettings& s) { s.buflen = 1; },
    5 },
  { "zero alignment values are accepted",
    { "-A", "0", "-O", "0" },
    [](RunSettings& s) {
      s.align_modulus = 0;
      s.align_offset = 0;
    },
    5 },
  { "alignment values",
    { "-A64", "-O", "70" },
    [](RunSettings& s) {
      // The offset may exceed the modulus: 70 is stored as given and not reduced to 6.
      s.align_modulus = 64;
      s.align_offset = 70;
    },
    4 },
  { "the remaining flags",
    { "-vDBT" },
    [](RunSettings& s) {
      s.verbose = 1;
      s.nodelay = 1;
      s.full_blocks = 1;
      s.touch_data = 1;
    },
    2 },
  { "a lone dash stops the options and stays",
    { "-", "-t" },
    [](RunSettings&) {},
    1 },
  { "a double dash stops the options and is skipped",
    { "--", "-t" },
    [](RunSettings&) {},
    2 },
  { "transmitter, double dash, host",
    { "-t", "--", "host" },
    [](RunSettings& s) {
      // The double dash is skipped, which puts optind at 3, and the host is looked for only from
      // there.
      s.role = transmit;
      s.host = "host";
    },
    3 },
  { "options after the host are never read",
    { "-t", "host", "-s", "-u" },
    [](RunSettings& s) {
      // optind stays on the host at index 2, and -s and -u leave their settings at the defaults.
      s.role = transmit;
      s.host = "host";
    },
    2 },
};

TEST_F(OptionsTest, DispatchAppliesEachLetter) {
  for (const DispatchCase& c : dispatch_cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    CommandLine line(c.args);
    testing::internal::CaptureStderr();
    // On a bad command line this call ends the process, so a row that should be refused belongs in
    // the usage table below; here it would stop the whole test program.
    read_options(line.argc(), line.argv());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // The wanted settings are built from the defaults, then changed by the row, and never read
    // from the global that is under test.
    RunSettings want;
    c.change(want);
    expect_settings(want, settings);
    EXPECT_EQ(c.optind, options::optind);
  }
}

// One refused command line. An empty error_line means the scanner found nothing wrong and the
// refusal came from a check on the values or on the missing host.
struct UsageCase {
  const char* why;
  std::vector<const char*> args;
  const char* error_line;  // before the usage message; "" for none
};

// Negative alignment values are refused outright: there is no sound buffer
// start for them. Nor is a TCP length below 0, or a TCP receiver's 0, whose
// first read would pass for the end of the stream; either is decided once
// the whole command line is read.
const UsageCase usage_cases[] = {
  { "illegal letter", { "-x" }, illegal_x },
  { "illegal letter after good ones", { "-tsx", "host" }, illegal_x },
  { "the scan stops at the first error", { "-x", "-y" }, illegal_x },
  { "colon as a letter", { "-:" }, "getopt: illegal option: :\n" },
  { "argument missing", { "-t", "-l" }, missing_l },
  { "negative modulus", { "-A", "-1" }, "" },
  { "negative offset", { "-O-1" }, "" },
  { "most negative offset", { "-O", "-2147483648" }, "" },
  { "TCP receiver reading 0 bytes", { "-l", "0" }, "" },
  { "TCP receiver with a length of no digits", { "-r", "-l", "abc" }, "" },
  { "TCP receiver with -ls", { "-ls" }, "" },
  { "TCP receiver below 0", { "-l", "-1" }, "" },
  { "TCP transmitter below 0", { "-t", "-l-1", "host" }, "" },
  { "most negative TCP length", { "-tl", "-2147483648", "host" }, "" },
  { "the role decided after the length", { "-t", "-l0", "-r" }, "" },
  { "transmitter without a host", { "-t", "-s" }, "" },
  { "transmitter whose host a double dash would start", { "-t", "--" }, "" },
  { "the length decided after the role", { "-r", "-l1", "-l0" }, "" },
};

// Each exit happens in a child process, so the test itself survives and the loop can go on to the
// next row.
TEST_F(OptionsTest, UsageExitOnBadCommandLine) {
  for (const UsageCase& c : usage_cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    CommandLine line(c.args);
    // Eq demands the whole of standard error, not just a part: the scanner's line, if any, then
    // the usage message. For "-x" "-y" this shows that the scan stopped at the first bad letter,
    // since a second error line would not match.
    EXPECT_EXIT(read_options(line.argc(), line.argv()),
                testing::ExitedWithCode(1),
                testing::Eq(std::string(c.error_line) + usage_message));
  }
}

// Calls the exit directly, to show that it adds no line of its own; the error lines in the table
// above thus come from elsewhere.
TEST(UsageExitTest, PrintsTheUsageMessageAlone) {
  EXPECT_EXIT(usage_exit(), testing::ExitedWithCode(1),
              testing::Eq(std::string(usage_message)));
}

// A text and the 32-bit value it must give.
struct DecimalCase {
  const char* text;
  std::int32_t value;
};

// White space and then one sign may come before the digits; a second sign or a space after the
// sign gives 0. Values out of range stop at the nearest limit: 4294967297 gives INT32_MAX. A port
// written that way is 1, so port numbers cannot be cut from this result, whose low 16 bits would
// be 65535.
const DecimalCase decimal_cases[] = {
  { "0", 0 },
  { "42", 42 },
  { "007", 7 },
  { "  42", 42 },
  { "\t\n\v\f\r 7", 7 },
  { "+5", 5 },
  { "-5", -5 },
  { "- 5", 0 },
  { "+-5", 0 },
  { "--5", 0 },
  { "12abc", 12 },
  { "1 2", 1 },
  { "abc", 0 },
  { "", 0 },
  { "0x10", 0 },
  { "2147483647", INT32_MAX },
  { "2147483648", INT32_MAX },
  { "4294967297", INT32_MAX },  // not wrapped to 1
  { "99999999999999999999999999", INT32_MAX },
  { "-2147483648", INT32_MIN },
  { "-2147483649", INT32_MIN },
  { "-99999999999999999999999999", INT32_MIN },
  { "00000000000000000000000000012", 12 },
};

TEST(DecimalValueTest, DefinedForAnyText) {
  for (const DecimalCase& c : decimal_cases) {
    // The quotes make empty text and leading blanks visible in a failure message.
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    EXPECT_EQ(c.value, decimal_value(c.text));
  }
}

}  // namespace
