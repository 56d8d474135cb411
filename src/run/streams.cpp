#include "run/streams.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "measure/outcome.h"
#include "measure/record.h"
#include "report/intervals.h"
#include "report/json.h"
#include "report/messages.h"
#include "report/report.h"
#include "report/svg.h"
#include "run/test.h"
#include "run/workers.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/hello.h"
#include "setup/resources.h"
#include "setup/socket.h"
#include "transfer/transfer.h"

// The listening side waits this long for each stream after the first.
constexpr std::int64_t next_stream_wait_us = 5000000;
// How long the waiting top watches the listener for a further stream
// between its looks at the streams' end and the interrupt.
constexpr std::int64_t watch_pause_us = 10000;

// One stream: everything its thread touches is its own.
struct Stream {
  TestPlan plan;  // the stream's own: record.plan points at it
  TestRecord record;
  TestResources resources;  // its buffer and --zerocopy file
  RunSockets sockets;
  RunEndpoints endpoints;  // over UDP with a port of the stream's own
  TestOutcome outcome;
};

static void run_stream(void* argument) {
  Stream* s = static_cast<Stream*>(argument);
  s->outcome = run_test(s->sockets, s->resources, s->endpoints, &s->record);
}

static std::int64_t microseconds_of(const TimeValue& t) {
  return static_cast<std::int64_t>(t.seconds) * 1000000 + t.microseconds;
}

// Widens into's span to hold t's: the earlier start and the later end,
// with the CPU clocks read there.
static void widen_span(RunTotals* into, const RunTotals& t) {
  if (microseconds_of(t.wall_start) < microseconds_of(into->wall_start)) {
    into->wall_start = t.wall_start;
    into->cpu_start = t.cpu_start;
    into->exact_start = t.exact_start;
  }
  if (microseconds_of(t.wall_end) > microseconds_of(into->wall_end)) {
    into->wall_end = t.wall_end;
    into->cpu_end = t.cpu_end;
    into->exact_end = t.exact_end;
  }
}

// --exchange: the receiver's figures for the sum, when every stream has
// them: its bytes, calls and datagram counts added up, over its own span
// from its first stream's start to its last one's end (one receiver, one
// clock). A sum of jitters means nothing: it has none.
static void sum_receiver_figures(const std::vector<const TestRecord*>& records,
                                 TestRecord* sum) {
  const std::size_t count = records.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (records[i]->receiver_answer != ReceiverAnswer::figures) {
      return;
    }
  }
  ExchangedFigures f = records[0]->receiver;
  f.totals.bytes_moved = 0;
  f.totals.io_calls = 0;
  f.datagrams_received = 0;
  f.datagrams_lost = 0;
  f.datagrams_out_of_order = 0;
  f.has_jitter = false;
  f.jitter_nanoseconds = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ExchangedFigures& r = records[i]->receiver;
    f.totals.bytes_moved += r.totals.bytes_moved;
    f.totals.io_calls += r.totals.io_calls;
    f.has_datagrams = f.has_datagrams && r.has_datagrams;
    f.datagrams_received += r.datagrams_received;
    f.datagrams_lost += r.datagrams_lost;
    f.datagrams_out_of_order += r.datagrams_out_of_order;
    widen_span(&f.totals, r.totals);
  }
  f.real_microseconds = microseconds_of(f.totals.wall_end) -
                        microseconds_of(f.totals.wall_start);
  sum->receiver = f;
  sum->receiver_answer = ReceiverAnswer::figures;
}

