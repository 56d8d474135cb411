// What goes before a line: --title's text, --timestamps' local time, and
// the conversions a format may use.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "report/output.h"
#include "settings/settings.h"

namespace {

struct ConversionCase {
  const char* format;
  int bad_at;  // offset of the refused "%", or -1 when none is
};

TEST(TimestampFormatTest, OnlyConversionsBothLibrariesGive) {
  const ConversionCase cases[] = {
    { "%c ", -1 },
    { "%a %A %b %B %c %d %H %I %j %m %M %p %S %U %w %W %x %X %y %Y %Z %%", -1 },
    { "plain text", -1 },
    { "", -1 },
    { "%H:%M:%S.%e", 9 },  // C99's, which msvcrt lacks
    { "%F", 0 },
    { "%T", 0 },
    { "%z", 0 },    // a name on Windows, an offset on Linux
    { "%s", 0 },    // glibc's own
    { "%#c", 0 },   // msvcrt's own flag
    { "%Ec", 0 },   // C99's modifier
    { "100%", 3 },  // a "%" that ends the format
    { "%%F", -1 },  // "%%" is a percent sign, then plain text
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.format);
    const char* bad = unsupported_conversion(c.format);
    EXPECT_EQ(c.bad_at, bad == nullptr ? -1 : static_cast<int>(bad - c.format));
  }
}

TEST(TimestampFormatTest, StampIsTheFormattedTime) {
  std::tm time = std::tm();
  time.tm_year = 126;
  time.tm_mon = 11;
  time.tm_mday = 26;
  time.tm_hour = 7;
  time.tm_min = 5;
  time.tm_sec = 9;
  time.tm_wday = 6;
  time.tm_yday = 359;
  EXPECT_STREQ("Sat Dec 26 07:05:09 2026 ", format_stamp("%c ", time).text);
  EXPECT_STREQ("2026-12-26 07:05:09 | ",
               format_stamp("%Y-%m-%d %H:%M:%S | ", time).text);
  EXPECT_STREQ("", format_stamp(nullptr, time).text);
}

// write_text's lines as they reach a file.
std::string written(const char* text, bool stamped) {
  std::FILE* file = std::tmpfile();
  write_text(file, text, std::string(text).size(), stamped);
  std::rewind(file);
  std::string out;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    out.append(buffer, n);
  }
  std::fclose(file);
  return out;
}

struct PrefixCase {
  const char* title;
  const char* format;
  bool stamped;
  const char* text;
  const char* want;
};

TEST(LinePrefixTest, TitleOnEveryLineTimeOnStampedOnes) {
  // A format without conversions stands for the time: the case's text
  // does not depend on the clock.
  const PrefixCase cases[] = {
    { nullptr, nullptr, true, "a\nb\n", "a\nb\n" },
    { "run 7", nullptr, false, "a\nb\n", "run 7: a\nrun 7: b\n" },
    { "run 7", "[t] ", false, "a\n", "run 7: a\n" },
    { "run 7", "[t] ", true, "a\nb\n", "[t] run 7: a\n[t] run 7: b\n" },
    { nullptr, "[t] ", true, "a\n", "[t] a\n" },
    { "x", nullptr, false, "no break", "x: no break" },
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.want);
    settings = RunSettings();
    settings.title = c.title;
    settings.timestamp_format = c.format;
    EXPECT_EQ(c.want, written(c.text, c.stamped));
  }
  settings = RunSettings();
}

}  // namespace
