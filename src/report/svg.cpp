/*
 * Draws the record of one test as an SVG page and writes it to a file. write_svg picks the file's
 * name, has format_svg build the whole document in memory, and only then opens the file.
 * format_svg gathers the streams and the whole as series, then scans their intervals for the
 * largest second, rate and count; these fix the axes and scales, so the scan must come before the
 * drawing. In SVG y grows downward, so values are subtracted from plot_bottom. The records are
 * only read and must outlive the call.
 */
#include "report/svg.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "measure/detail_figures.h"
#include "platform/platform.h"
#include "report/messages.h"
#include "settings/plan.h"
#include "settings/settings.h"

// The page, and the plot inside it: room on the left and right for the
// two axes' numbers and names, above for the title, below for the seconds
// and the legend.
constexpr double page_width = 800;
constexpr double page_height = 480;
constexpr double plot_left = 80;
constexpr double plot_right = 720;
constexpr double plot_top = 50;
constexpr double plot_bottom = 380;

// One colour per stream, round again past the last; the sum is black.
constexpr const char* stream_colours[] = {
  "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
  "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf",
};

// Text of the title (a host, --title) may hold anything: the markup
// characters become entities, control characters and bytes past ASCII a
// "?" so the document stays well-formed whatever came.
static std::string escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      // Tabs and line breaks are below 0x20 and become "?" too; a letter of two UTF-8 bytes
      // becomes two of them.
      out += c < 0x20 || c >= 0x7f ? '?' : static_cast<char>(c);
    }
  }
  return out;
}