// The streams' sum: their bytes and calls, over the time from the first
// stream's start to the last one's end, with the process's CPU clocks
// read there.
TestRecord sum_stream_records(const std::vector<const TestRecord*>& records) {
  const std::size_t count = records.size();
  TestRecord sum = *records[0];
  sum.stream = sum_of_streams;
  sum.totals.bytes_moved = 0;
  sum.totals.io_calls = 0;
  sum.totals.wakeups = 0;
  sum.totals.datagrams_sent = 0;
  // --seq counts and a connection's path figures are each stream's own:
  // the sum has none.
  sum.totals.seq = SeqCount();
  sum.totals.path = net::PathFigures();
  sum.receiver_answer = ReceiverAnswer::not_awaited;
  sum.intervals.clear();
  sum.round_trips = OnDemand<RoundTrips>();
  for (std::size_t i = 0; i < count; ++i) {
    const RunTotals& t = records[i]->totals;
    if (records[i]->plan != nullptr && records[i]->plan->rr) {
      round_trips_merge(&sum.round_trips.edit(),
                        records[i]->round_trips.view());
    }
    sum.totals.bytes_moved += t.bytes_moved;
    sum.totals.io_calls += t.io_calls;
    sum.totals.wakeups += t.wakeups;
    sum.totals.datagrams_sent += t.datagrams_sent;
    widen_span(&sum.totals, t);
    // The k-th lines of the streams cover the same span of each stream's
    // clock; their sum spans from the earliest start to the latest end.
    const std::vector<IntervalFigures>& lines = records[i]->intervals;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k == sum.intervals.size()) {
        sum.intervals.push_back(lines[k]);
        continue;
      }
      IntervalFigures& into = sum.intervals[k];
      into.bytes += lines[k].bytes;
      if (records[i]->plan != nullptr && records[i]->plan->rr) {
        merge_interval_round_trips(&into.round_trips, lines[k].round_trips);
      }
      if (lines[k].start_seconds < into.start_seconds) {
        into.start_seconds = lines[k].start_seconds;
      }
      if (lines[k].end_seconds > into.end_seconds) {
        into.end_seconds = lines[k].end_seconds;
      }
    }
  }
  sum_receiver_figures(records, &sum);
  return sum;
}

static TestRecord sum_records(const std::vector<Stream>& streams,
                              std::size_t count) {
  std::vector<const TestRecord*> records;
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back(&streams[i].record);
  }
  return sum_stream_records(records);
}

static bool same_address(const net::Endpoint& a, const net::Endpoint& b) {
  net::Endpoint b_at_a = b;
  b_at_a.port = a.port;
  return net::same_endpoint(a, b_at_a);
}

// The watch's pause on the listener: true when a connection from the
// transmitter's address came, more streams than asked for. A stranger's is
// closed; so is the transmitter's, which is no stream of this test.
static bool another_stream_came(net::Socket listener,
                                const net::Endpoint& first_peer,
                                std::int64_t wait_us) {
  net::NetError error;
  if (net::wait_readable_for(&listener, 1, wait_us, &error) != 0) {
    return false;
  }
  net::Endpoint peer;
  const net::Socket s = net::accept_one(listener, &peer, &error);
  if (s == net::no_socket || turned_away(s, peer)) {
    return false;
  }
  net::close_socket(s);
  return same_address(first_peer, peer);
}

// What the watch over the running streams looks at: the listener kept
// open, and the first stream's peer.
struct ExtraStreamWatch {
  net::Socket listener;
  const net::Endpoint* first_peer;
  bool came = false;  // a further stream from the transmitter's address
};

static bool watch_for_extra_stream(void* context) {
  ExtraStreamWatch* watch = static_cast<ExtraStreamWatch*>(context);
  watch->came =
      another_stream_came(watch->listener, *watch->first_peer, watch_pause_us);
  return watch->came;
}

