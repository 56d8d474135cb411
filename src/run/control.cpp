#include "run/control.h"

#include <cstdio>
#include <cstring>

#include "report/intervals.h"
#include "report/json.h"
#include "report/messages.h"
#include "report/output.h"
#include "report/report.h"
#include "report/svg.h"
#include "run/load.h"
#include "run/streams.h"
#include "run/test.h"
#include "settings/allow.h"
#include "settings/settings.h"
#include "setup/control_key.h"
#include "transfer/exchange.h"
#include "transfer/transfer.h"

// Every wait of the exchange on the control connection is bounded: a
// reply, the streams, the figures at the end.
constexpr std::int64_t reply_wait_us = 10000000;
constexpr std::int64_t streams_wait_us = 5000000;
constexpr std::int64_t figures_wait_us = 10000000;
// After done, the receiver reads what the transmitter still says until
// it closes, at most this long.
constexpr std::int64_t drain_wait_us = 2000000;
// The UDP hello goes again this often until the receiver says ready.
constexpr std::int64_t hello_spacing_us = 200000;
// How often the side that runs the legs looks at the control connection,
// the legs' end and the interrupt.
constexpr std::int64_t watch_us = 10000;
// The transmitter's stop leads its streams' end by this much, so the
// receiver knows the end for an interrupt, not a failure.
constexpr std::int64_t stop_lead_us = 20000;
// How long the receiver looks for a stop after its streams ended.
constexpr std::int64_t stop_late_us = 30000;

int control_leg_count(const ControlRequest& request) {
  const int each = request.streams > 0 ? request.streams : 1;
  return (request.direction == ControlDirection::bidir ? 2 * each : each) +
         load_leg_count(request);
}

void name_control_legs(const ControlRequest& request,
                       std::vector<ControlLeg>& legs) {
  const int each = request.streams > 0 ? request.streams : 1;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const int place = static_cast<int>(i);
    if (name_load_leg(request, place, &legs[i])) {
      continue;
    }
    const bool second = place >= each;
    legs[i].direction =
        request.direction == ControlDirection::reverse || second ? 1 : 0;
    legs[i].stream = request.streams > 0 ? place % each + 1 : 0;
  }
}

int take_control_message(net::Socket s, bool from_transmitter,
                         std::int64_t wait_us, ControlReader* reader) {
  if (reader->have == reader->header.length && reader->have != 0) {
    reader->have = 0;  // the message before was taken
  }
  net::NetError error;
  for (;;) {
    const std::int32_t wanted = reader->have < control_header_length
                                    ? control_header_length - reader->have
                                    : reader->header.length - reader->have;
    // After an interrupt no wait starts, but a receive with a timeout
    // still reads the figures of what was measured.
    const bool interrupted = net::interrupt_requested();
    const std::int64_t bound_us = wait_us > 0 ? wait_us : 1;
    const int ready =
        interrupted ? 0 : net::wait_readable_for(&s, 1, bound_us, &error);
    if (ready == net::wait_timed_out) {
      return control_message_partial;
    }
    if (ready < 0) {
      // The interrupt cut this wait: the next look reads without one.
      return net::interrupt_requested() ? control_message_partial
                                        : control_message_broken;
    }
    if (interrupted && !net::set_receive_timeout(s, bound_us, &error)) {
      return control_message_broken;
    }
    const std::int32_t n = net::receive_bytes(
        s, reinterpret_cast<char*>(reader->message + reader->have), wanted,
        &error);
    if (n < 0 && ((interrupted && net::receive_timed_out(error)) ||
                  (!interrupted && net::interrupt_requested()))) {
      return control_message_partial;
    }
    if (n <= 0) {
      return control_message_broken;
    }
    reader->have += n;
    if (reader->have == control_header_length) {
      if (!read_control_header(reader->message, from_transmitter,
                               &reader->header) ||
          reader->header.version != control_version) {
        return control_message_broken;
      }
    }
    if (reader->have >= control_header_length &&
        reader->have == reader->header.length) {
      return control_message_whole;
    }
    wait_us = 0;  // the rest of what is there, without waiting
  }
}

bool send_control_message(net::Socket s, bool from_transmitter,
                          ControlKind kind, const unsigned char* body,
                          std::int32_t body_length) {
  unsigned char message[control_message_most];
  const std::int32_t length =
      encode_message(from_transmitter, kind, body, body_length, message);
  net::NetError error;
  return length > 0 &&
         net::send_bytes(s, reinterpret_cast<const char*>(message), length,
                         &error) == length;
}

static const unsigned char* body_of(const ControlReader& reader) {
  return reader.message + control_header_length;
}

static std::int32_t body_length_of(const ControlReader& reader) {
  return reader.header.length - control_header_length;
}

static bool same_address(const net::Endpoint& a, const net::Endpoint& b) {
  net::Endpoint b_at_a = b;
  b_at_a.port = a.port;
  return net::same_endpoint(a, b_at_a);
}

// A receiving side cut short (--max-time, an interrupt) closes its TCP
// connection only once its figures went, so the transmitter then stops
// rather than failing on the reset of a close with data unread.
static bool kept_till_figures_kind(const ControlLeg& leg) {
  return !leg.plan.connects && !leg.plan.sends && !leg.plan.use_udp;
}

static bool kept_till_figures(const ControlLeg& leg) {
  return kept_till_figures_kind(leg) &&
         (leg.outcome.end == TestEnd::over_time ||
          leg.outcome.end == TestEnd::interrupted);
}

static void run_leg(void* item) {
  ControlLeg* leg = static_cast<ControlLeg*>(item);
  leg->outcome =
      run_test(leg->sockets, leg->resources, leg->endpoints, &leg->record);
  // The other side waits for this end of the connection to end its own.
  const bool cut = kept_till_figures(*leg);
  if (!leg->plan.use_udp && !cut) {
    close_worker_socket(&leg->worker);
    leg->sockets.data = net::no_socket;
  }
}

