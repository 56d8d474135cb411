// The record of one test: what it measured and what it learnt, as numbers
// and facts only. Set-up and transfer add to it; the report reads it.
#pragma once

#include <vector>

#include "measure/detail_figures.h"
#include "measure/totals.h"
#include "platform/platform.h"

// One line of --interval: its span since the measured interval opened, the
// bytes moved in it and the path's figures.
struct IntervalFigures {
  double start_seconds = 0;
  double end_seconds = 0;
  double bytes = 0;
  DetailFigures detail;  // over the interval, or at its end
};

struct TestRecord {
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