// Each stream's set-up: the connecting side connects count times; the
// listening side takes the first connection and then up to count - 1 more
// from the same address. Over UDP each stream binds (or sends to) its own
// port. The streams set up, fewer when some never came.
static std::size_t set_up_streams(const TestPlan& plan,
                                  std::vector<Stream>& streams,
                                  Failure* failure,
                                  std::size_t* failed_stream) {
  const std::size_t count = streams.size();
  for (std::size_t i = 0; i < count; ++i) {
    Stream& s = streams[i];
    *failed_stream = i;
    if (plan.connects || plan.use_udp || i == 0) {
      *failure = establish_socket(s.endpoints, &s.record, &s.sockets);
    } else {
      *failure =
          accept_stream(streams[0].sockets.listener, streams[0].record.peer,
                        next_stream_wait_us, &s.record, &s.sockets.data);
      if (!failure->failed() && s.sockets.data == net::no_socket) {
        return i;
      }
    }
    if (failure->failed()) {
      return i;
    }
  }
  // --reverse over UDP: each stream's handshake, once every port is bound;
  // the listener takes them in turn, the later ones from the first one's
  // address within the bound.
  if (plan.reverse && plan.use_udp && !plan.connects) {
    for (std::size_t i = 0; i < count; ++i) {
      *failed_stream = i;
      *failure = await_datagram_hello(
          &streams[i].sockets, &streams[i].record,
          i == 0 ? -1 : next_stream_wait_us,
          i == 0 ? nullptr : &streams[0].record.peer);
      if (failure->failed()) {
        return i;
      }
    }
  }
  if (plan.reverse && plan.use_udp && plan.connects) {
    std::vector<net::Socket> sockets;
    std::vector<net::Endpoint> to;
    for (const Stream& s : streams) {
      sockets.push_back(s.sockets.data);
      to.push_back(s.endpoints.remote);
    }
    int failed = 0;
    *failure = greet_datagram_senders(sockets.data(), to.data(),
                                      static_cast<int>(count), &failed);
    *failed_stream = static_cast<std::size_t>(failed);
    if (failure->failed()) {
      return *failed_stream;
    }
  }
  // --reverse over TCP: the sender starts once all are there; then each
  // must bring data within the bound.
  for (std::size_t i = 0;
       plan.reverse && !plan.use_udp && plan.connects && i < count; ++i) {
    *failed_stream = i;
    *failure = await_first_data(streams[i].sockets.data);
    if (failure->failed()) {
      return i;
    }
  }
  return count;
}

