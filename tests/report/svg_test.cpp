// --svg's picture: its points are the intervals' figures on the axes it
// states, and its file names under --serve.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "measure/record.h"
#include "report/svg.h"
#include "settings/plan.h"
#include "settings/settings.h"

namespace {

// Builds one interval by hand. The detail fields other than retransmits keep their defaults, so a
// test that needs loss figures sets them afterwards.
IntervalFigures interval(double start, double end, double bytes,
                         std::int64_t retransmits = 0) {
  IntervalFigures i;
  i.start_seconds = start;
  i.end_seconds = end;
  i.bytes = bytes;
  i.detail.retransmits = retransmits;
  return i;
}

// Finds the value of the first attribute with this name. The space put before the name keeps a
// search from matching the tail of a longer one, and the capture ends at the next quote. A missing
// attribute gives an empty string, which atof turns into 0 and numbers into an empty list.
std::string attribute(const std::string& element, const char* name) {
  const std::regex pattern(std::string(" ") + name + "=\"([^\"]*)\"");
  std::smatch m;
  if (!std::regex_search(element, m, pattern)) {
    return std::string();
  }
  return m[1];
}

// Reads numbers separated by commas, spaces or both, so one function serves the plain lists and
// the x,y pairs: "0,1 2,3" gives 0, 1, 2, 3.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::string spaced = text;
  for (char& c : spaced) {
    c = c == ',' ? ' ' : c;
  }
  std::istringstream in(spaced);
  double v;
  // Extraction fails at the end of the text or at the first thing that is no number, and what
  // follows that point is dropped. The callers' comparisons of size or content then show the
  // shortfall.
  while (in >> v) {
    out.push_back(v);
  }
  return out;
}

// Collects the polyline elements in document order, which the tests rely on when they pick lines
// by index. The results are copies, so the svg text may be a temporary.
std::vector<std::string> polylines(const std::string& svg) {
  std::vector<std::string> out;
  // The pattern needs a name of its own because the iterator keeps a pointer to it for as long as
  // the loop runs.
  const std::regex pattern("<polyline[^>]*>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// Each line's points, turned back through the plot's scale, are its
// intervals' ends and figures.
void expect_points(const std::string& svg, const std::string& line,
                   const std::vector<double>& ends,
                   const std::vector<double>& values, const char* per) {
  std::smatch m;
  // A failed ASSERT leaves only this helper; the calling test goes on to its next statement.
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("<g data-x0[^>]*>")));
  const std::string g = m.str();
  const double x0 = std::atof(attribute(g, "data-x0").c_str());
  const double x_per = std::atof(attribute(g, "data-x-per-second").c_str());
  const double y0 = std::atof(attribute(g, "data-y0").c_str());
  // Selects the vertical scale: "mbit" reads data-y-per-mbit and "count" reads data-y-per-count,
  // while both kinds of line share x0, y0 and the time scale.
  const std::string key = std::string("data-y-per-") + per;
  const double y_scale = std::atof(attribute(g, key.c_str()).c_str());
  const std::vector<double> points = numbers(attribute(line, "points"));
  // Each interval gives one point of two coordinates. The size has to be right before the loop
  // indexes the list, hence ASSERT rather than EXPECT.
  ASSERT_EQ(ends.size() * 2, points.size()) << line;
  for (std::size_t n = 0; n < ends.size(); ++n) {
    EXPECT_NEAR(ends[n], (points[2 * n] - x0) / x_per, 1e-3) << n;
    // SVG's y grows downwards, so the height of a point is y0 minus its y. The tolerance is a
    // thousandth of a drawing unit turned into the figure's own unit, plus a millionth of the
    // value for rounding in the printed scale.
    EXPECT_NEAR(values[n], (y0 - points[2 * n + 1]) / y_scale,
                1e-3 / y_scale + 1e-6 * values[n])
        << n;
  }
}

// Starts each test as a connecting sender with half-second intervals. The settings are global, so
// TearDown restores the defaults for tests outside this fixture that run later in the same
// program.
class SvgTest : public testing::Test {
 protected:
  void SetUp() override {
    settings = RunSettings();
    settings.interval_seconds = 0.5;
    settings.connects = true;
    settings.sends = true;
    settings.host = "hostB";
  }
  void TearDown() override {
    settings = RunSettings();
  }
};

// 62500000 bytes in 0.5 s are 500000000 bits, so 1000 Mbit/s, and half the bytes give 500. The
// last interval lasts only 0.2 s and its point belongs at 1.2, not at 1.5.
TEST_F(SvgTest, PointsAreTheIntervalsInDecimalMegabits) {
  TestRecord record;
  record.measured = true;
  record.intervals = { interval(0, 0.5, 62500000), interval(0.5, 1, 31250000),
                       interval(1, 1.2, 0) };
  // The plan is made from the settings as they stand here, so changes to them must come first. The
  // record holds only a pointer to it, so it must stay alive until format_svg returns.
  const TestPlan plan = plan_test(settings, 0);
  record.plan = &plan;
  const std::string svg = format_svg(record, {});
  const std::vector<std::string> lines = polylines(svg);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("0", attribute(lines[0], "data-stream"));
  const std::vector<double> ends = { 0.5, 1, 1.2 };
  const std::vector<double> mbits = { 1000, 500, 0 };
  EXPECT_EQ(ends, numbers(attribute(lines[0], "data-end")));
  EXPECT_EQ(mbits, numbers(attribute(lines[0], "data-mbits")));
  expect_points(svg, lines[0], ends, mbits, "mbit");
  EXPECT_NE(std::string::npos, svg.find(">seconds</text>"));
  EXPECT_NE(std::string::npos, svg.find(">Mbit/s (10^6 bits a second)</text>"));
  EXPECT_NE(std::string::npos,
            svg.find("<title>wrex -t, tcp to hostB, -l 8192, --interval "
                     "0.5 s</title>"));
  // The detail setting is off in this test, so no second axis or its label may appear.
  EXPECT_EQ(std::string::npos, svg.find("retransmits"));
}

