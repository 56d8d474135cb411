/*
 * Turns the figures of one interval into a line of text on standard output: round trips for a
 * transmitter under --rr, otherwise bytes and rate, with the detail text appended under --detail.
 */
#include "report/intervals.h"

#include <cstdio>
#include <memory>

#include "report/detail.h"
#include "report/messages.h"
#include "report/output.h"
#include "report/report.h"
#include "report/round_trips.h"
#include "settings/plan.h"
#include "settings/settings.h"

void print_interval(const TestPlan& plan, const IntervalFigures& interval,
                    int stream) {
  if (settings.json) {
    return;
  }
  const double seconds = interval.end_seconds - interval.start_seconds;
  // --rr: the transmitter's lines give its transactions and round trips.
  if (plan.rr && plan.sends) {
    // Held on the heap because of its size; the unique_ptr frees it when this branch returns.
    std::unique_ptr<RoundTrips> trips(new RoundTrips());  // 30 KiB
    expand_round_trips(interval.round_trips, trips.get());
    print_stamped_text(stdout, "wrex%s: %s%.2f-%.2f sec %s\n", role_tag(),
                       stream_label(stream).text, interval.start_seconds,
                       interval.end_seconds,
                       round_trip_interval_text(*trips, seconds).c_str());
    return;
  }
  // An interval of no length shows a rate of 0 instead of dividing by zero; 3000 bytes from 1.00
  // to 3.00 sec give 1500 a second.
  RateText rate = format_rate(settings.rate_format,
                              seconds > 0 ? interval.bytes / seconds : 0,
                              settings.si);
  DetailText detail = DetailText();  // empty without --detail
  if (plan.detail) {
    detail = format_detail(interval.detail, plan.use_udp, plan.seq, plan.sends);
  }
  // The comma is printed only before a non-empty detail text.
  print_stamped_text(stdout, "wrex%s: %s%.2f-%.2f sec %.0f bytes %s/sec%s%s%s\n",
             role_tag(), stream_label(stream).text, interval.start_seconds,
             interval.end_seconds, interval.bytes, rate.text,
             detail.text[0] != '\0' ? ", " : "", detail.text,
             interval.omitted ? " (omitted)" : "");
}