// The test from the banner on, each stream with its resources in hand;
// numbered and *came as run_set_up_test says.
static int run_with_resources(const TestPlan& plan,
                              std::vector<Stream>& streams, int test_number,
                              bool* came) {
  if (test_number == 0) {
    print_banner(plan);
  }
  Failure failure;
  std::size_t failed_stream = 0;
  const std::size_t count =
      set_up_streams(plan, streams, &failure, &failed_stream);
  // A listener that got all its streams keeps listening while they run:
  // one more from the transmitter's address means the other side asked
  // for more streams, and waits for it before it sends. It is closed here.
  net::Socket listener = streams[0].sockets.listener;
  streams[0].sockets.listener = net::no_socket;
  if (listener != net::no_socket &&
      (failure.failed() || count < streams.size())) {
    net::close_socket(listener);
    listener = net::no_socket;
  }
  if (failure.failed() && test_number != 0 &&
      !streams[0].record.peer_known && net::interrupt_requested()) {
    *came = false;
    return 0;
  }
  if (failure.failed()) {
    return finish_test(streams[failed_stream].record, failed_with(failure),
                       nullptr, test_number);
  }
  if (count < streams.size()) {
    streams_missing_note(static_cast<int>(count), plan.streams);
  }

  std::vector<Worker> workers(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers[i].work = run_stream;
    workers[i].item = &streams[i];
    workers[i].socket = streams[i].sockets.data;
  }
  ExtraStreamWatch watch = { listener, &streams[0].record.peer };
  std::size_t started = 0;
  failure = run_workers(
      workers.data(), count,
      listener != net::no_socket ? watch_for_extra_stream : nullptr, &watch,
      &started);
  // Streams that end before the watch's first look leave a further one
  // unseen in the backlog: the transmitter connected it before any data.
  if (listener != net::no_socket && !watch.came && !failure.failed()) {
    watch.came = another_stream_came(listener, streams[0].record.peer, 0);
  }
  const bool too_many = watch.came;
  if (listener != net::no_socket) {
    net::close_socket(listener);
  }
  if (failure.failed()) {
    return finish_test(streams[started].record, failed_with(failure),
                       nullptr, test_number);
  }
  // A server's UDP streams wait for their senders inside the data phase:
  // an interrupt before any came is one between tests.
  bool any_came = false;
  for (std::size_t i = 0; i < count; ++i) {
    any_came = any_came || streams[i].record.peer_known;
  }
  if (test_number != 0 && !any_came && net::interrupt_requested()) {
    *came = false;
    return 0;
  }

  // A test whose streams never all came, or that had more, is not the
  // test asked for.
  if (too_many) {
    streams_extra_note(plan.streams);
  }
  int status = count < streams.size() || too_many ? 1 : 0;
  bool interrupted = false;
  const Failure* first_failure = nullptr;
  std::vector<StreamEnd> ends;
  for (std::size_t i = 0; i < count; ++i) {
    const Stream& s = streams[i];
    const TestEnd end = s.outcome.end;
    if (end == TestEnd::failed && first_failure == nullptr) {
      first_failure = &s.outcome.failure;
    }
    // Interrupted, or --idle ended it, or it failed.
    status = end != TestEnd::complete ? 1 : status;
    interrupted = interrupted || end == TestEnd::interrupted;
    ends.push_back({ &s.record, s.outcome.failure });
  }
  TestRecord sum = sum_records(streams, count);
  sum.plan = &plan;
  if (interrupted) {
    interrupted_note();
  }
  if (settings.json) {
    RunEnd end;
    end.exit_status = status;
    end.interrupted = net::interrupt_requested();
    if (first_failure != nullptr) {
      end.failure = *first_failure;
    }
    end.test_number = test_number;
    print_json_streams_report(sum, ends, end);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      if (streams[i].outcome.end == TestEnd::failed) {
        print_failure(streams[i].record, streams[i].outcome.failure);
      } else {
        print_report(streams[i].record, streams[i].resources.buffer.start);
        if (plan.detail) {
          print_detail_report(streams[i].record);
        }
      }
      print_receiver_report(streams[i].record);
    }
    for (const IntervalFigures& line : sum.intervals) {
      print_interval(plan, line, sum_of_streams);
    }
    print_report(sum, streams[0].resources.buffer.start);
    print_receiver_report(sum);
  }
  std::vector<const TestRecord*> drawn;
  for (std::size_t i = 0; i < count; ++i) {
    drawn.push_back(&streams[i].record);
  }
  const bool svg_written = write_svg(sum, drawn, test_number);
  if (!plan.move_data) {
    no_data_note();
  }
  std::uint64_t tallies = 0;
  for (std::size_t i = 0; i < count; ++i) {
    tallies += streams[i].record.totals.tallies_dropped;
  }
  if (tallies > 0) {
    tallies_note(tallies);
  }
  std::uint64_t disallowed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    disallowed += streams[i].record.disallowed_datagrams;
  }
  if (disallowed > 0) {
    disallowed_note(disallowed);
  }
  if (status == 0) {
    close_transfer(streams[0].sockets);
    for (std::size_t i = 1; i < count; ++i) {
      net::NetError ignored;
      net::shut_receiving(streams[i].sockets.data, &ignored);
    }
  }
  return check_standard_output() && svg_written ? status : 1;
}

int run_streams(int test_number, bool* came) {
  // The test's plan, of its sum; each stream has one of its own.
  const TestPlan plan = plan_test(settings, 0);
  TestRecord first;
  first.plan = &plan;
  RunEndpoints endpoints;
  Failure failure = prepare_endpoints(&first, &endpoints);
  if (failure.failed()) {
    return finish_test(first, failed_with(failure), nullptr, test_number);
  }
  std::vector<Stream> streams(static_cast<std::size_t>(plan.streams));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    Stream& s = streams[i];
    s.plan = plan_test(settings, static_cast<int>(i) + 1);
    s.record = first;
    s.record.plan = &s.plan;
    s.record.stream = s.plan.stream;
    s.endpoints = endpoints;
    if (plan.use_udp) {
      s.endpoints.remote.port =
          static_cast<std::uint16_t>(plan.port + s.plan.port_offset);
    }
    failure = prepare_test_resources(s.plan, &s.resources);
    if (failure.failed()) {
      return finish_test(s.record, failed_with(failure), nullptr,
                         test_number);
    }
  }
  const int status = run_with_resources(plan, streams, test_number, came);
  // A one-shot test's sockets go with the process.
  for (std::size_t i = 0; test_number != 0 && i < streams.size(); ++i) {
    close_run_sockets(streams[i].sockets);
  }
  return status;
}