// A leg's blocked calls ended. A receiving server's TCP stream has only
// its reads shut: once its sending was shut too, the transmitter's next
// data would be answered with a reset, which would fail the transmitter
// before the figures come.
static void wake_leg(ControlLeg* leg) {
  if (!kept_till_figures_kind(*leg)) {
    wake_worker(&leg->worker);
    return;
  }
  OutputHeld hold;
  if (leg->worker.socket != net::no_socket) {
    net::NetError ignored;
    net::shut_receiving(leg->worker.socket, &ignored);
  }
}

// The legs' threads at once, while the control connection is watched:
// watch(context) is called between looks and says when to wake the legs
// (their TCP connections shut; UDP legs see peer_said). *started: how many
// threads ran.
static Failure run_legs(std::vector<ControlLeg>& legs,
                        bool (*watch)(void* context), void* context,
                        std::size_t* started) {
  Failure failure;
  std::size_t n = 0;
  for (; n < legs.size(); ++n) {
    legs[n].worker.work = run_leg;
    legs[n].worker.item = &legs[n];
    legs[n].worker.socket =
        legs[n].plan.use_udp ? net::no_socket : legs[n].sockets.data;
    failure = start_worker(&legs[n].worker);
    if (failure.failed()) {
      break;
    }
  }
  *started = n;
  bool woken = false;
  for (;;) {
    bool all_done = true;
    for (std::size_t i = 0; i < n; ++i) {
      all_done = all_done && legs[i].worker.done.load();
    }
    if (all_done) {
      break;
    }
    const bool wake = watch(context) || failure.failed();
    if (wake && !woken) {
      for (std::size_t i = 0; i < n; ++i) {
        wake_leg(&legs[i]);
      }
      woken = true;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    join_worker(&legs[i].worker);
  }
  return failure;
}

// Both sides' report of the legs: each direction's blocks, then its sum
// where it has several streams; or the one document. Returns the status.
static int report_legs(std::vector<ControlLeg>& legs, const TestPlan& plan,
                       int test_number, bool all_well) {
  int status = all_well ? 0 : 1;
  bool interrupted = false;
  const Failure* first_failure = nullptr;
  for (ControlLeg& leg : legs) {
    const TestEnd end = leg.outcome.end;
    status = end != TestEnd::complete ? 1 : status;
    interrupted = interrupted || end == TestEnd::interrupted;
    if (end == TestEnd::failed && first_failure == nullptr) {
      first_failure = &leg.outcome.failure;
    }
  }
  for (ControlLeg& leg : legs) {
    if (leg.outcome.end == TestEnd::over_time) {
      max_time_note(leg.record.peer, leg.record.ended_after_seconds);
      break;
    }
    if (leg.outcome.end == TestEnd::idle) {
      idle_note(leg.record.peer, leg.record.ended_after_seconds);
      break;
    }
  }
  // Cut short without an interrupt here: the other side stopped it.
  if (interrupted && net::interrupt_requested()) {
    interrupted_note();
  } else if (interrupted) {
    peer_stopped_note();
  }
  const bool several = plan.streams > 0 || legs.size() > 1;
  // Each direction's sum, of its streams' records.
  std::vector<TestRecord> sums;
  for (int direction = 0; direction < 2; ++direction) {
    std::vector<const TestRecord*> records;
    for (const ControlLeg& leg : legs) {
      if (leg.direction == direction && leg.outcome.end != TestEnd::failed) {
        records.push_back(&leg.record);
      }
    }
    if (plan.streams > 0 && !records.empty()) {
      sums.push_back(sum_stream_records(records));
      sums.back().plan = records[0]->plan;
    }
  }
  if (settings.json) {
    RunEnd end;
    end.exit_status = status;
    end.interrupted = interrupted || net::interrupt_requested();
    if (first_failure != nullptr) {
      end.failure = *first_failure;
    }
    end.test_number = test_number;
    if (!several) {
      print_json_report(legs[0].record, end);
    } else {
      std::vector<StreamEnd> ends;
      for (const ControlLeg& leg : legs) {
        ends.push_back({ &leg.record, leg.outcome.failure });
      }
      print_json_streams_report(sums.empty() ? legs[0].record : sums[0], ends,
                                end);
    }
  } else {
    for (int direction = 0; direction < 2; ++direction) {
      for (ControlLeg& leg : legs) {
        if (leg.direction != direction) {
          continue;
        }
        if (leg.outcome.end == TestEnd::failed) {
          print_failure(leg.record, leg.outcome.failure);
          continue;
        }
        print_report(leg.record, leg.resources.buffer.start);
        if (leg.plan.detail) {
          print_detail_report(leg.record);
        }
        print_receiver_report(leg.record);
      }
    }
    for (const TestRecord& sum : sums) {
      for (const IntervalFigures& line : sum.intervals) {
        print_interval(*sum.plan, line, sum_of_streams);
      }
      print_report(sum, nullptr);
      print_receiver_report(sum);
    }
  }
  for (const ControlLeg& leg : legs) {
    const SeqCount& seq = leg.record.totals.seq;
    if (leg.plan.seq && seq.without_header > 0) {
      unnumbered_note(seq.without_header);
    }
  }
  // --svg: the picture of the whole, each stream's line in it.
  std::vector<const TestRecord*> drawn;
  for (const ControlLeg& leg : legs) {
    if (several) {
      drawn.push_back(&leg.record);
    }
  }
  const bool svg_written =
      write_svg(sums.empty() ? legs[0].record : sums[0], drawn, test_number);
  return check_standard_output() && svg_written ? status : 1;
}

// ---------------------------------------------------------------------
// The transmitter.

// The request of the command line: the whole test, both sides' options.
static ControlRequest request_of(const RunSettings& s) {
  ControlRequest r;
  r.use_udp = s.use_udp;
  r.buflen = s.buflen;
  r.nbuf_given = s.nbuf_given;
  r.nbuf = s.nbuf;
  r.run_ms = static_cast<std::uint32_t>(s.run_seconds * 1000 + 0.5);
  if (s.run_seconds > 0 && r.run_ms == 0) {
    r.run_ms = 1;
  }
  r.receive_sockbufsize = s.sockbufsize;
  r.full_blocks = s.full_blocks;
  r.touch_data = s.touch_data;
  r.gro = s.gro;
  r.skip_rx_copy = s.skip_rx_copy;
  r.send_sockbufsize = s.sockbufsize;
  r.nodelay = s.nodelay;
  r.rate_bits = s.rate_bits;
  r.gso = s.gso;
  r.zerocopy = s.zerocopy;
  r.seq = s.seq;
  r.streams = s.streams;
  r.direction = s.bidir     ? ControlDirection::bidir
                : s.reverse ? ControlDirection::reverse
                            : ControlDirection::forward;
  r.interval_ms = static_cast<std::uint32_t>(s.interval_seconds * 1000 + 0.5);
  r.detail = s.detail;
  r.omit_ms = static_cast<std::uint32_t>(s.omit_seconds * 1000 + 0.5);
  request_round_trips(s, &r);
  return r;
}

// The transmitter's plan of a leg: its own stream, sent or received,
// connecting to the leg's port; the options of the side it is.
static TestPlan transmitter_plan(const ControlLeg& leg, int place) {
  TestPlan p = plan_test(settings, leg.stream);
  p.controlled = true;
  p.exchange = false;
  p.connects = true;
  p.sends = leg.direction == 0;
  p.reverse = false;  // the token stands for the hello
  p.one_of_several = false;
  p.port_offset = static_cast<std::uint16_t>(settings.use_udp ? place : 0);
  if (p.sends) {
    p.full_blocks = false;
    p.touch_data = false;
    p.gro = false;
    p.skip_rx_copy = false;
  } else {
    p.run_seconds = 0;  // the receiver reads to the sender's end
    p.rate_bits = 0;
    p.gso = false;
    p.zerocopy = false;
    p.nodelay = false;
  }
  return p;
}

// The legs' display numbers: under --bidir the receiver's streams follow
// the transmitter's, so no two blocks share a label.
static int label_of(const ControlLeg& leg, const ControlRequest& request) {
  if (request.direction != ControlDirection::bidir) {
    return leg.stream;
  }
  const int each = request.streams > 0 ? request.streams : 1;
  const int own = request.streams > 0 ? leg.stream : 1;
  return leg.direction == 0 ? own : each + own;
}

// What the transmitter's watch over its legs knows.
struct TransmitterWatch {
  net::Socket control;
  ControlReader reader;
  std::vector<ControlLeg>* legs;
  std::atomic<int>* peer_said;
  bool stop_sent = false;
  bool sent_sent = false;
  bool done = false;    // the receiver's done came
  bool cut = false;     // its limit cut the test, and it said so
  bool broken = false;  // the control connection failed or was unsound
};

// A figures message into its leg's record.
static void take_figures(TransmitterWatch* w) {
  int direction = 0;
  int stream = 0;
  ExchangedFigures figures;
  if (!decode_figures_message(body_of(w->reader), body_length_of(w->reader),
                              &direction, &stream, &figures)) {
    w->broken = true;
    return;
  }
  for (ControlLeg& leg : *w->legs) {
    if (leg.direction == direction && leg.stream == stream &&
        !leg.figures_came) {
      leg.figures_came = true;
      leg.record.receiver = figures;
      leg.record.receiver_answer = ReceiverAnswer::figures;
      return;
    }
  }
  w->broken = true;  // no stream of this test
}

// One look at the control connection: figures, done, or its end.
static void read_from_receiver(TransmitterWatch* w, std::int64_t wait_us) {
  if (w->done || w->broken) {
    if (wait_us > 0) {
      net::pause_microseconds(wait_us);
    }
    return;
  }
  const int got = take_control_message(w->control, false, wait_us, &w->reader);
  if (got == control_message_broken) {
    w->broken = true;
  } else if (got == control_message_whole) {
    if (w->reader.header.kind == ControlKind::figures) {
      take_figures(w);
    } else if (w->reader.header.kind == ControlKind::done) {
      w->done = true;
    } else if (w->reader.header.kind == ControlKind::refuse) {
      // The receiver's limit cut the test: said before its done.
      ControlReason reason = ControlReason::none;
      char detail[control_detail_most + 1];
      if (!decode_refusal(body_of(w->reader), body_length_of(w->reader),
                          &reason, detail)) {
        w->broken = true;
        return;
      }
      char text[320];
      refusal_text(reason, detail, text, sizeof text);
      control_refused(text);
      w->cut = true;
    } else {
      w->broken = true;
    }
  }
}

static bool watch_transmitter(void* context) {
  TransmitterWatch* w = static_cast<TransmitterWatch*>(context);
  bool wake = false;
  if (net::interrupt_requested() && !w->stop_sent) {
    w->stop_sent = true;
    send_control_message(w->control, true, ControlKind::stop, nullptr, 0);
    net::pause_microseconds(stop_lead_us);
    wake = true;
  }
  // UDP: once every stream this side sends has ended, the receiver is
  // told, so a lost end marker cannot hold its flows.
  if (settings.use_udp && !w->sent_sent) {
    bool sending_done = true;
    for (const ControlLeg& leg : *w->legs) {
      sending_done = sending_done && (leg.direction != 0 || leg.worker.done);
    }
    if (sending_done) {
      w->sent_sent = true;
      send_control_message(w->control, true, ControlKind::sent, nullptr, 0);
    }
  }
  read_from_receiver(w, watch_us);
  // The receiver sends its figures once its streams ended: this side's
  // UDP receipt ends with them, a lost end marker too; a receiver gone
  // ends the test.
  if (w->done && w->peer_said->load() == peer_said_nothing) {
    w->peer_said->store(peer_said_sent);
    // Done while this side still sends: the receiver ended the test (its
    // --max-time, or an interrupt there), and the sending stops.
    for (const ControlLeg& leg : *w->legs) {
      if (leg.direction == 0 && !leg.worker.done) {
        w->peer_said->store(peer_said_stop);
        wake = true;
      }
    }
  }
  if (w->broken && w->peer_said->load() != peer_said_stop) {
    w->peer_said->store(peer_said_stop);
    wake = true;
  }
  return wake;
}

// What the transmitter said of a test that never ran, for --json's
// document as well as its line.
struct ControlSaid {
  char text[320] = "";
};

static void say_failed(ControlSaid* said, const char* why) {
  control_failed(why);
  std::snprintf(said->text, sizeof said->text, "control: %s", why);
}

static void say_refused(ControlSaid* said, const char* text) {
  control_refused(text);
  std::snprintf(said->text, sizeof said->text, "%s", text);
}

// --json: the document of a test that never ran, its error the line's.
static void print_unrun_document(const TestRecord& record,
                                 const ControlSaid& said) {
  if (!settings.json) {
    return;
  }
  RunEnd end;
  end.exit_status = 1;
  end.failure = failure_because("control", said.text);
  print_json_report(record, end);
  check_standard_output();
}

// The receiver's answer to the request: its token, or a failure already
// said (a refusal's line among them).
static bool await_accept(net::Socket control, const ControlKey& key,
                         const unsigned char* request,
                         std::int32_t request_length,
                         unsigned char token[control_token_length],
                         ControlSaid* said) {
  ControlReader reader;
  const std::int64_t deadline = net::monotonic_microseconds() + reply_wait_us;
  for (;;) {
    const std::int64_t left = deadline - net::monotonic_microseconds();
    const int got = left > 0
                        ? take_control_message(control, false, left, &reader)
                        : control_message_partial;
    if (got == control_message_partial) {
      say_failed(said, "no answer from the receiver");
      return false;
    }
    if (got == control_message_broken) {
      say_failed(
          said, "the receiver ended the connection: is it a --serve receiver?");
      return false;
    }
    const ControlKind kind = reader.header.kind;
    if (kind == ControlKind::refuse) {
      ControlReason reason = ControlReason::none;
      char detail[control_detail_most + 1];
      if (!decode_refusal(body_of(reader), body_length_of(reader), &reason,
                          detail)) {
        say_failed(said, "the receiver sent an unsound refusal");
        return false;
      }
      char text[320];
      refusal_text(reason, detail, text, sizeof text);
      say_refused(said, text);
      return false;
    }
    if (kind == ControlKind::challenge) {
      // The answer under the key; without one, the empty answer, which the
      // receiver refuses.
      unsigned char mac[key_answer_length];
      const bool answered =
          key.length > 0 && body_length_of(reader) == key_challenge_length &&
          control_answer(key, body_of(reader), request, request_length, mac);
      if (!send_control_message(control, true, ControlKind::key_answer,
                                answered ? mac : nullptr,
                                answered ? key_answer_length : 0)) {
        say_failed(said, "the connection failed");
        return false;
      }
      continue;
    }
    if (kind == ControlKind::accept &&
        body_length_of(reader) == control_token_length) {
      std::memcpy(token, body_of(reader), control_token_length);
      return true;
    }
    say_failed(said, "the receiver sent no accept");
    return false;
  }
}

// Each leg's socket, then TCP's token first on each connection; UDP's
// hellos again and again until the receiver says ready.
static Failure connect_legs(std::vector<ControlLeg>& legs, net::Socket control,
                            const unsigned char token[control_token_length],
                            std::size_t* failed) {
  for (std::size_t i = 0; i < legs.size(); ++i) {
    *failed = i;
    ControlLeg& leg = legs[i];
    Failure failure =
        establish_socket(leg.endpoints, &leg.record, &leg.sockets);
    if (failure.failed()) {
      return failure;
    }
    net::NetError error;
    if (!leg.plan.use_udp &&
        net::send_bytes(leg.sockets.data, reinterpret_cast<const char*>(token),
                        control_token_length, &error) != control_token_length) {
      return failure_of("token", error);
    }
  }
  *failed = 0;
  ControlReader reader;
  const std::int64_t deadline = net::monotonic_microseconds() + reply_wait_us;
  std::int64_t next_hello = 0;
  for (;;) {
    const std::int64_t now = net::monotonic_microseconds();
    if (now >= deadline) {
      return failure_because("control", "the receiver never said ready");
    }
    if (net::interrupt_requested()) {
      return failure_because("control", "interrupted before the data moved");
    }
    if (legs[0].plan.use_udp && now >= next_hello) {
      for (std::size_t i = 0; i < legs.size(); ++i) {
        unsigned char hello[control_stream_hello_length];
        encode_stream_hello(token, static_cast<int>(i), hello);
        net::NetError ignored;
        net::send_datagram(
            legs[i].sockets.data, reinterpret_cast<const char*>(hello),
            control_stream_hello_length, legs[i].endpoints.remote, &ignored);
      }
      next_hello = now + hello_spacing_us;
    }
    const std::int64_t wait = (legs[0].plan.use_udp ? next_hello : deadline) -
                              net::monotonic_microseconds();
    const int got =
        take_control_message(control, false, wait > 0 ? wait : 1, &reader);
    if (got == control_message_broken) {
      return failure_because("control", "the receiver ended the connection");
    }
    if (got == control_message_partial) {
      continue;
    }
    if (reader.header.kind == ControlKind::ready) {
      return Failure();
    }
    if (reader.header.kind == ControlKind::refuse) {
      ControlReason reason = ControlReason::none;
      char detail[control_detail_most + 1];
      if (decode_refusal(body_of(reader), body_length_of(reader), &reason,
                         detail)) {
        char text[320];
        refusal_text(reason, detail, text, sizeof text);
        control_refused(text);
        return failure_because("control", "refused");
      }
    }
    return failure_because("control", "the receiver sent no ready");
  }
}

int run_controlling() {
  const TestPlan plan = plan_test(settings, 0);
  TestRecord first;
  first.plan = &plan;
  RunEndpoints endpoints;
  Failure failure = prepare_endpoints(&first, &endpoints);
  if (failure.failed()) {
    return finish_test(first, failed_with(failure), nullptr, 0);
  }
  // The key is read before the test, and a file it will not take ends
  // the run here.
  ControlKey key;
  if (settings.key_file != nullptr) {
    failure = load_control_key(settings.key_file, &key);
    if (failure.failed()) {
      return finish_test(first, failed_with(failure), nullptr, 0);
    }
  }
  print_banner(plan);
  net::NetError error;
  const net::Socket control =
      net::open_socket(endpoints.remote.family, false, &error);
  if (control == net::no_socket) {
    return finish_test(first, failed_with(failure_of("socket", error)), nullptr,
                       0);
  }
  // The control connection comes from --bind's address, as the data
  // connections do, for the receiver matches them to its host. --cport is
  // the data's alone: the control connection takes the system's port, so
  // it never holds the port of the first stream.
  if (endpoints.local_given) {
    net::Endpoint source = endpoints.local;
    source.family = endpoints.remote.family;
    source.port = 0;
    if (!net::bind_address(control, source, &error)) {
      net::close_socket(control);
      return finish_test(first, failed_with(failure_of("--bind", error)),
                         nullptr, 0);
    }
  }
  const bool connected =
      settings.connect_timeout_seconds > 0
          ? net::connect_within(
                control, endpoints.remote,
                static_cast<std::int64_t>(
                    settings.connect_timeout_seconds * 1e6 + 0.5),
                &error)
          : net::connect_to(control, endpoints.remote, &error);
  if (!connected) {
    net::close_socket(control);
    return finish_test(first, failed_with(failure_of("connect", error)),
                       nullptr, 0);
  }
  const ControlRequest request = request_of(settings);
  unsigned char message[control_message_most];
  const std::int32_t length = encode_request(request, message);
  unsigned char token[control_token_length];
  ControlSaid said;
  if (net::send_bytes(control, reinterpret_cast<const char*>(message), length,
                      &error) != length) {
    net::close_socket(control);
    return finish_test(first, failed_with(failure_of("control", error)),
                       nullptr, 0);
  }
  if (!await_accept(control, key, message, length, token, &said)) {
    net::close_socket(control);
    print_unrun_document(first, said);
    return 1;
  }

  std::atomic<int> peer_said{ peer_said_nothing };
  std::vector<ControlLeg> legs(
      static_cast<std::size_t>(control_leg_count(request)));
  name_control_legs(request, legs);
  for (std::size_t i = 0; i < legs.size(); ++i) {
    ControlLeg& leg = legs[i];
    leg.plan = transmitter_plan(leg, static_cast<int>(i));
    plan_leg_round_trips(request, static_cast<int>(i), &leg.plan);
    leg.record = first;
    leg.record.plan = &leg.plan;
    leg.record.stream = label_of(leg, request);
    leg.endpoints = endpoints;
    leg.endpoints.remote.port =
        static_cast<std::uint16_t>(plan.port + leg.plan.port_offset);
    leg.sockets.peer_said = &peer_said;
    failure = prepare_test_resources(leg.plan, &leg.resources);
    if (failure.failed()) {
      net::close_socket(control);
      return finish_test(leg.record, failed_with(failure), nullptr, 0);
    }
  }
  std::size_t failed = 0;
  failure = connect_legs(legs, control, token, &failed);
  if (failure.failed()) {
    if (std::strcmp(failure.label, "control") != 0 ||
        std::strcmp(failure.why, "refused") != 0) {
      print_failure(legs[failed].record, failure);
    }
    net::close_socket(control);
    return 1;
  }
  for (ControlLeg& leg : legs) {
    leg.sockets.peer_said = &peer_said;
  }
  TransmitterWatch watch;
  watch.control = control;
  watch.legs = &legs;
  watch.peer_said = &peer_said;
  start_load_clock(request, legs);
  std::size_t started = 0;
  failure = run_legs(legs, watch_transmitter, &watch, &started);
  if (failure.failed()) {
    print_failure(legs[started].record, failure);
  }
  // The rest of the receiver's figures, within a bound.
  const std::int64_t deadline = net::monotonic_microseconds() + figures_wait_us;
  while (!watch.done && !watch.broken) {
    const std::int64_t left = deadline - net::monotonic_microseconds();
    if (left <= 0) {
      break;
    }
    if (settings.use_udp && !watch.sent_sent) {
      watch.sent_sent = true;
      send_control_message(control, true, ControlKind::sent, nullptr, 0);
    }
    read_from_receiver(&watch, left);
  }
  net::close_socket(control);
  // A receiver that ended the test (an interrupt there, its --max-time)
  // closes its streams once its figures went and a bound passed: a
  // transmitter slower than that to read them meets the reset of a close
  // with data unread, and a stream may fail on it before the done is
  // read. The done says the receiver stopped the test, as when it is
  // read first.
  for (ControlLeg& leg : legs) {
    const Failure& f = leg.outcome.failure;
    if (watch.done && leg.direction == 0 && !leg.plan.use_udp &&
        leg.outcome.end == TestEnd::failed && f.label != nullptr &&
        std::strcmp(f.label, "IO") == 0 &&
        (f.error.code == net::code_connection_reset ||
         f.error.code == net::code_shut_down)) {
      leg.outcome.end = TestEnd::interrupted;
      leg.outcome.failure = Failure();
    }
  }
  bool all_figures = watch.done;
  for (ControlLeg& leg : legs) {
    all_figures = all_figures && leg.figures_came;
    if (!leg.figures_came) {
      leg.record.receiver_answer = ReceiverAnswer::nothing;
    }
  }
  if (!watch.done && !net::interrupt_requested()) {
    control_failed(watch.broken ? "the receiver broke off the exchange"
                                : "the receiver's figures did not all come");
  }
  for (ControlLeg& leg : legs) {
    if (leg.sockets.data != net::no_socket) {
      net::close_socket(leg.sockets.data);
      leg.sockets.data = net::no_socket;
    }
  }
  return report_legs(legs, plan, 0,
                     all_figures && !failure.failed() && !watch.cut);
}

// ---------------------------------------------------------------------
// The server.

// "1G", "500M", "64k" or the bits as they are.
static void rate_text(std::uint64_t bits, char* out, std::size_t size) {
  const char* unit = "";
  std::uint64_t value = bits;
  if (bits % 1000000000 == 0) {
    unit = "G";
    value = bits / 1000000000;
  } else if (bits % 1000000 == 0) {
    unit = "M";
    value = bits / 1000000;
  } else if (bits % 1000 == 0) {
    unit = "k";
    value = bits / 1000;
  }
  std::snprintf(out, size, "%llu%s", static_cast<unsigned long long>(value),
                unit);
}

ControlReason judge_request(const unsigned char* message, std::int32_t length,
                            const net::Endpoint& peer, int running,
                            bool udp_busy, ControlTest* test,
                            char detail[control_detail_most + 1]) {
  detail[0] = '\0';
  ControlRequest r;
  const RequestDecode decoded = decode_request(message, length, &r);
  if (decoded.reason != ControlReason::none) {
    std::snprintf(detail, control_detail_most + 1, "%s", decoded.detail);
    return decoded.reason;
  }
  const int legs = control_leg_count(r);
  if (legs > settings.max_streams) {
    std::snprintf(detail, control_detail_most + 1, "%d streams at most",
                  settings.max_streams);
    return ControlReason::over_limit;
  }
  if (settings.max_time_seconds > 0 &&
      r.run_ms / 1000.0 > settings.max_time_seconds) {
    std::snprintf(detail, control_detail_most + 1, "%g s at most",
                  settings.max_time_seconds);
    return ControlReason::over_limit;
  }
  const bool server_sends = r.direction != ControlDirection::forward;
  if (r.use_udp && server_sends && r.rate_bits > settings.max_rate_bits) {
    char rate[32];
    rate_text(settings.max_rate_bits, rate, sizeof rate);
    std::snprintf(detail, control_detail_most + 1, "rate %s at most", rate);
    return ControlReason::over_limit;
  }
  if (r.use_udp && settings.port + legs - 1 > 65535) {
    std::snprintf(detail, control_detail_most + 1,
                  "UDP streams take ports past 65535");
    return ControlReason::bad_request;
  }
  // One UDP test at a time holds the port's datagrams.
  if (r.use_udp && udp_busy && running < settings.clients) {
    std::snprintf(detail, control_detail_most + 1, "a UDP test running");
    return ControlReason::busy;
  }
  if (running >= settings.clients) {
    std::snprintf(detail, control_detail_most + 1, "%d test%s running", running,
                  running == 1 ? "" : "s");
    return ControlReason::busy;
  }
  test->request = r;
  test->peer = peer;
  test->legs = std::vector<ControlLeg>(static_cast<std::size_t>(legs));
  name_control_legs(r, test->legs);
  for (std::size_t i = 0; i < test->legs.size(); ++i) {
    ControlLeg& leg = test->legs[i];
    leg.plan = plan_from_request(settings, r, leg.direction, leg.stream,
                                 static_cast<int>(i));
    plan_leg_round_trips(r, static_cast<int>(i), &leg.plan);
    leg.record.plan = &leg.plan;
    leg.record.stream = label_of(leg, r);
    leg.record.peer_known = true;
    leg.record.peer = peer;
    leg.sockets.peer_said = &test->peer_said;
  }
  return ControlReason::none;
}

void refuse_request(net::Socket s, const net::Endpoint& peer,
                    ControlReason reason, const char* detail) {
  unsigned char message[control_message_most];
  const std::int32_t length = encode_refusal(reason, detail, message);
  net::NetError ignored;
  net::send_bytes(s, reinterpret_cast<const char*>(message), length, &ignored);
  // The server's own line names the reason, not the transmitter's phrase.
  static const char* const names[] = { "none",
                                       "busy",
                                       "over limit",
                                       "not allowed",
                                       "unknown version",
                                       "unknown tag",
                                       "bad request",
                                       "wrong key",
                                       "not enabled",
                                       "give rate" };
  const std::size_t index = static_cast<std::size_t>(reason);
  char text[320];
  std::snprintf(text, sizeof text, "%s%s%s",
                index < sizeof names / sizeof names[0] ? names[index] : "?",
                detail[0] != '\0' ? ": " : "", detail);
  OutputHeld hold;
  request_refused_note(peer, text);
}

// The socket knobs of a leg on a socket this side did not make for it:
// the port's own UDP sockets, and TCP connections taken by the serving
// thread. undo: back to none, for the next test on the port.
static Failure set_leg_knobs(const TestPlan& plan, net::Socket s, bool undo) {
  net::NetError error;
  if (plan.sockbufsize != 0 && !undo &&
      !net::set_option(
          s,
          plan.sends ? net::Option::send_buffer : net::Option::receive_buffer,
          plan.sockbufsize, &error)) {
    return failure_of(plan.sends ? "setsockopt: sndbuf" : "setsockopt: rcvbuf",
                      error);
  }
  if (plan.use_udp && plan.gso && plan.sends &&
      !net::set_option(s, net::Option::udp_segment, undo ? 0 : plan.buflen,
                       &error)) {
    return failure_of("setsockopt: gso", error);
  }
  if (plan.use_udp && plan.gro && !plan.sends &&
      !net::set_option(s, net::Option::udp_receive_offload, undo ? 0 : 1,
                       &error)) {
    return failure_of("setsockopt: gro", error);
  }
  if (!plan.use_udp && plan.nodelay && plan.sends && !undo &&
      !net::set_option(s, net::Option::no_delay, 1, &error)) {
    return failure_of("setsockopt: nodelay", error);
  }
  return Failure();
}

// The system waits on 8 sockets at most: more are looked at 8 at a time,
// a millisecond apart, within the bound.
constexpr std::size_t most_waited = 8;
constexpr std::int64_t round_pause_us = 1000;

static int wait_any(const std::vector<net::Socket>& sockets,
                    std::int64_t timeout_us, net::NetError* error) {
  const int count = static_cast<int>(sockets.size());
  if (sockets.size() <= most_waited) {
    return net::wait_readable_for(sockets.data(), count, timeout_us, error);
  }
  const std::int64_t deadline = net::monotonic_microseconds() + timeout_us;
  for (;;) {
    for (int base = 0; base < count; base += static_cast<int>(most_waited)) {
      const int n = count - base < static_cast<int>(most_waited)
                        ? count - base
                        : static_cast<int>(most_waited);
      const int ready =
          net::wait_readable_for(sockets.data() + base, n, 0, error);
      if (ready >= 0) {
        return base + ready;
      }
      if (ready != net::wait_timed_out) {
        return ready;
      }
    }
    if (net::monotonic_microseconds() >= deadline) {
      return net::wait_timed_out;
    }
    net::pause_microseconds(round_pause_us);
  }
}

// UDP: each leg's sockets (the first leg's are the port's own), then each
// leg's hello from the control peer's address with the token, within the
// bound from the accept. Others' datagrams are counted in *strays.
static Failure await_stream_hellos(ControlTest* test, std::uint64_t* strays,
                                   std::size_t* failed) {
  std::vector<net::Socket> waited;
  std::vector<std::size_t> leg_of;
  for (std::size_t i = 0; i < test->legs.size(); ++i) {
    *failed = i;
    ControlLeg& leg = test->legs[i];
    RunSockets bound;
    if (i == 0) {
      bound = *test->port_sockets;
      leg.own_sockets = false;
    } else {
      const Failure failure =
          establish_socket(RunEndpoints(), &leg.record, &bound);
      if (failure.failed()) {
        return failure;
      }
    }
    // The leg keeps both until its hello says which is its own.
    leg.sockets.data = bound.data;
    leg.sockets.ipv6_datagram = bound.ipv6_datagram;
    for (const net::Socket s : { bound.data, bound.ipv6_datagram }) {
      if (s != net::no_socket) {
        waited.push_back(s);
        leg_of.push_back(i);
      }
    }
  }
  std::size_t came = 0;
  const std::int64_t deadline = test->accepted_us + streams_wait_us;
  net::NetError error;
  while (came < test->legs.size()) {
    const std::int64_t left = deadline - net::monotonic_microseconds();
    if (left <= 0 || net::interrupt_requested()) {
      return failure_because("control", "streams did not come");
    }
    const int ready = wait_any(waited, left, &error);
    if (ready == net::wait_timed_out) {
      continue;
    }
    if (ready < 0) {
      return failure_of("hello", error);
    }
    const net::Socket s = waited[static_cast<std::size_t>(ready)];
    ControlLeg& leg = test->legs[leg_of[static_cast<std::size_t>(ready)]];
    char got[control_stream_hello_length + 1];
    net::Endpoint sender;
    const std::int32_t n =
        net::receive_datagram(s, got, sizeof got, &sender, &error);
    if (n >= 0 && !allowed(settings.allow, sender)) {
      ++leg.record.disallowed_datagrams;  // never answered, whatever it holds
      continue;
    }
    unsigned char token[control_token_length];
    int place = -1;
    const bool hello =
        n == control_stream_hello_length &&
        read_stream_hello(reinterpret_cast<const unsigned char*>(got), n, token,
                          &place) &&
        same_token(token, test->token) && same_address(test->peer, sender) &&
        place == static_cast<int>(&leg - &test->legs[0]);
    if (!hello) {
      // A marker is the end of a test before, late; anything else is a
      // stranger's.
      if (n < 0 || n > marker_length) {
        ++*strays;
      }
      continue;
    }
    if (leg.came) {
      continue;  // the hello again, before it heard ready
    }
    leg.came = true;
    ++came;
    leg.sockets.data = s;
    leg.sockets.ipv6_datagram = net::no_socket;
    leg.sockets.receiver = sender;
    leg.sockets.expected_known = true;
    leg.sockets.expected_sender = sender;
    leg.record.peer = sender;
    const Failure failure = set_leg_knobs(leg.plan, s, false);
    if (failure.failed()) {
      *failed = static_cast<std::size_t>(&leg - &test->legs[0]);
      return failure;
    }
  }
  // The sockets no hello came to are no leg's.
  for (std::size_t i = 0; i < waited.size(); ++i) {
    const ControlLeg& leg = test->legs[leg_of[i]];
    if (leg.own_sockets && waited[i] != leg.sockets.data) {
      net::close_socket(waited[i]);
    }
  }
  return Failure();
}

struct ServerWatch {
  ControlTest* test;
  ControlReader reader;
  bool gone = false;  // the control peer left, or broke the exchange
};

static bool watch_server(void* context) {
  ServerWatch* w = static_cast<ServerWatch*>(context);
  ControlTest* test = w->test;
  if (net::interrupt_requested()) {
    test->peer_said.store(peer_said_stop);
    return true;
  }
  if (w->gone) {
    net::pause_microseconds(watch_us);
    return false;
  }
  const int got =
      take_control_message(test->control, true, watch_us, &w->reader);
  if (got == control_message_broken) {
    w->gone = true;
    test->peer_said.store(peer_said_stop);
    return true;
  }
  if (got == control_message_whole) {
    const ControlKind kind = w->reader.header.kind;
    if (kind == ControlKind::stop) {
      test->peer_said.store(peer_said_stop);
      return true;
    }
    if (kind == ControlKind::sent &&
        test->peer_said.load() == peer_said_nothing) {
      test->peer_said.store(peer_said_sent);
    }
  }
  return false;
}

// Every leg's figures, then done.
static void send_all_figures(ControlTest* test) {
  for (const ControlLeg& leg : test->legs) {
    unsigned char message[control_message_most];
    const std::int32_t length = encode_figures_message(
        leg.direction, leg.stream, figures_to_send(leg.record), message);
    net::NetError ignored;
    if (length <= 0 ||
        net::send_bytes(test->control, reinterpret_cast<const char*>(message),
                        length, &ignored) != length) {
      return;
    }
  }
  // A test --max-time cut is refused at its end too, so the transmitter
  // knows it was not the test it asked for.
  for (const ControlLeg& leg : test->legs) {
    if (leg.outcome.end == TestEnd::over_time) {
      char detail[64];
      std::snprintf(detail, sizeof detail, "%g s at most",
                    settings.max_time_seconds);
      unsigned char message[control_message_most];
      const std::int32_t length =
          encode_refusal(ControlReason::over_limit, detail, message);
      net::NetError ignored;
      net::send_bytes(test->control, reinterpret_cast<const char*>(message),
                      length, &ignored);
      break;
    }
  }
  send_control_message(test->control, false, ControlKind::done, nullptr, 0);
  // What the transmitter still says (its sent, or a stop) is read to its
  // end: a close with bytes unread would reset the connection, and the
  // reset would take the figures not yet read with it.
  net::NetError ignored;
  net::shut_sending(test->control, &ignored);
  const std::int64_t deadline = net::monotonic_microseconds() + drain_wait_us;
  // After an interrupt no wait starts: a receive with a timeout drains.
  char drained[64];
  for (;;) {
    const std::int64_t left = deadline - net::monotonic_microseconds();
    if (left <= 0) {
      return;
    }
    const bool waited =
        net::interrupt_requested()
            ? net::set_receive_timeout(test->control, left, &ignored)
            : net::wait_readable_for(&test->control, 1, left, &ignored) >= 0;
    if (!waited || net::receive_bytes(test->control, drained, sizeof drained,
                                      &ignored) <= 0) {
      return;
    }
  }
}

// The legs' sockets given back, and the test's place: the next test may
// come as soon as this one's transmitter has its figures. Once only.
static void release_legs(ControlTest* test, bool all) {
  for (ControlLeg& leg : test->legs) {
    if (!leg.plan.use_udp && leg.sockets.data != net::no_socket) {
      if (!all && kept_till_figures(leg)) {
        continue;  // closed once the figures went
      }
      net::close_socket(leg.sockets.data);
    } else if (leg.plan.use_udp && !leg.own_sockets && leg.came) {
      set_leg_knobs(leg.plan, leg.sockets.data, true);
    } else if (leg.plan.use_udp && leg.own_sockets) {
      close_run_sockets(leg.sockets);
    }
    leg.sockets = RunSockets();
    leg.own_sockets = true;
  }
  if (test->running == nullptr) {
    return;
  }
  if (test->legs[0].plan.use_udp && test->port_in_use != nullptr) {
    test->port_in_use->store(false);
  }
  --*test->running;
  test->running = nullptr;
}

void run_control_test(void* control_test) {
  ControlTest* test = static_cast<ControlTest*>(control_test);
  net::leave_interrupts_to_other_threads();
  const TestPlan& plan = test->legs[0].plan;
  Failure failure;
  std::size_t failed = 0;
  std::uint64_t strays = 0;
  for (std::size_t i = 0; i < test->legs.size() && !failure.failed(); ++i) {
    failed = i;
    failure =
        prepare_test_resources(test->legs[i].plan, &test->legs[i].resources);
  }
  if (!failure.failed() && plan.use_udp) {
    failure = await_stream_hellos(test, &strays, &failed);
  }
  for (std::size_t i = 0;
       !plan.use_udp && i < test->legs.size() && !failure.failed(); ++i) {
    failed = i;
    failure =
        set_leg_knobs(test->legs[i].plan, test->legs[i].sockets.data, false);
  }
  if (!failure.failed() &&
      !send_control_message(test->control, false, ControlKind::ready, nullptr,
                            0)) {
    failure = failure_because("control", "the control peer left");
  }
  int status = 1;
  if (failure.failed()) {
    if (std::strcmp(failure.label, "control") == 0) {
      refuse_request(test->control, test->peer, ControlReason::bad_request,
                     failure.why);
    } else {
      OutputHeld hold;
      status = finish_test(test->legs[failed].record, failed_with(failure),
                           nullptr, test->number);
    }
  } else {
    ServerWatch watch;
    watch.test = test;
    start_load_clock(test->request, test->legs);
    std::size_t started = 0;
    failure = run_legs(test->legs, watch_server, &watch, &started);
    // An interrupt on the transmitter ends its streams while its stop is
    // on the way: a stop just after their end still marks the test.
    for (std::int64_t until = net::monotonic_microseconds() + stop_late_us;
         test->peer_said.load() == peer_said_nothing && !watch.gone &&
         net::monotonic_microseconds() < until;) {
      watch_server(&watch);
    }
    for (ControlLeg& leg : test->legs) {
      if (test->peer_said.load() == peer_said_stop &&
          leg.outcome.end == TestEnd::complete) {
        leg.outcome.end = TestEnd::interrupted;
      }
    }
    release_legs(test, false);
    send_all_figures(test);
    release_legs(test, true);
    OutputHeld hold;
    if (settings.clients > 1 && !settings.json) {
      test_heading(test->number, test->peer);
    }
    if (failure.failed()) {
      print_failure(test->legs[started].record, failure);
    }
    status = report_legs(test->legs, plan, test->number, !failure.failed());
    std::uint64_t disallowed = 0;
    for (const ControlLeg& leg : test->legs) {
      strays += leg.record.strangers_dropped;
      disallowed += leg.record.disallowed_datagrams;
    }
    if (disallowed > 0) {
      disallowed_note(disallowed);
    }
    if (strays > 0) {
      tokenless_note(strays, true);
    }
    if (test->tokenless > 0) {
      tokenless_note(test->tokenless, false);
    }
    for (const ControlLeg& leg : test->legs) {
      test->interrupted =
          test->interrupted || (leg.outcome.end == TestEnd::interrupted &&
                                net::interrupt_requested());
    }
  }
  release_legs(test, true);
  for (ControlLeg& leg : test->legs) {
    release_test_resources(&leg.resources);
  }
  test->status = status;
  close_worker_socket(&test->worker);
}
