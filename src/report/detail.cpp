#include "report/detail.h"

#include <cstdio>

SeqFigures seq_figures(const SeqCount& count) {
  SeqFigures f;
  f.received = count.received;
  f.duplicated = count.duplicated;
  f.out_of_order = count.out_of_order;
  f.without_header = count.without_header;
  f.expected = datagrams_expected(count);
  f.lost = static_cast<std::int64_t>(f.expected) -
           static_cast<std::int64_t>(count.received - count.duplicated);
  if (f.lost < 0) {
    f.lost = 0;  // as datagrams_lost: late copies past the window
  }
  f.jitter_ms = count.jitter_us / 1000;
  return f;
}

SeqFigures seq_figures_since(const SeqFigures& now, const SeqFigures& before) {
  SeqFigures f;
  f.received = now.received - before.received;
  f.duplicated = now.duplicated - before.duplicated;
  f.out_of_order = now.out_of_order - before.out_of_order;
  f.without_header = now.without_header - before.without_header;
  f.expected = now.expected - before.expected;
  f.lost = now.lost - before.lost;
  f.jitter_ms = now.jitter_ms;
  return f;
}

double loss_percent(const SeqFigures& figures) {
  if (figures.expected == 0) {
    return 0;
  }
  return 100.0 * static_cast<double>(figures.lost) /
         static_cast<double>(figures.expected);
}

DetailText format_seq_detail(const SeqFigures& f) {
  DetailText out;
  std::snprintf(out.text, sizeof out.text,
                "%llu datagrams, %lld lost (%.3f%%), %llu out of order, "
                "%llu duplicated, jitter %.3f ms",
                static_cast<unsigned long long>(f.received),
                static_cast<long long>(f.lost), loss_percent(f),
                static_cast<unsigned long long>(f.out_of_order),
                static_cast<unsigned long long>(f.duplicated), f.jitter_ms);
  return out;
}

// One figure of the TCP line: a few digits and a unit, or "unknown".
struct FigureText {
  char text[32];
};

static FigureText count_text(std::int64_t count) {
  FigureText out;
  if (count == net::path_figure_absent) {
    std::snprintf(out.text, sizeof out.text, "unknown");
  } else {
    std::snprintf(out.text, sizeof out.text, "%lld",
                  static_cast<long long>(count));
  }
  return out;
}

static FigureText milliseconds(std::int64_t us, const char* unit) {
  FigureText out;
  if (us == net::path_figure_absent) {
    std::snprintf(out.text, sizeof out.text, "unknown");
  } else {
    std::snprintf(out.text, sizeof out.text, "%.2f%s",
                  static_cast<double>(us) / 1000, unit);
  }
  return out;
}

static FigureText window_text(std::int64_t bytes) {
  FigureText out;
  const double value = static_cast<double>(bytes);
  if (bytes == net::path_figure_absent) {
    std::snprintf(out.text, sizeof out.text, "unknown");
  } else if (bytes >= 1048576) {
    std::snprintf(out.text, sizeof out.text, "%.1f MB", value / 1048576);
  } else if (bytes >= 1024) {
    std::snprintf(out.text, sizeof out.text, "%.1f KB", value / 1024);
  } else {
    std::snprintf(out.text, sizeof out.text, "%lld B",
                  static_cast<long long>(bytes));
  }
  return out;
}

DetailText format_path_detail(std::int64_t retransmits,
                              const net::PathFigures& figures) {
  DetailText out;
  std::snprintf(
      out.text, sizeof out.text, "%s retransmits, rtt %s (var %s), cwnd %s",
      count_text(retransmits).text, milliseconds(figures.rtt_us, " ms").text,
      milliseconds(figures.rtt_var_us, "").text,
      window_text(figures.cwnd_bytes).text);
  return out;
}
