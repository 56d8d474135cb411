/*
 * Compares the line print_banner writes to stdout, byte for byte, with the text expected for given
 * settings. The table test changes fields of the global settings directly, while the other test
 * fills them from an argument list through read_options. Either way plan_test turns the global
 * settings into the plan that is printed. Both tests put the defaults back at the end, because the
 * settings outlive a test.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/options.h"
#include "command_line.h"
#include "settings/plan.h"
#include "settings/settings.h"

namespace {

struct BannerCase {
  // A plain function pointer, so the lambdas in the table can't capture anything.
  void (*change)(RunSettings& s);  // from the defaults
  const char* host;                // the transmitter's host argument as typed
  const char* line;
};

// Takes no argument: the plan is made from the global settings as they stand at the call, so set
// them up first.
std::string banner_text() {
  testing::internal::CaptureStdout();
  print_banner(plan_test(settings, 0));
  return testing::internal::GetCapturedStdout();
}

TEST(BannerTest, OneLineWithTheSettingsInForce) {
  const BannerCase cases[] = {
    { [](RunSettings&) {}, nullptr,
      "wrex-r: buflen=8192, nbuf=2048, align=16384/0, port=5001  tcp\n" },
    { [](RunSettings& s) { s.use_udp = 1; }, nullptr,
      "wrex-r: buflen=8192, nbuf=2048, align=16384/0, port=5001  udp\n" },
    { [](RunSettings& s) { set_side(&s, transmit); }, "localhost",
      "wrex-t: buflen=8192, nbuf=2048, align=16384/0, port=5001  tcp  -> "
      "localhost\n" },
    { [](RunSettings& s) {
       set_side(&s, transmit);
       s.use_udp = 1;
       s.sockbufsize = 65536;
     },
      "127.0.0.1",
      "wrex-t: buflen=8192, nbuf=2048, align=16384/0, port=5001, "
      "sockbufsize=65536  udp  -> 127.0.0.1\n" },
    { [](RunSettings& s) { s.sockbufsize = -1; }, nullptr,
      "wrex-r: buflen=8192, nbuf=2048, align=16384/0, port=5001, "
      "sockbufsize=-1  tcp\n" },
    { [](RunSettings& s) {
       // Out-of-range values must be shown as they are, and align reads modulus/offset, hence 0/7.
       s.buflen = -5;
       s.nbuf = -1;
       s.align_modulus = 0;
       s.align_offset = 7;
     },
      nullptr, "wrex-r: buflen=-5, nbuf=-1, align=0/7, port=5001  tcp\n" },
    { [](RunSettings& s) { s.port = 32768; }, nullptr,
      "wrex-r: buflen=8192, nbuf=2048, align=16384/0, port=32768  tcp\n" },
    { [](RunSettings& s) {
       set_side(&s, transmit);
       s.port = 65535;
     },
      "127.1",
      "wrex-t: buflen=8192, nbuf=2048, align=16384/0, port=65535  tcp  -> "
      "127.1\n" },
  };
  for (const BannerCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this reset a sockbufsize set by one case would still show in the next.
    settings = RunSettings();
    c.change(settings);
    settings.host = c.host;
    EXPECT_EQ(c.line, banner_text());
  }
  settings = RunSettings();
}

// With -u, a length of 0 comes out as 5 in the banner, not as typed.
TEST(BannerTest, ShowsTheRaisedUdpLength) {
  settings = RunSettings();
  CommandLine line({ "-u", "-l", "0" });
  read_options(line.argc(), line.argv());
  EXPECT_EQ("wrex-r: buflen=5, nbuf=2048, align=16384/0, port=5001  udp\n",
            banner_text());
  settings = RunSettings();
}

}  // namespace
