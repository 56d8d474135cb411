// The record of one test: what it measured and what it learnt, as numbers
// and facts only. Set-up and transfer add to it; the report reads it.
#pragma once

#include <vector>

#include "measure/totals.h"
#include "platform/platform.h"

// One line of --interval: its span since the measured interval opened and
// the bytes moved in it.
struct IntervalFigures {
  double start_seconds;
  double end_seconds;
  double bytes;
};

// The stream number of the sum of --parallel's streams.
constexpr int sum_of_streams = -1;

struct TestRecord {
  // Under --parallel the stream's number from 1, or sum_of_streams; 0 for
  // the one stream of the usual run, whose lines have no number.
  int stream = 0;
  RunTotals totals = RunTotals();
  // The address the transmitter's host resolved to.
  bool address_known = false;
  net::Endpoint address_reached;
  // The other side: the receiver, the transmitter accepted or the UDP
  // flow's sender.
  bool peer_known = false;
  net::Endpoint peer;
  // Every --interval line so far, in order.
  std::vector<IntervalFigures> intervals;
};
