// The record of one test: what it measured and what it learnt, as numbers
// and facts only. Set-up and transfer add to it; the report reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "measure/detail_figures.h"
#include "measure/figures_record.h"
#include "measure/interval_round_trips.h"
#include "measure/latency.h"
#include "measure/totals.h"
#include "platform/platform.h"

// A part of the record only some tests use, kept on the heap and made at
// its first write: the round trips' histograms are 30 KiB each, which
// every bulk test's record, and a server's hundreds of them, would carry
// for nothing. Copied whole with the record; read as empty until made.
template <typename T>
class OnDemand {
 public:
  OnDemand() = default;
  OnDemand(const OnDemand& other)
      : value_(other.value_ ? new T(*other.value_) : nullptr) {}
  OnDemand& operator=(const OnDemand& other) {
    if (this != &other) {
      value_.reset(other.value_ ? new T(*other.value_) : nullptr);
    }
    return *this;
  }
  OnDemand(OnDemand&&) noexcept = default;
  OnDemand& operator=(OnDemand&&) noexcept = default;

  T& edit() {
    if (!value_) {
      value_.reset(new T());
    }
    return *value_;
  }
  const T& view() const {
    static const T none{};
    return value_ ? *value_ : none;
  }

 private:
  std::unique_ptr<T> value_;
};

// One line of --interval: its span since the measured interval opened, the
// bytes moved in it and the path's figures.
struct IntervalFigures {
  double start_seconds = 0;
  double end_seconds = 0;
  double bytes = 0;
  DetailFigures detail;  // over the interval, or at its end
  // --omit: a line of the omitted seconds, printed and never kept.
  bool omitted = false;
  IntervalRoundTrips round_trips;  // --rr: the interval's
};

enum class ReceiverAnswer {
  not_awaited,  // no --exchange, or the test ended before the answer
  nothing,      // the receiver sent no record
  unusable,     // what it sent is no sound record, or an impossible one
  too_small,    // UDP: a flow too small to be answered was not waited for
  figures,      // its figures, in receiver
};

// The stream number of the sum of --parallel's streams.
constexpr int sum_of_streams = -1;

struct TestPlan;

struct TestRecord {
  // The test's own settings, set where the record is made: everything a
  // test reads of them goes through it.
  const TestPlan* plan = nullptr;
  // Under --parallel the stream's number from 1, or sum_of_streams; 0 for
  // the one stream of the usual run, whose lines have no number.
  int stream = 0;
  RunTotals totals = RunTotals();
  // The measured interval closed: totals hold its figures. A test that
  // failed in set-up measured nothing.
  bool measured = false;
  // An interrupt or a failed call ended the data phase before its end:
  // the figures are of what it moved until then.
  bool cut_short = false;
  // The address the transmitter's host resolved to.
  bool address_known = false;
  net::Endpoint address_reached;
  // The other side: the receiver, the transmitter accepted or the UDP
  // flow's sender.
  bool peer_known = false;
  net::Endpoint peer;
  // The size the system granted the socket buffer -b asked for, read back
  // once it was set; unknown without -b or where it could not be read.
  bool buffer_size_known = false;
  net::BufferSize buffer_size;
  // The data socket's TCP congestion control and segment size, and the
  // mark --tos or --dscp set, as the system read them back once the
  // socket was connected, accepted or bound; "" or -1 where unknown, not
  // TCP, or (the mark) not asked for.
  char congestion[net::congestion_name_size] = "";
  int mss = -1;
  int tos = -1;
  // Every --interval line so far, in order.
  std::vector<IntervalFigures> intervals;
  // A test that --idle or --max-time ended: how long nothing came, or how
  // long it ran, for its line.
  double ended_after_seconds = 0;
  // A serving UDP receiver's test whose sender fell silent while another
  // sent a start marker: that marker, already read, founds the next test.
  bool next_start_known = false;
  net::Endpoint next_start_sender;
  net::Socket next_start_socket = net::no_socket;
  // UDP, on a listening side with --allow: the datagrams read from
  // senders outside it, dropped before anything else looked at them.
  std::uint64_t disallowed_datagrams = 0;
  // --control, a UDP receiver: the datagrams of others than the stream's
  // sender that its flow dropped.
  std::uint64_t strangers_dropped = 0;
  // --exchange, on the transmitter: what came back from the receiver.
  ReceiverAnswer receiver_answer = ReceiverAnswer::not_awaited;
  ExchangedFigures receiver;  // with ReceiverAnswer::figures only
  // --rr: the transactions and, on the transmitter, their round trips.
  OnDemand<RoundTrips> round_trips;
  // --load: round_trips split by when each request went, before the bulk
  // streams started (idle) and after (loaded).
  OnDemand<RoundTrips> round_trips_idle;
  OnDemand<RoundTrips> round_trips_loaded;
};
