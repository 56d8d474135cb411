#include "report/intervals.h"

#include <cstdio>

#include "report/messages.h"
#include "report/report.h"
#include "settings/settings.h"

void print_interval(const IntervalFigures& interval, int stream) {
  if (settings.json) {
    return;
  }
  const double seconds = interval.end_seconds - interval.start_seconds;
  RateText rate = format_rate(settings.rate_format,
                              seconds > 0 ? interval.bytes / seconds : 0);
  std::printf("wrex%s: %s%.2f-%.2f sec %.0f bytes %s/sec\n", role_tag(),
              stream_label(stream).text, interval.start_seconds,
              interval.end_seconds, interval.bytes, rate.text);
  flush_standard_output();
}
