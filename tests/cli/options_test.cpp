/*
 * Checks the reading of command lines at three depths: single steps of options::getopt, whole
 * lines through read_options, and the number readers on their own. The first two are driven by
 * tables: a row's words become an argv, a call is made, and what it leaves in the scanner or in
 * the global settings is compared with the row. Rows share that scanner and those settings, so the
 * loops call SetUp before each. Lines that must fail run in a child process, where the exit code
 * and the whole of stderr are compared.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "report/messages.h"
#include "settings/settings.h"

namespace {

// Each case starts a scan of its own.
class OptionsTest : public testing::Test {
 protected:
  // The framework calls this before each test, and the loops over scan, dispatch and usage rows
  // call it again for each row. Both halves matter: scan_ would otherwise go on from the last
  // row's optind and optpos, and settings, a global that read_options writes, would keep the last
  // row's options.
  void SetUp() override {
    scan_ = options::Scanner();
    settings = RunSettings();
  }

  options::Scanner scan_;
};

// Markers for ScanStep fields, compared by address.
const char unchanged[] = "(optarg as before the call)";
const char not_checked[] = "(optpos of no further use)";
// A null pointer, so a row with none wants optarg cleared by the call, while unchanged wants the
// very pointer it held before. After -l1 and then -t, for example, optarg goes from "1" to null.
const char* const none = nullptr;

// What one getopt call must return and leave in the scanner. The fields are checked after each
// call and not just at the end of a row, because the next call starts from optind and optpos as
// the last one left them.
struct ScanStep {
  int result;
  // Counted from argv[0], which is "wrex", so 1 is the row's first word. It moves on only when a
  // word is used up: in -tsu it stays 1 for t and s and becomes 2 with u. A separate argument
  // takes it two on, from 1 to 3 for -l 1024.
  int optind;
  const char* optarg;  // the text wanted, none, or unchanged
  // In -tsu this goes from "su" to "u" to "". A letter with an attached argument uses up the word,
  // so after -l1024 it is "" too.
  const char* optpos;  // the letters left, or not_checked
  // The last letter looked at, kept when a later call returns -1, and 0 if there was none. It is
  // an int so that the byte 0xe9 is wanted as 233 and not as a negative char.
  int optopt;
  const char* error_line;  // on stderr; "" for none
};

struct ScanCase {
  const char* why;
  std::vector<const char*> args;  // after "wrex"
  std::vector<ScanStep> steps;    // one getopt call each, in order
};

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

// Walks each row through successive getopt calls on one scanner and one argv. The checks are
// EXPECT and not ASSERT, so a wrong field still lets the other fields and the later steps be
// reported.
TEST_F(OptionsTest, ScannerStateAfterEachCall) {
  for (const ScanCase& c : scan_cases) {
    SCOPED_TRACE(c.why);
    // A row must start with optind and optpos fresh. This also drops optarg, which may still point
    // into the last row's argv or at its before_row, both gone by now.
    SetUp();
    CommandLine line(c.args);
    // A known, non-null optarg for the first call. If it started as null, a scanner that wrongly
    // cleared it would look the same as one that left it unchanged.
    const char before_row[] = "(optarg before the row)";
    scan_.optarg = before_row;
    int step_index = 0;
    for (const ScanStep& want : c.steps) {
      SCOPED_TRACE("call " + std::to_string(++step_index));
      // Taken anew before each call: unchanged means against the call before, not against the
      // start of the row. In the row -t, after t has set optarg to null, the call that returns -1
      // must leave it null.
      const char* optarg_before = scan_.optarg;
      // The capture spans a single call, so an error line is tied to the step that printed it, and
      // a step with "" must have printed nothing. A capture must be closed before the next one is
      // opened.
      testing::internal::CaptureStderr();
      int result = options::getopt(&scan_, line.argc(), line.argv(), option_string);
      std::string error_output = testing::internal::GetCapturedStderr();

      EXPECT_EQ(want.result, result);
      EXPECT_EQ(want.optind, scan_.optind);
      if (want.optarg == unchanged) {
        EXPECT_EQ(optarg_before, scan_.optarg);
      } else if (want.optarg == none) {
        EXPECT_EQ(nullptr, scan_.optarg);
      } else {
        EXPECT_STREQ(want.optarg, scan_.optarg);
      }
      if (want.optpos != not_checked) {
        // EXPECT_STREQ does not take null for "", so a used-up word must leave optpos pointing at
        // an empty string.
        EXPECT_STREQ(want.optpos, scan_.optpos);
      }
      EXPECT_EQ(want.optopt, scan_.optopt);
      EXPECT_EQ(want.error_line, error_output);
    }
  }
}

// The scanner hands out the argument in place and makes no copy. EXPECT_EQ on two char pointers
// compares addresses: word 0 is wrex, 1 is -l, and 2 is the 1024 that optarg must point at.
TEST_F(OptionsTest, ArgumentPointsIntoArgv) {
  CommandLine line({ "-l", "1024" });
  ASSERT_EQ('l', options::getopt(&scan_, line.argc(), line.argv(), option_string));
  EXPECT_EQ(line.at(2), scan_.optarg);
}

// With opterr at 0 only the message goes; the illegal letter still returns '?'. The flag is set
// after SetUp has built the scanner, or it would be overwritten.
TEST_F(OptionsTest, NoErrorLineWhileOpterrIsZero) {
  CommandLine line({ "-x" });
  scan_.opterr = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ('?', options::getopt(&scan_, line.argc(), line.argv(), option_string));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Compares settings field by field so that a failure names the field. A new field of RunSettings
// needs its own line here before a row's change to it is checked.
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
  EXPECT_EQ(want.connects, got.connects);
  EXPECT_EQ(want.sends, got.sends);
  // Compared as text, because the wanted host is a literal and the one read points into argv. A
  // std::string must not be built from null, so null becomes "(none)" on both sides.
  EXPECT_EQ(std::string(want.host ? want.host : "(none)"),
            std::string(got.host ? got.host : "(none)"));
  EXPECT_EQ(want.nbuf_given, got.nbuf_given);
  // Seconds are compared without tolerance, so the reader must give the very value the compiler
  // gives for the literal, even for 0.000001 and 0.01, which have no exact binary form.
  EXPECT_EQ(want.run_seconds, got.run_seconds);
  EXPECT_EQ(want.interval_seconds, got.interval_seconds);
  EXPECT_EQ(want.omit_seconds, got.omit_seconds);
  EXPECT_EQ(want.json, got.json);
  EXPECT_EQ(want.rate_bits, got.rate_bits);
  EXPECT_EQ(want.gso, got.gso);
  EXPECT_EQ(want.gro, got.gro);
  EXPECT_EQ(want.connect_timeout_seconds, got.connect_timeout_seconds);
  EXPECT_EQ(want.seq, got.seq);
  EXPECT_EQ(want.detail, got.detail);
  EXPECT_EQ(want.reverse, got.reverse);
  EXPECT_EQ(want.streams, got.streams);
  EXPECT_EQ(std::string(want.key_file ? want.key_file : "(none)"),
            std::string(got.key_file ? got.key_file : "(none)"));
}

// A command line that must be accepted, with its effect written as a difference from a fresh
// RunSettings. A compared field that change does not touch must keep its default, so a row also
// shows that its options have no side effects there.
struct DispatchCase {
  const char* why;
  std::vector<const char*> args;      // after "wrex"
  void (*change)(RunSettings& want);  // the changes from the defaults
};

// Shared start of rows with -t and the host h, as -t without a host is refused. The --reverse rows
// on the connecting side call it first and then set sends back to false.
void transmit_to_h(RunSettings& s) {
  set_side(&s, transmit);
  s.host = "h";
}

const DispatchCase dispatch_cases[] = {
  { "no options", {}, [](RunSettings&) {} },
  { "a host alone",
    { "-t", "host" },
    [](RunSettings& s) {
      set_side(&s, transmit);
      s.host = "host";
    } },
  { "a cluster applies each flag in turn",
    { "-tsu", "host" },
    [](RunSettings& s) {
      s.host = "host";
      set_side(&s, transmit);
      // The letter s toggles move_data, and here it flips once, to 1. Later rows give it twice,
      // which returns to the default, and three times as -sss, which ends at 1 again; -d, by
      // contrast, stays 1 when repeated.
      s.move_data = 1;
      s.use_udp = 1;
    } },
  { "attached number", { "-l1024" }, [](RunSettings& s) { s.buflen = 1024; } },
  { "separate number",
    { "-l", "1024" },
    [](RunSettings& s) { s.buflen = 1024; } },
  { "flag then number letter in one cluster",
    { "-sl", "1024" },
    [](RunSettings& s) {
      // Nothing follows l in the cluster, so it takes the next word, 1024, as its value; in -ls
      // the s itself would be the value.
      s.move_data = 1;
      s.buflen = 1024;
    } },
  { "-s twice is off", { "-s", "-s" }, [](RunSettings&) {} },
  { "-s three times is on",
    { "-sss" },
    [](RunSettings& s) { s.move_data = 1; } },
  { "-d twice stays 1",
    { "-d", "-d" },
    [](RunSettings& s) { s.socket_debug = 1; } },
  { "the last role letter decides: transmit",
    { "-r", "-t", "host" },
    [](RunSettings& s) {
      set_side(&s, transmit);
      s.host = "host";
    } },
  { "the last role letter decides: receive",
    { "-t", "-r" },
    [](RunSettings& s) { set_side(&s, receive); } },
  { "the last number stands",
    { "-n", "5", "-n7" },
    [](RunSettings& s) {
      // The separate 5 is replaced by the attached 7. nbuf_given records that -n was there, apart
      // from the count itself.
      s.nbuf = 7;
      s.nbuf_given = true;
    } },
  { "the lowest and highest port",
    { "-p", "1", "-p65535" },
    [](RunSettings& s) { s.port = 65535; } },
  { "a port with leading zeros is decimal",
    { "-p", "08080" },
    [](RunSettings& s) { s.port = 8080; } },
  { "an empty rate format is the NUL character",
    { "-f", "" },
    [](RunSettings& s) { s.rate_format = '\0'; } },
  { "the rate format is the first character",
    { "-fmega" },
    [](RunSettings& s) { s.rate_format = 'm'; } },
  { "negative values go through where nothing rejects them",
    { "-n", "-1", "-b", "-1" },
    [](RunSettings& s) {
      // For -n and -b the only lower limit is that of 32 bits, so -1 is stored as given. The word
      // -1 is the letter's value and is not scanned as an option.
      s.nbuf = -1;
      s.nbuf_given = true;
      s.sockbufsize = -1;
    } },
  { "a plus sign where a sign may stand",
    { "-n", "+3", "-b+0" },
    [](RunSettings& s) {
      // The +0 for -b needs no line: sockbufsize is 0 by default, so only the -n shows. Ports,
      // alignments and rates refuse a plus sign in the tables below.
      s.nbuf = 3;
      s.nbuf_given = true;
    } },
  { "a TCP transmitter may write 0 bytes",
    { "-t", "-l", "0", "h" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.buflen = 0;
    } },
  { "a UDP length below the minimum is raised to it",
    { "-l", "-5", "-u" },
    [](RunSettings& s) {
      // The -u comes after the length, so -5 can be raised only once the whole line is read; over
      // TCP the same -5 would be refused.
      s.use_udp = 1;
      s.buflen = udp_minimum_buflen;
    } },
  { "a receiver reads at least 1 byte",
    { "-l", "1" },
    [](RunSettings& s) { s.buflen = 1; } },
  { "a 0 length left behind by a later one",
    { "-l", "0", "-l", "1" },
    [](RunSettings& s) { s.buflen = 1; } },
  { "zero alignment values are accepted",
    { "-A", "0", "-O", "0" },
    [](RunSettings& s) {
      s.align_modulus = 0;
      s.align_offset = 0;
    } },
  { "alignment values",
    { "-A64", "-O", "70" },
    [](RunSettings& s) {
      // The offset may exceed the modulus: 70 is stored as it is, not reduced to 6.
      s.align_modulus = 64;
      s.align_offset = 70;
    } },
  { "the remaining flags",
    { "-vDBT" },
    [](RunSettings& s) {
      s.verbose = 1;
      s.nodelay = 1;
      s.full_blocks = 1;
      s.touch_data = 1;
    } },

  // Sizes and counts in the tool's binary units.
  { "k and K are 1024",
    { "-l", "8k", "-b", "1K" },
    [](RunSettings& s) {
      s.buflen = 8192;
      s.sockbufsize = 1024;
    } },
  { "m and M are 1024 squared",
    { "-b", "100M", "-n", "2m" },
    [](RunSettings& s) {
      // 100M is 100 * 1048576 = 104857600 and 2m is 2097152. --rate counts differently, with M as
      // 1000000.
      s.sockbufsize = 100 << 20;
      s.nbuf = 2 << 20;
      s.nbuf_given = true;
    } },
  { "g and G are 1024 cubed",
    { "-A", "1g", "-O", "1G" },
    [](RunSettings& s) {
      // 1 << 30 is 1073741824, the only positive whole number of g that fits in 32 bits; 2g is
      // 2147483648, one past INT32_MAX, and is refused.
      s.align_modulus = 1 << 30;
      s.align_offset = 1 << 30;
    } },
  { "a suffix after a sign",
    { "-n", "-1k" },
    [](RunSettings& s) {
      s.nbuf = -1024;
      s.nbuf_given = true;
    } },
  { "the ends of the 32-bit range",
    { "-l", "2147483647", "-n", "-2147483648", "-b", "-2g" },
    [](RunSettings& s) {
      // The range is not symmetrical: -2g is exactly INT32_MIN and is read, though 2g is one too
      // many. The next row takes the largest count of k that fits, 2097151 * 1024 = 2147482624,
      // which is 1023 below INT32_MAX.
      s.buflen = INT32_MAX;
      s.nbuf = INT32_MIN;
      s.nbuf_given = true;
      s.sockbufsize = INT32_MIN;
    } },
  { "the largest size with a suffix",
    { "-b", "2097151k" },
    [](RunSettings& s) { s.sockbufsize = 2097151 * 1024; } },

  // Options around the host, in any order.
  { "options after the host are read",
    { "-t", "h", "-s", "-u", "-p", "47001" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.move_data = 1;
      s.use_udp = 1;
      s.port = 47001;
    } },
  { "the role after the host", { "h", "-t" }, transmit_to_h },
  { "a lone dash is the host, and options go on after it",
    { "-", "-t", "-s" },
    [](RunSettings& s) {
      // The scanner stops at a lone dash without stepping over it, so read_options must take it as
      // a plain argument, keep it as the host and scan on.
      set_side(&s, transmit);
      s.host = "-";
      s.move_data = 1;
    } },
  { "after a double dash a dashed argument is the host",
    { "-t", "--", "-h" },
    [](RunSettings& s) {
      // The double dash is stepped over and ends the options, so -h is not scanned as a letter.
      set_side(&s, transmit);
      s.host = "-h";
    } },
  { "transmitter, double dash, host", { "-t", "--", "h" }, transmit_to_h },
  { "a number letter takes the host's place as its value",
    { "-t", "-f", "h", "h" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.rate_format = 'h';
    } },

  // Long options, in both forms, anywhere a letter may stand.
  { "--time with a separate value",
    { "-t", "h", "--time", "10" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.run_seconds = 10;
    } },
  { "--time with an attached decimal value",
    { "--time=2.5", "-t", "h" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.run_seconds = 2.5;
    } },
  { "--time beside -n",
    { "-t", "--time", "1", "-n", "4", "h" },
    [](RunSettings& s) {
      // A time does not cancel a count: both limits are stored, with nbuf_given telling that the 4
      // was asked for.
      transmit_to_h(s);
      s.run_seconds = 1;
      s.nbuf = 4;
      s.nbuf_given = true;
    } },
  { "--interval on either side",
    { "--interval", "0.5", "-r" },
    [](RunSettings& s) { s.interval_seconds = 0.5; } },
  { "--omit on a receiver, which has no --time",
    { "-r", "--omit", "2" },
    [](RunSettings& s) { s.omit_seconds = 2; } },
  { "--omit on a transmitter with --time",
    { "-t", "h", "--time", "10", "--omit=2" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.run_seconds = 10;
      s.omit_seconds = 2;
    } },
  { "--interval of the shortest, a hundredth",
    { "--interval", "0.01", "-r" },
    [](RunSettings& s) { s.interval_seconds = 0.01; } },
  { "--time of the shortest, a microsecond",
    { "-t", "h", "--time", "0.000001" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.run_seconds = 0.000001;
    } },
  { "--interval on the transmitter, last one stands",
    { "--interval=1", "-t", "h", "--interval", "0.25" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.interval_seconds = 0.25;
    } },
  { "--json on the receiver",
    { "--json" },
    [](RunSettings& s) { s.json = true; } },
  { "--json on the transmitter",
    { "-t", "h", "--json" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.json = true;
    } },
  { "--rate in whole bits",
    { "-u", "--rate", "1500", "-t", "h" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.use_udp = 1;
      s.rate_bits = 1500;
    } },
  { "--rate with decimal suffixes, either case",
    { "-tu", "--rate=10M", "h", "--rate", "1g" },
    [](RunSettings& s) {
      // 1g replaces 10M although the host stands between them, and it is 1000 cubed, not 2^30 as
      // it would be for -b.
      transmit_to_h(s);
      s.use_udp = 1;
      s.rate_bits = 1000000000;
    } },
  { "--rate at the most pacing counts",
    { "-tu", "h", "--rate", "1000000000G" },
    [](RunSettings& s) {
      // 1000000000 * 10^9 is 10^18, the upper limit. 18000000000G, refused in the usage table, is
      // 1.8 * 10^19 and would still fit in 64 unsigned bits, so this limit is separate from the
      // overflow check.
      transmit_to_h(s);
      s.use_udp = 1;
      s.rate_bits = 1000000000000000000;
    } },
  { "--gso on a UDP transmitter, the role given last",
    { "--gso", "-u", "h", "-t" },
    [](RunSettings& s) {
      // --gso is read while the run is still a receiver's; the check of sides waits for the -t at
      // the end.
      transmit_to_h(s);
      s.use_udp = 1;
      s.gso = true;
    } },
  { "--gro on a UDP receiver, the role given last",
    { "-t", "--gro", "-u", "-r" },
    [](RunSettings& s) {
      // No set_side here: the -r at the end takes back the -t, which leaves the default side. It
      // is also why no host is needed.
      s.use_udp = 1;
      s.gro = true;
    } },
  { "--connect-timeout on a transmitter, UDP too",
    { "-tu", "--connect-timeout=2.5", "h" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.use_udp = 1;
      s.connect_timeout_seconds = 2.5;
    } },
  { "--seq on a UDP receiver, --detail with it",
    { "--seq", "--detail", "-u" },
    [](RunSettings& s) {
      s.use_udp = 1;
      s.seq = true;
      s.detail = true;
    } },
  { "--seq on a UDP transmitter with the shortest -l it takes",
    { "-tu", "h", "--seq", "-l", "20" },
    [](RunSettings& s) {
      // 20 is the limit itself; the usage table has 19 refused.
      transmit_to_h(s);
      s.use_udp = 1;
      s.seq = true;
      s.buflen = 20;
    } },
  { "--detail over TCP",
    { "-t", "h", "--detail" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.detail = true;
    } },
  { "--exchange on either side",
    { "--exchange", "-u" },
    [](RunSettings& s) {
      s.use_udp = 1;
      s.exchange = true;
    } },
  // --reverse: -t still connects but receives, -r listens and sends, and
  // the options of the data's sides go with them, whatever the order.
  { "--reverse on the connecting side",
    { "--reverse", "-t", "h", "-B" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.sends = false;
      s.reverse = true;
      s.full_blocks = true;
    } },
  { "--reverse: the listening side sends with --time and --rate",
    { "-r", "-u", "--time", "2", "--rate", "1M", "--gso", "--reverse" },
    [](RunSettings& s) {
      // -r keeps listening and needs no host, yet takes --time, --rate and --gso, which the usage
      // table refuses to a plain receiver. 1M is 1000000 bits.
      s.use_udp = 1;
      s.sends = true;
      s.reverse = true;
      s.run_seconds = 2;
      s.rate_bits = 1000000;
      s.gso = true;
    } },
  { "--reverse: --gro and --connect-timeout on the connecting receiver",
    { "-tu", "h", "--gro", "--connect-timeout", "1", "--reverse" },
    [](RunSettings& s) {
      // --gro follows the receiving side and --connect-timeout the connecting one; under --reverse
      // both are the -t side, so they can stand together.
      transmit_to_h(s);
      s.use_udp = 1;
      s.sends = false;
      s.reverse = true;
      s.gro = true;
      s.connect_timeout_seconds = 1;
    } },
  { "--parallel at its most, on the receiver",
    { "--parallel=128" },
    [](RunSettings& s) { s.streams = 128; } },
  { "--parallel over UDP up to the last port",
    { "-u", "-p", "65534", "--parallel", "2" },
    [](RunSettings& s) {
      // Each UDP stream takes a port of its own: 65534 and 65535 here. With --parallel 3 the last
      // would be 65536, and the usage table has that refused.
      s.use_udp = 1;
      s.port = 65534;
      s.streams = 2;
    } },
  { "--parallel 1 is a run of streams too",
    { "-t", "h", "--parallel", "1" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.streams = 1;
    } },
  { "--key on both sides names the file, unread",
    { "-t", "h", "--key", "/no/such/key" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.key_file = "/no/such/key";
    } },
  { "--key= on the receiver",
    { "--key=k" },
    [](RunSettings& s) { s.key_file = "k"; } },
  { "a long option's value taken whatever it looks like",
    { "-t", "--interval", "3", "--time", "1", "-s", "h" },
    [](RunSettings& s) {
      transmit_to_h(s);
      s.interval_seconds = 3;
      s.run_seconds = 1;
      s.move_data = 1;
    } },
};

// Runs each accepted line through read_options and compares the global settings with the defaults
// plus the row's change. The line must also print nothing, and the return value must equal argc,
// which counts "wrex" too.
TEST_F(OptionsTest, DispatchAppliesEachOption) {
  for (const DispatchCase& c : dispatch_cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    // This argv must live until expect_settings has run, since settings.host points into it.
    CommandLine line(c.args);
    testing::internal::CaptureStderr();
    const int read = read_options(line.argc(), line.argv());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    RunSettings want;
    c.change(want);
    expect_settings(want, settings);
    // Every argument is read, wherever the host stands.
    EXPECT_EQ(line.argc(), read);
  }
}

// The host is kept as a pointer into argv, not as a copy, so argv must outlive its use. Index 3 is
// h, after wrex, -t and -s; the -u behind it shows that reading on does not move the pointer.
TEST_F(OptionsTest, HostPointsIntoArgv) {
  CommandLine line({ "-t", "-s", "h", "-u" });
  read_options(line.argc(), line.argv());
  EXPECT_EQ(line.at(3), settings.host);
}

// A command line that must end the process with exit code 1. Only the first error is wanted: for
// -x -y a line about y must not appear.
struct UsageCase {
  const char* why;
  std::vector<const char*> args;
  // Errors from the letter scanner begin with getopt:, the others with wrex:. A transmitter's
  // missing host has no line of its own, only the usage message.
  const char* error_line;  // before the usage message; "" for none
};

// Negative alignment values are refused outright: there is no sound buffer
// start for them. Nor is a TCP length below 0, or a TCP receiver's 0, whose
// first read would pass for the end of the stream; either is decided once
// the whole command line is read, and so are the sides of long options.
const UsageCase usage_cases[] = {
  { "illegal letter", { "-x" }, illegal_x },
  { "illegal letter after good ones", { "-tsx", "host" }, illegal_x },
  { "the scan stops at the first error", { "-x", "-y" }, illegal_x },
  { "the scan stops at the first error, a host before it",
    { "-r", "hostB", "-x" },
    illegal_x },
  { "colon as a letter", { "-:" }, "getopt: illegal option: :\n" },
  { "argument missing", { "-t", "-l" }, missing_l },
  { "negative modulus", { "-A", "-1" }, "wrex: -A: bad value \"-1\"\n" },
  { "negative offset", { "-O-1" }, "wrex: -O: bad value \"-1\"\n" },
  { "most negative offset",
    { "-O", "-2147483648" },
    "wrex: -O: bad value \"-2147483648\"\n" },
  { "no sign on an alignment",
    { "-A", "+64" },
    "wrex: -A: bad value \"+64\"\n" },
  { "TCP receiver reading 0 bytes",
    { "-l", "0" },
    "wrex: -l: bad value \"0\": a TCP receiver needs 1 or more\n" },
  { "TCP receiver below 0",
    { "-l", "-1" },
    "wrex: -l: bad value \"-1\": TCP needs 0 or more\n" },
  { "TCP transmitter below 0",
    { "-t", "-l-1", "host" },
    "wrex: -l: bad value \"-1\": TCP needs 0 or more\n" },
  { "most negative TCP length",
    { "-tl", "-2147483648", "host" },
    "wrex: -l: bad value \"-2147483648\": TCP needs 0 or more\n" },
  { "the role decided after the length",
    { "-t", "-l0", "-r" },
    "wrex: -l: bad value \"0\": a TCP receiver needs 1 or more\n" },
  { "the length decided after the role",
    { "-r", "-l1", "-l0" },
    "wrex: -l: bad value \"0\": a TCP receiver needs 1 or more\n" },
  { "transmitter without a host", { "-t", "-s" }, "" },
  { "transmitter whose host a double dash would start", { "-t", "--" }, "" },

  // Values that are not whole numbers of their form.
  { "no digits", { "-r", "-l", "abc" }, "wrex: -l: bad value \"abc\"\n" },
  { "-ls reads s as the number", { "-ls" }, "wrex: -l: bad value \"s\"\n" },
  { "-l takes -s as its number",
    { "-u", "-l", "-s" },
    "wrex: -l: bad value \"-s\"\n" },
  { "an empty value", { "-n", "" }, "wrex: -n: bad value \"\"\n" },
  { "trailing text", { "-b", "100X" }, "wrex: -b: bad value \"100X\"\n" },
  { "text after a suffix", { "-b", "1kk" }, "wrex: -b: bad value \"1kk\"\n" },
  { "a suffix alone", { "-l", "k" }, "wrex: -l: bad value \"k\"\n" },
  { "a decimal size", { "-n", "1.5" }, "wrex: -n: bad value \"1.5\"\n" },
  { "a decimal suffix letter of no size",
    { "-n", "1t" },
    "wrex: -n: bad value \"1t\"\n" },
  { "leading white space", { "-l", " 42" }, "wrex: -l: bad value \" 42\"\n" },
  { "trailing white space", { "-l", "42 " }, "wrex: -l: bad value \"42 \"\n" },
  { "a sign alone", { "-n", "-" }, "wrex: -n: bad value \"-\"\n" },
  { "two signs", { "-n", "--5" }, "wrex: -n: bad value \"--5\"\n" },
  { "hexadecimal", { "-l", "0x10" }, "wrex: -l: bad value \"0x10\"\n" },
  { "past 32 bits, not saturated",
    { "-l", "2147483648" },
    "wrex: -l: bad value \"2147483648\"\n" },
  { "below 32 bits",
    { "-n", "-2147483649" },
    "wrex: -n: bad value \"-2147483649\"\n" },
  { "past 32 bits through the suffix",
    { "-b", "2g" },
    "wrex: -b: bad value \"2g\"\n" },
  { "past 64 bits",
    { "-n", "99999999999999999999999999" },
    "wrex: -n: bad value \"99999999999999999999999999\"\n" },

  // A port is 1 to 65535, on both sides.
  { "port 0 on the receiver", { "-p", "0" }, "wrex: -p: bad value \"0\"\n" },
  { "port 0 on the transmitter",
    { "-t", "-p0", "h" },
    "wrex: -p: bad value \"0\"\n" },
  { "a port past 16 bits is not wrapped",
    { "-p", "69537" },
    "wrex: -p: bad value \"69537\"\n" },
  { "65536", { "-p", "65536" }, "wrex: -p: bad value \"65536\"\n" },
  { "a negative port", { "-p", "-1" }, "wrex: -p: bad value \"-1\"\n" },
  { "a port with a sign",
    { "-p", "+5001" },
    "wrex: -p: bad value \"+5001\"\n" },
  { "a port with a suffix", { "-p", "5k" }, "wrex: -p: bad value \"5k\"\n" },
  { "a port with text after it",
    { "-p", "5001x7" },
    "wrex: -p: bad value \"5001x7\"\n" },
  { "a port of no digits", { "-p", "abc" }, "wrex: -p: bad value \"abc\"\n" },

  // Arguments that are no options.
  { "a host given to the receiver",
    { "-r", "hostB" },
    "wrex: unexpected argument \"hostB\"\n" },
  { "a receiver's host before its role",
    { "hostB", "-r", "-s" },
    "wrex: unexpected argument \"hostB\"\n" },
  { "a transmitter turned receiver keeps no host",
    { "-t", "h", "-r" },
    "wrex: unexpected argument \"h\"\n" },
  { "a second host", { "-t", "a", "b" }, "wrex: unexpected argument \"b\"\n" },
  { "a second host after a double dash",
    { "-t", "a", "--", "-s" },
    "wrex: unexpected argument \"-s\"\n" },
  { "a double dash ends the options on the receiver",
    { "--", "-t" },
    "wrex: unexpected argument \"-t\"\n" },
  { "a lone dash on the receiver",
    { "-", "-s" },
    "wrex: unexpected argument \"-\"\n" },

  // Long options: unknown, missing or unwanted values, bad values, sides.
  { "an unknown long option", { "--hlep" }, "wrex: unknown option --hlep\n" },
  { "an unknown long option after the host",
    { "-t", "h", "--verbose" },
    "wrex: unknown option --verbose\n" },
  { "no abbreviations", { "--ver" }, "wrex: unknown option --ver\n" },
  { "case counts", { "--Version" }, "wrex: unknown option --Version\n" },
  { "three dashes", { "---help" }, "wrex: unknown option ---help\n" },
  { "an unknown option with a value",
    { "--tme=5" },
    "wrex: unknown option --tme=5\n" },
  { "an unknown option before a bad letter",
    { "--x", "-x" },
    "wrex: unknown option --x\n" },
  { "a bad letter before an unknown option", { "-x", "--x" }, illegal_x },
  { "--time needs a value",
    { "-t", "h", "--time" },
    "wrex: --time needs a value\n" },
  { "--interval needs a value",
    { "--interval" },
    "wrex: --interval needs a value\n" },
  { "--rate needs a value", { "--rate" }, "wrex: --rate needs a value\n" },
  { "a transmitter's --omit needs --time, which ends it",
    { "-t", "h", "--omit", "1" },
    "wrex: --omit needs --time\n" },
  { "--omit needs a value", { "--omit" }, "wrex: --omit needs a value\n" },
  { "--omit of a bad value",
    { "-r", "--omit", "x" },
    "wrex: --omit: bad value \"x\"\n" },
  { "--json takes no value",
    { "--json=yes" },
    "wrex: --json takes no value\n" },
  { "--help takes no value",
    { "--help=yes" },
    "wrex: --help takes no value\n" },
  { "--gso takes no value, even empty",
    { "--gso=" },
    "wrex: --gso takes no value\n" },
  { "--time of 0",
    { "-t", "h", "--time", "0" },
    "wrex: --time: bad value \"0\"\n" },
  { "--time of 0.0",
    { "-t", "h", "--time=0.0" },
    "wrex: --time: bad value \"0.0\"\n" },
  { "--time below a microsecond, which would round to no deadline",
    { "-t", "h", "--time", "0.0000004" },
    "wrex: --time: bad value \"0.0000004\": the shortest time is 0.000001\n" },
  { "--time negative",
    { "-t", "h", "--time", "-1" },
    "wrex: --time: bad value \"-1\"\n" },
  { "--time empty",
    { "-t", "h", "--time=" },
    "wrex: --time: bad value \"\"\n" },
  { "--time with trailing text",
    { "-t", "h", "--time", "2s" },
    "wrex: --time: bad value \"2s\"\n" },
  { "--time of no digits before the point",
    { "-t", "h", "--time", ".5" },
    "wrex: --time: bad value \".5\"\n" },
  { "--time of no digits after the point",
    { "-t", "h", "--time", "5." },
    "wrex: --time: bad value \"5.\"\n" },
  { "--time with an exponent",
    { "-t", "h", "--time", "1e3" },
    "wrex: --time: bad value \"1e3\"\n" },
  { "--time of infinity",
    { "-t", "h", "--time", "inf" },
    "wrex: --time: bad value \"inf\"\n" },
  { "--time past the tool's seconds",
    { "-t", "h", "--time", "2147483648" },
    "wrex: --time: bad value \"2147483648\"\n" },
  { "--time takes the next argument as its value",
    { "-t", "--time", "--json", "h" },
    "wrex: --time: bad value \"--json\"\n" },
  { "--interval NaN",
    { "--interval", "nan" },
    "wrex: --interval: bad value \"nan\"\n" },
  { "--interval 0", { "--interval=0" }, "wrex: --interval: bad value \"0\"\n" },
  { "--interval below a hundredth",
    { "--interval", "0.009" },
    "wrex: --interval: bad value \"0.009\": the shortest interval is 0.01\n" },
  { "--interval with white space",
    { "--interval", " 1" },
    "wrex: --interval: bad value \" 1\"\n" },
  { "--rate of 0",
    { "-tu", "h", "--rate", "0" },
    "wrex: --rate: bad value \"0\"\n" },
  { "--rate of 0 with a suffix",
    { "-tu", "h", "--rate", "0M" },
    "wrex: --rate: bad value \"0M\"\n" },
  { "--rate with a fraction",
    { "-tu", "h", "--rate", "2.5G" },
    "wrex: --rate: bad value \"2.5G\"\n" },
  { "--rate with a binary size's text after it",
    { "-tu", "h", "--rate", "1Mbit" },
    "wrex: --rate: bad value \"1Mbit\"\n" },
  { "--rate negative",
    { "-tu", "h", "--rate=-1" },
    "wrex: --rate: bad value \"-1\"\n" },
  { "--rate past what pacing can count",
    { "-tu", "h", "--rate", "18000000000G" },
    "wrex: --rate: bad value \"18000000000G\": the most is 1000000000G\n" },
  { "--rate past 64 bits",
    { "-tu", "h", "--rate", "18446744073709552G" },
    "wrex: --rate: bad value \"18446744073709552G\"\n" },
  { "--time on the receiver",
    { "--time", "2" },
    "wrex: --time works only on a transmitter (-t)\n" },
  { "--time on a transmitter turned receiver",
    { "-t", "--time", "2", "-r" },
    "wrex: --time works only on a transmitter (-t)\n" },
  { "--rate over TCP",
    { "-t", "h", "--rate", "1M" },
    "wrex: --rate works only on a UDP transmitter (-t -u)\n" },
  { "--rate on the UDP receiver",
    { "-u", "--rate", "1M" },
    "wrex: --rate works only on a UDP transmitter (-t -u)\n" },
  { "--gso over TCP",
    { "-t", "h", "--gso" },
    "wrex: --gso works only on a UDP transmitter (-t -u)\n" },
  { "--gso on the UDP receiver",
    { "-u", "--gso" },
    "wrex: --gso works only on a UDP transmitter (-t -u)\n" },
  { "--connect-timeout needs a value",
    { "-t", "h", "--connect-timeout" },
    "wrex: --connect-timeout needs a value\n" },
  { "--connect-timeout of 0",
    { "-t", "h", "--connect-timeout", "0" },
    "wrex: --connect-timeout: bad value \"0\"\n" },
  { "--connect-timeout with a unit",
    { "-t", "h", "--connect-timeout=5s" },
    "wrex: --connect-timeout: bad value \"5s\"\n" },
  { "--connect-timeout on the receiver",
    { "--connect-timeout", "5" },
    "wrex: --connect-timeout works only on a transmitter (-t)\n" },
  { "--gro over TCP",
    { "--gro" },
    "wrex: --gro works only on a UDP receiver (-r -u)\n" },
  { "--gro on the UDP transmitter",
    { "-tu", "h", "--gro" },
    "wrex: --gro works only on a UDP receiver (-r -u)\n" },
  { "--seq over TCP",
    { "-t", "h", "--seq" },
    "wrex: --seq works only on UDP (-u)\n" },
  { "--seq with a length that cannot hold the header",
    { "-u", "--seq", "-l", "19" },
    "wrex: -l: bad value \"19\": --seq needs 20 or more\n" },
  { "--seq with a length UDP alone would raise",
    { "-tu", "h", "-l", "-1", "--seq" },
    "wrex: -l: bad value \"-1\": --seq needs 20 or more\n" },
  { "--seq takes no value",
    { "-u", "--seq=1" },
    "wrex: --seq takes no value\n" },
  { "--zerocopy over UDP",
    { "-tu", "h", "--zerocopy" },
    "wrex: --zerocopy works only on a TCP transmitter (-t)\n" },
  { "--zerocopy on the receiver",
    { "--zerocopy" },
    "wrex: --zerocopy works only on a TCP transmitter (-t)\n" },
  { "--skip-rx-copy on the transmitter",
    { "-t", "h", "--skip-rx-copy" },
    "wrex: --skip-rx-copy works only on a receiver (-r)\n" },
  { "--skip-rx-copy with -T, in either order",
    { "--skip-rx-copy", "-T" },
    "wrex: --skip-rx-copy cannot go with -T\n" },
  { "--skip-rx-copy with --seq, whose header must be read",
    { "-u", "--seq", "--skip-rx-copy" },
    "wrex: --skip-rx-copy cannot go with --seq\n" },
  { "--skip-rx-copy with -B over UDP",
    { "-uB", "--skip-rx-copy" },
    "wrex: --skip-rx-copy cannot go with -B\n" },
  { "--reverse: --time on the connecting receiver",
    { "-t", "h", "--reverse", "--time", "1" },
    "wrex: --time works only on the sending side (-r --reverse)\n" },
  { "--reverse: --gso on the connecting receiver",
    { "-tu", "h", "--gso", "--reverse" },
    "wrex: --gso works only on the UDP sending side (-r -u --reverse)\n" },
  { "--reverse: --gro on the listening sender",
    { "-ru", "--reverse", "--gro" },
    "wrex: --gro works only on the UDP receiving side (-t -u --reverse)\n" },
  { "--reverse: --connect-timeout on the listening sender",
    { "-r", "--reverse", "--connect-timeout", "1" },
    "wrex: --connect-timeout works only on the connecting side (-t)\n" },
  { "--parallel of 0",
    { "--parallel", "0" },
    "wrex: --parallel: bad value \"0\"\n" },
  { "--parallel past 128",
    { "--parallel", "129" },
    "wrex: --parallel: bad value \"129\"\n" },
  { "--parallel with a suffix",
    { "--parallel", "1k" },
    "wrex: --parallel: bad value \"1k\"\n" },
  { "--parallel over UDP past the last port",
    { "-u", "-p", "65534", "--parallel", "3" },
    "wrex: --parallel: bad value \"3\": UDP streams take ports past 65535\n" },
  { "--key without a file's name",
    { "--key", "" },
    "wrex: --key: bad value \"\"\n" },
  { "--reverse takes no value",
    { "-r", "--reverse=1" },
    "wrex: --reverse takes no value\n" },
  { "--reverse: a TCP receiver needs a length",
    { "-t", "h", "--reverse", "-l", "0" },
    "wrex: -l: bad value \"0\": a TCP receiver needs 1 or more\n" },
  { "--serve --parallel runs one test at a time",
    { "--serve", "--clients", "2", "--parallel", "2" },
    "wrex: --clients cannot go with --parallel\n" },
  { "--serve --reverse runs one test at a time",
    { "--reverse", "--serve", "--clients", "2" },
    "wrex: --clients cannot go with --reverse\n" },
  { "--reverse: --serve on the connecting receiver",
    { "-t", "h", "--reverse", "--serve" },
    "wrex: --serve works only on the listening side (-r)\n" },
};

// Each row runs in a child process, so the exit does not end the test run and what read_options
// writes to settings stays in the child. A line accepted by mistake returns from read_options
// instead of exiting, and that is a failure too.
TEST_F(OptionsTest, UsageExitOnBadCommandLine) {
  // Several rows sit where a narrower type would hide the error: port 69537 is 65536 + 4001 and
  // would pass as 4001 if cut to 16 bits, and the length 2147483648 is one past INT32_MAX.
  for (const UsageCase& c : usage_cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    CommandLine line(c.args);
    // testing::Eq asks for the full text, so a second error line fails the row. A plain string in
    // its place would be taken as a regular expression and searched for anywhere in the output.
    EXPECT_EXIT(read_options(line.argc(), line.argv()),
                testing::ExitedWithCode(1),
                testing::Eq(std::string(c.error_line) + usage_message));
  }
}

// Outside the OptionsTest fixture because usage_exit takes no input. It fixes the part that the
// usage rows expect after their error lines.
TEST(UsageExitTest, PrintsTheUsageMessageAlone) {
  EXPECT_EXIT(usage_exit(), testing::ExitedWithCode(1),
              testing::Eq(std::string(usage_message)));
}

// Every usage exit prints these 20 lines and nothing else; the long
// options are --help's alone.
TEST(UsageExitTest, UsageMessageIsItsTwentyLines) {
  // A second copy of the text, written out so that an edit of usage_message alone shows up here;
  // the tests above take usage_message as it is and would follow the edit.
  const char twenty_lines[] =
      "Usage: wrex -t [-options] host [ < in ]\n"
      "       wrex -r [-options > out]\n"
      "Common options:\n"
      "\t-l ##\tlength of bufs read from or written to network (default "
      "8192)\n"
      "\t-u\tuse UDP instead of TCP\n"
      "\t-p ##\tport number to send to or listen at (default 5001)\n"
      "\t-s\t-t: source a pattern to network\n"
      "\t\t-r: sink (discard) all data from network\n"
      "\t-A\talign the start of buffers to this modulus (default 16384)\n"
      "\t-O\tstart buffers at this offset from the modulus (default 0)\n"
      "\t-v\tverbose: print more statistics\n"
      "\t-d\tset SO_DEBUG socket option\n"
      "\t-b ##\tset socket buffer size (if supported)\n"
      "\t-f X\tformat for rate: k,K = kilo{bit,byte}; m,M = mega; g,G = "
      "giga\n"
      "Options specific to -t:\n"
      "\t-n##\tnumber of source bufs written to network (default 2048)\n"
      "\t-D\tdon't buffer TCP writes (sets TCP_NODELAY socket option)\n"
      "Options specific to -r:\n"
      "\t-B\tfor -s, only output full blocks as specified by -l (for TAR)\n"
      "\t-T\t\"touch\": access each byte as it's read\n";
  EXPECT_EQ(std::string(twenty_lines), usage_message);
  // Counts the copy without its closing NUL. An edit made alike to both texts passes the
  // comparison above, but fails here if it changes the length.
  EXPECT_EQ(904u, sizeof twenty_lines - 1);
}

// The number forms at the edges the options do not reach.
TEST(NumberFormTest, WholeNumbersWithinTheirRange) {
  // The form any allows a sign and a suffix over the full 64-bit range; small allows no sign, so
  // the lower half of its range, -3 to -1, cannot be reached.
  constexpr NumberForm any = { true, true, INT64_MIN, INT64_MAX };
  constexpr NumberForm small = { false, false, -3, 3 };
  const struct {
    const char* text;
    const NumberForm* form;
    bool read;
    std::int64_t value;
  } cases[] = {
    { "3", &small, true, 3 },
    { "4", &small, false, 0 },
    { "-3", &small, false, 0 },  // no sign in this form, in range or not
    { "0", &small, true, 0 },
    { "4611686018427387904", &any, true, std::int64_t{ 1 } << 62 },
    { "4611686018427387905", &any, false, 0 },
    { "-4611686018427387904", &any, true, -(std::int64_t{ 1 } << 62) },
    { "4194304g", &any, true, std::int64_t{ 1 } << 52 },
    { "18446744073709551615", &any, false, 0 },
    { "18446744073709551616", &any, false, 0 },
    { "17179869184G", &any, false, 0 },  // 2^64 through the suffix
  };
  // Even with limits of INT64_MIN and INT64_MAX the reader stops at a magnitude of 2^62:
  // 4611686018427387904 is read and one more is not. The suffix counts toward this: 4194304g is
  // 2^22 * 2^30 = 2^52 and passes, while 17179869184G is 2^34 * 2^30 = 2^64, which would wrap to 0
  // in 64 bits, a value within the range.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    // A value no row wants, so that a refused text which still writes its result is noticed.
    std::int64_t value = -42;
    EXPECT_EQ(c.read, read_whole_number(c.text, *c.form, &value));
    EXPECT_EQ(c.read ? c.value : -42, value);
  }
}

// The limit is on the value and not on the number of characters: the run of zeros before a 1 is
// read as 1, while 2147483647.5 is half a second past the top. Zero is refused by the reader
// itself, as 0.0000 shows.
TEST(NumberFormTest, Seconds) {
  const struct {
    const char* text;
    bool read;
    double seconds;
  } cases[] = {
    { "2", true, 2 },
    { "2.5", true, 2.5 },
    { "0.001", true, 0.001 },
    { "007", true, 7 },
    { "2147483647", true, 2147483647.0 },
    { "2147483647.5", false, 0 },
    { "00000000000000000000000000001", true, 1 },
    { "1000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000",
      false, 0 },
    { "0.0000", false, 0 },
    { "+1", false, 0 },
    { "1,5", false, 0 },
    { "0x1p3", false, 0 },
    { "1.2.3", false, 0 },
    { "", false, 0 },
  };
  // strtod would accept +1 and 0x1p3, and some locales write the decimal point as a comma; each is
  // refused, so the accepted form is narrower than the library's.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    // Stands for untouched: a minus sign is not accepted in this form, so no text can produce -1.
    double seconds = -1;
    EXPECT_EQ(c.read, read_seconds(c.text, &seconds));
    EXPECT_EQ(c.read ? c.seconds : -1, seconds);
  }
}

// Suffixes are powers of 1000 in either case of letter. The limit here is 64 bits: UINT64_MAX is
// read, although --rate refuses anything above 10^18, so that smaller limit is not
// read_bit_rate's.
TEST(NumberFormTest, BitRates) {
  const struct {
    const char* text;
    bool read;
    std::uint64_t bits;
  } cases[] = {
    { "1", true, 1 },
    { "1k", true, 1000 },
    { "1K", true, 1000 },
    { "10m", true, 10000000 },
    { "10M", true, 10000000 },
    { "1g", true, 1000000000 },
    { "40G", true, 40000000000 },
    { "18446744073709551615", true, UINT64_MAX },
    { "18446744073709551616", false, 0 },
    { "18446744073709552k", false, 0 },
    { "1T", false, 0 },
    { "1Gbit", false, 0 },
    { "+1", false, 0 },
    { "M", false, 0 },
  };
  // 18446744073709552k is 18446744073709552000, only 385 past UINT64_MAX. Its digits alone fit, so
  // the overflow must be caught at the multiplication.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    // Must still be 42 after a refused text; no row that is read gives 42.
    std::uint64_t bits = 42;
    EXPECT_EQ(c.read, read_bit_rate(c.text, &bits));
    EXPECT_EQ(c.read ? c.bits : 42, bits);
  }
}

}  // namespace
