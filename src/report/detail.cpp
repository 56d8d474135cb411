/*
 * Turns measured figures into one line of text, returned by value in a fixed-size buffer, so
 * callers own the result and nothing is shared between calls. format_detail picks the formatter
 * from the protocol, seq and the side. The TCP line is put together from small per-figure texts,
 * which say "unknown" for an absent figure. snprintf bounds the formatted writes: an overlong line
 * is cut short but still terminated.
 */
#include "report/detail.h"

#include <cstdio>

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

DetailText format_sent_detail(std::uint64_t datagrams) {
  DetailText out;
  std::snprintf(out.text, sizeof out.text, "%llu datagrams sent",
                static_cast<unsigned long long>(datagrams));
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
    // Two decimals of a millisecond: 410 us with " ms" gives "0.41 ms".
    std::snprintf(out.text, sizeof out.text, "%.2f%s",
                  static_cast<double>(us) / 1000, unit);
  }
  return out;
}

static FigureText window_text(std::int64_t bytes) {
  FigureText out;
  const double value = static_cast<double>(bytes);
  // The absent marker is tested before the sizes, or it would be printed as a byte count. Units
  // switch on the unrounded value, so 1048575 gives "1024.0 KB" and 1048576 gives "1.0 MB".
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
  // The FigureText temporaries live until this whole statement ends, which keeps their text
  // pointers valid for snprintf; a pointer saved from an earlier statement would dangle.
  std::snprintf(
      out.text, sizeof out.text, "%s retransmits, rtt %s (var %s), cwnd %s",
      count_text(retransmits).text, milliseconds(figures.rtt_us, " ms").text,
      milliseconds(figures.rtt_var_us, "").text,
      window_text(figures.cwnd_bytes).text);
  return out;
}

DetailText format_detail(const DetailFigures& figures, bool udp, bool seq,
                         bool transmitter) {
  if (udp && seq) {
    return transmitter ? format_sent_detail(figures.datagrams_sent)
                       : format_seq_detail(figures.seq);
  }
  if (!udp && transmitter) {
    return format_path_detail(figures.retransmits, figures.path);
  }
  // Reached by UDP without seq and by a TCP receiver.
  DetailText none;
  none.text[0] = '\0';
  return none;
}