static void append(std::string* out, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

static void append(std::string* out, const char* format, ...) {
  // A piece ends at 511 characters, so texts of no fixed length (the title, the lists of points)
  // are joined with += instead of passing through here.
  char piece[512];
  std::va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needed, not what it stored, hence the bound before
  // the bytes are taken; a negative result is an error and adds nothing.
  if (length > 0) {
    out->append(piece, static_cast<std::size_t>(length) < sizeof piece
                           ? static_cast<std::size_t>(length)
                           : sizeof piece - 1);
  }
}

// An axis from 0 to top in steps of 1, 2 or 5 times a power of ten, about
// five of them; 0 to 1 when nothing is above 0.
struct Axis {
  double top;
  double step;
};

static Axis axis_for(double largest) {
  // Written as a negation so that NaN, which compares false with everything, lands here too.
  if (!(largest > 0) || !std::isfinite(largest)) {
    return Axis{ 1, 0.2 };
  }
  const double rough = largest / 5;
  // The step is the first of 1, 2, 5 or 10 times this power that is no less than a fifth of the
  // largest. For 13 the fifth is 2.6 and the power 1, so the step is 5 and the top 15; for 47 the
  // fifth is 9.4, past 5, so the 10 set beforehand stays and the top is 50.
  const double power = std::pow(10, std::floor(std::log10(rough)));
  double step = power * 10;
  for (double m : { 1.0, 2.0, 5.0 }) {
    if (m * power >= rough) {
      step = m * power;
      break;
    }
  }
  return Axis{ std::ceil(largest / step) * step, step };
}

static double mbits(const IntervalFigures& i) {
  const double seconds = i.end_seconds - i.start_seconds;
  return seconds > 0 ? i.bytes * 8 / seconds / 1e6 : 0;
}

// --detail's figure of an interval, where the side has one: a --seq
// receiver's datagrams lost, a TCP transmitter's retransmits.
enum class DetailKind { none, lost, retransmits };

static DetailKind detail_kind(const TestPlan& plan) {
  if (!plan.detail) {
    return DetailKind::none;
  }
  if (plan.use_udp && plan.seq && !plan.sends) {
    return DetailKind::lost;
  }
  if (!plan.use_udp && plan.sends) {
    return DetailKind::retransmits;
  }
  return DetailKind::none;
}

// The count, and false where the interval has none (a system without
// retransmit figures).
static bool detail_count(DetailKind kind, const IntervalFigures& i,
                         double* count) {
  // A kind other than lost is read as retransmits, so the caller rules out none first. *count is
  // set only when the answer is true.
  if (kind == DetailKind::lost) {
    *count = static_cast<double>(i.detail.seq.lost);
    return true;
  }
  if (i.detail.retransmits == net::path_figure_absent) {
    return false;
  }
  *count = static_cast<double>(i.detail.retransmits);
  return true;
}

// "wrex -t, tcp to HOST, -l 8192, --parallel 2, --interval 0.5 s", after
// --title's text.
static std::string title_text(const TestRecord& whole) {
  const TestPlan& plan = *whole.plan;
  std::string title;
  if (settings.title != nullptr) {
    // Texts from outside are escaped here, once; format_svg puts the result into its markup as it
    // is, and a second pass would escape the & of each entity again.
    title = escaped(settings.title) + ": ";
  }
  append(&title, "wrex %s, %s", plan.connects ? "-t" : "-r",
         plan.use_udp ? "udp" : "tcp");
  if (plan.connects && plan.host != nullptr) {
    title += plan.sends ? " to " : " from ";
    title += escaped(plan.host);
  } else if (whole.peer_known) {
    char text[net::address_text_size];
    net::address_text(whole.peer, text);
    title += plan.sends ? " to " : " from ";
    title += escaped(text);
  }
  append(&title, ", -l %d", plan.buflen);
  if (plan.streams > 0) {
    append(&title, ", --parallel %d", plan.streams);
  }
  if (plan.reverse) {
    title += ", --reverse";
  }
  if (plan.rate_bits > 0) {
    append(&title, ", --rate %llu",
           static_cast<unsigned long long>(plan.rate_bits));
  }
  append(&title, ", --interval %g s", plan.interval_seconds);
  return title;
}

struct Series {
  const TestRecord* record;
  const char* colour;
  double width;
  char name[16];
};

std::string format_svg(const TestRecord& whole,
                       const std::vector<const TestRecord*>& streams) {
  const TestPlan& plan = *whole.plan;
  std::vector<Series> series;
  for (std::size_t n = 0; n < streams.size(); ++n) {
    Series s = {
      streams[n],
      stream_colours[n % (sizeof stream_colours / sizeof stream_colours[0])],
      1.5, ""
    };
    std::snprintf(s.name, sizeof s.name, "%d", streams[n]->stream);
    series.push_back(s);
  }
  // The whole goes in last: it is drawn over the streams, and the legend knows it by that place.
  // With no streams it is the only line and takes the first colour.
  Series sum = { &whole, streams.empty() ? stream_colours[0] : "#000000",
                 streams.empty() ? 2.0 : 2.5, "" };
  std::snprintf(sum.name, sizeof sum.name, "%s", streams.empty() ? "0" : "sum");
  series.push_back(sum);

  const DetailKind kind = detail_kind(plan);
  double last_second = 0;
  double most_mbits = 0;
  double most_count = 0;
  for (const Series& s : series) {
    for (const IntervalFigures& i : s.record->intervals) {
      last_second = std::fmax(last_second, i.end_seconds);
      most_mbits = std::fmax(most_mbits, mbits(i));
      double count;
      if (kind != DetailKind::none && detail_count(kind, i, &count)) {
        most_count = std::fmax(most_count, count);
      }
    }
  }
  const Axis x_axis = axis_for(last_second);
  const Axis y_axis = axis_for(most_mbits);
  const Axis count_axis = axis_for(most_count);
  // With no intervals each top is 1, so nothing here divides by zero. For 10 seconds the step is 2
  // and the top 10, which makes 64 units a second and puts second 5 at x 400.
  const double x_per_second = (plot_right - plot_left) / x_axis.top;
  const double y_per_mbit = (plot_bottom - plot_top) / y_axis.top;
  const double y_per_count = (plot_bottom - plot_top) / count_axis.top;

  std::string svg;
  append(&svg,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
         "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
         "font-family=\"sans-serif\" font-size=\"12\">\n",
         page_width, page_height, page_width, page_height);
  const std::string title = title_text(whole);
  svg += "<title>" + title + "</title>\n";
  append(&svg, "<rect width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n",
         page_width, page_height);
  svg += "<text x=\"400\" y=\"25\" text-anchor=\"middle\" font-size=\"14\">" +
         title + "</text>\n";

  // The axes, their steps and their names.
  append(
      &svg,
      "<path d=\"M%.0f %.0fV%.0fH%.0f\" fill=\"none\" stroke=\"#000000\"/>\n",
      plot_left, plot_top, plot_bottom, plot_right);
  // Each position is n times the step, not a running sum, so rounding does not pile up; the slack
  // of 1e-9 keeps the last number should the product land a hair above top.
  for (int n = 0; n * x_axis.step <= x_axis.top * (1 + 1e-9); ++n) {
    const double x = plot_left + n * x_axis.step * x_per_second;
    append(&svg,
           "<text x=\"%.2f\" y=\"%.0f\" text-anchor=\"middle\">%g</text>\n", x,
           plot_bottom + 16, n * x_axis.step);
  }
  for (int n = 0; n * y_axis.step <= y_axis.top * (1 + 1e-9); ++n) {
    const double y = plot_bottom - n * y_axis.step * y_per_mbit;
    append(&svg,
           "<path d=\"M%.0f %.2fH%.0f\" stroke=\"#dddddd\"/>\n"
           "<text x=\"%.0f\" y=\"%.2f\" text-anchor=\"end\">%g</text>\n",
           plot_left, y, plot_right, plot_left - 6, y + 4, n * y_axis.step);
  }
  append(&svg,
         "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">seconds</text>\n",
         (plot_left + plot_right) / 2, plot_bottom + 36);
  append(&svg,
         "<text x=\"20\" y=\"%.0f\" text-anchor=\"middle\" "
         "transform=\"rotate(-90 20 %.0f)\">Mbit/s (10^6 bits a second)"
         "</text>\n",
         (plot_top + plot_bottom) / 2, (plot_top + plot_bottom) / 2);
  const char* count_name =
      kind == DetailKind::lost ? "datagrams lost" : "retransmits";
  if (kind != DetailKind::none) {
    append(&svg, "<path d=\"M%.0f %.0fV%.0f\" stroke=\"#000000\"/>\n",
           plot_right, plot_top, plot_bottom);
    for (int n = 0; n * count_axis.step <= count_axis.top * (1 + 1e-9); ++n) {
      const double y = plot_bottom - n * count_axis.step * y_per_count;
      append(&svg, "<text x=\"%.0f\" y=\"%.2f\">%g</text>\n", plot_right + 6,
             y + 4, n * count_axis.step);
    }
    append(&svg,
           "<text x=\"780\" y=\"%.0f\" text-anchor=\"middle\" "
           "transform=\"rotate(90 780 %.0f)\">%s per interval (dashed)"
           "</text>\n",
           (plot_top + plot_bottom) / 2, (plot_top + plot_bottom) / 2,
           count_name);
  }

  // The lines: a point at each interval's end.
  append(&svg,
         "<g data-x0=\"%.0f\" data-x-per-second=\"%.9g\" data-y0=\"%.0f\" "
         "data-y-per-mbit=\"%.9g\" data-y-per-count=\"%.9g\">\n",
         plot_left, x_per_second, plot_bottom, y_per_mbit, y_per_count);
  for (const Series& s : series) {
    // The lists grow together, so that entry k of points, ends and values belongs to the same
    // interval. The counts have their own ends, as an interval without a count is left out and the
    // dashed line may have fewer points than the rate's.
    std::string points, ends, values, count_points, count_ends, counts;
    for (const IntervalFigures& i : s.record->intervals) {
      const double x = plot_left + i.end_seconds * x_per_second;
      const double v = mbits(i);
      append(&points, "%s%.3f,%.3f", points.empty() ? "" : " ", x,
             plot_bottom - v * y_per_mbit);
      append(&ends, "%s%.6f", ends.empty() ? "" : " ", i.end_seconds);
      append(&values, "%s%.6f", values.empty() ? "" : " ", v);
      double count;
      if (kind != DetailKind::none && detail_count(kind, i, &count)) {
        append(&count_points, "%s%.3f,%.3f", count_points.empty() ? "" : " ", x,
               plot_bottom - count * y_per_count);
        append(&count_ends, "%s%.6f", count_ends.empty() ? "" : " ",
               i.end_seconds);
        append(&counts, "%s%.0f", counts.empty() ? "" : " ", count);
      }
    }
    // The tag is left open at data-end because the lists can exceed what append takes in one
    // piece; the += below finishes it and must follow directly.
    append(&svg,
           "<polyline data-stream=\"%s\" fill=\"none\" stroke=\"%s\" "
           "stroke-width=\"%.1f\" data-end=\"",
           s.name, s.colour, s.width);
    svg +=
        ends + "\" data-mbits=\"" + values + "\" points=\"" + points + "\"/>\n";
    if (!count_points.empty()) {
      append(&svg,
             "<polyline data-stream=\"%s\" data-detail=\"%s\" fill=\"none\" "
             "stroke=\"%s\" stroke-width=\"1\" stroke-dasharray=\"4 3\" "
             "data-end=\"",
             s.name, kind == DetailKind::lost ? "lost" : "retransmits",
             s.colour);
      svg += count_ends + "\" data-count=\"" + counts + "\" points=\"" +
             count_points + "\"/>\n";
    }
  }
  svg += "</g>\n";

  // The legend, under the seconds.
  double x = plot_left;
  for (const Series& s : series) {
    // Told by address, so the loop must go by reference: a copy of the element would not match.
    const bool is_sum = &s == &series.back() && !streams.empty();
    char label[32];
    if (streams.empty()) {
      std::snprintf(label, sizeof label, "rate");
    } else if (is_sum) {
      std::snprintf(label, sizeof label, "sum");
    } else {
      std::snprintf(label, sizeof label, "stream %s", s.name);
    }
    append(&svg,
           "<path d=\"M%.0f %.0fh20\" stroke=\"%s\" stroke-width=\"%.1f\"/>\n"
           "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
           x, plot_bottom + 64, s.colour, s.width, x + 24, plot_bottom + 68,
           label);
    x += 90;
    // Entries stand 90 apart from x 80, so the seventh is at 620 and the next, at 710, is past the
    // bound of 660. The sum comes last, so it has an entry with up to six streams.
    if (x > plot_right - 60) {
      break;  // past a row of them, the colours tell the rest
    }
  }
  svg += "</svg>\n";
  return svg;
}

std::string svg_file_name(const char* path, int test_number) {
  std::string name = path;
  if (test_number == 0) {
    return name;
  }
  const std::size_t folder = name.find_last_of("/\\");
  std::size_t dot = name.find_last_of('.');
  // A dot in a folder's name, or one that starts the file's (".svg"),
  // is no extension.
  const std::size_t base = folder == std::string::npos ? 0 : folder + 1;
  // For test 3, "out.d/run" has its dot at 3 and its base at 6, so the number goes to the end:
  // "out.d/run-3". In "out.d/run.svg" the last dot is at 9, and the number goes before it:
  // "out.d/run-3.svg".
  if (dot == std::string::npos || dot <= base) {
    dot = name.size();
  }
  char number[16];
  std::snprintf(number, sizeof number, "-%d", test_number);
  name.insert(dot, number);
  return name;
}

bool write_svg(const TestRecord& whole,
               const std::vector<const TestRecord*>& streams, int test_number) {
  if (settings.svg_file == nullptr || !whole.measured) {
    return true;
  }
  const std::string name = svg_file_name(settings.svg_file, test_number);
  const std::string svg = format_svg(whole, streams);
  // Opening empties a picture already there, so the document is built first. Binary mode keeps its
  // line ends as they are on every platform.
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) {
    svg_failed_note(name.c_str(), errno);
    return false;
  }
  const bool written =
      std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
  // Kept before fclose, which may set errno itself.
  const int write_error = errno;
  // fclose comes first in the test so that the file is closed on both paths; it also flushes what
  // stdio still holds, so a full disk may show only here. The error told is that of the step that
  // failed first.
  if (std::fclose(file) != 0 || !written) {
    svg_failed_note(name.c_str(), written ? errno : write_error);
    return false;
  }
  return true;
}
