// The record of one test: what it measured and what it learnt, as numbers
// and facts only. Set-up and transfer add to it; the report reads it.
#pragma once

#include <vector>

#include "measure/figures_record.h"
#include "measure/totals.h"
#include "platform/platform.h"

// One line of --interval: its span since the measured interval opened and
// the bytes moved in it.
struct IntervalFigures {
  double start_seconds;
  double end_seconds;
  double bytes;
};

enum class ReceiverAnswer {
  not_awaited,  // no --exchange, or the test ended before the answer
  nothing,      // the receiver sent no record
  unusable,     // what it sent is no sound record
  figures,      // its figures, in receiver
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
  // --exchange, on the transmitter: what came back from the receiver.
  ReceiverAnswer receiver_answer = ReceiverAnswer::not_awaited;
  ExchangedFigures receiver;  // with ReceiverAnswer::figures only
};