// The summing record is passed first and the streams as a list, but the streams are drawn first
// and the sum last. In the first second 1000000 and 500000 bytes give 8 and 4 Mbit/s, and the sum
// shows 12.
TEST_F(SvgTest, StreamsTheirSumAndRetransmitsOnASecondAxis) {
  settings.detail = true;
  settings.streams = 2;
  settings.title = "<lab & \"B\">";
  TestRecord one, two, sum;
  one.stream = 1;
  two.stream = 2;
  sum.stream = sum_of_streams;
  one.measured = two.measured = sum.measured = true;
  one.intervals = { interval(0, 1, 1000000, 3), interval(1, 2, 2000000, 0) };
  two.intervals = { interval(0, 1, 500000, 0), interval(1, 2, 250000, 7) };
  sum.intervals = { interval(0, 1, 1500000, 3), interval(1, 2, 2250000, 7) };
  const TestPlan plan = plan_test(settings, 0);
  sum.plan = &plan;
  const std::string svg = format_svg(sum, { &one, &two });
  const std::vector<std::string> lines = polylines(svg);
  ASSERT_EQ(6u, lines.size());
  const std::vector<double> ends = { 1, 2 };
  struct Want {
    const char* stream;
    std::vector<double> mbits;
    std::vector<double> retransmits;
  };
  const Want wants[] = {
    { "1", { 8, 16 }, { 3, 0 } },
    { "2", { 4, 2 }, { 0, 7 } },
    { "sum", { 12, 18 }, { 3, 7 } },
  };
  for (std::size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(wants[n].stream);
    const std::string& rate = lines[2 * n];
    const std::string& count = lines[2 * n + 1];
    EXPECT_EQ(wants[n].stream, attribute(rate, "data-stream"));
    EXPECT_EQ(wants[n].stream, attribute(count, "data-stream"));
    EXPECT_EQ("retransmits", attribute(count, "data-detail"));
    EXPECT_EQ(wants[n].mbits, numbers(attribute(rate, "data-mbits")));
    EXPECT_EQ(wants[n].retransmits, numbers(attribute(count, "data-count")));
    // Both lines of a pair are turned back through the same time axis but through different
    // vertical scales.
    expect_points(svg, rate, ends, wants[n].mbits, "mbit");
    expect_points(svg, count, ends, wants[n].retransmits, "count");
  }
  EXPECT_NE(std::string::npos,
            svg.find("<title>&lt;lab &amp; &quot;B&quot;&gt;: wrex -t, tcp to "
                     "hostB, -l 8192, --parallel 2, --interval 0.5 s"
                     "</title>"));
  EXPECT_NE(std::string::npos, svg.find("retransmits per interval (dashed)"));
}

// A receiving UDP side with sequence numbers plots lost datagrams as its second line, where the
// TCP sender above plots retransmits.
TEST_F(SvgTest, LossOnTheSecondAxisOfASeqReceiver) {
  settings.detail = true;
  settings.use_udp = true;
  settings.seq = true;
  settings.connects = false;
  settings.sends = false;
  TestRecord record;
  record.measured = true;
  record.intervals = { interval(0, 1, 1000), interval(1, 2, 1000) };
  record.intervals[0].detail.seq.lost = 4;
  record.intervals[1].detail.seq.lost = 0;
  const TestPlan plan = plan_test(settings, 0);
  record.plan = &plan;
  const std::vector<std::string> lines = polylines(format_svg(record, {}));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("lost", attribute(lines[1], "data-detail"));
  // The extra parentheses keep the macro from taking the comma inside the braces as the end of its
  // first argument.
  EXPECT_EQ((std::vector<double>{ 4, 0 }),
            numbers(attribute(lines[1], "data-count")));
}

// Number 0 leaves the path as it is. Otherwise the number goes before the last dot of the file
// name, so a dot in a directory, after either kind of slash, does not count, and neither does a
// dot that begins the name: ".svg" becomes ".svg-4".
TEST(SvgFileNameTest, TestNumberBeforeTheExtension) {
  struct NameCase {
    const char* path;
    int test;
    const char* want;
  };
  const NameCase cases[] = {
    { "run.svg", 0, "run.svg" },
    { "run.svg", 3, "run-3.svg" },
    { "out/run.v2.svg", 12, "out/run.v2-12.svg" },
    { "run", 1, "run-1" },
    { "dir.d/run", 2, "dir.d/run-2" },
    { "dir.d\\run", 2, "dir.d\\run-2" },
    { ".svg", 4, ".svg-4" },
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, svg_file_name(c.path, c.test));
  }
}

}  // namespace
