#include "run/serve.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>

#include "measure/outcome.h"
#include "measure/record.h"
#include "report/messages.h"
#include "report/output.h"
#include "report/report.h"
#include "run/control.h"
#include "run/run.h"
#include "run/test.h"
#include "run/workers.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/resources.h"
#include "setup/socket.h"
#include "measure/timer.h"
#include "setup/control_key.h"
#include "setup/control_record.h"
#include "transfer/counted_io.h"
#include "transfer/transfer.h"

// A transmitter waits in the backlog only until the serving thread takes
// it, at once; a long queue would only hide transmitters nobody serves.
constexpr int serving_backlog = 4;
// While tests run, the serving thread wakes this often to take back the
// threads that ended and to see an interrupt a test thread heard.
constexpr std::int64_t reap_wake_us = 100000;
constexpr std::int64_t accept_retry_us = 10000;
// A test whose data phase ended leaves its place to the next one, but
// still holds a thread and its connection through the closing pause; this
// many times --clients of them at most, so that connections opened and
// closed at once cannot pile them up. Beyond it a newcomer is busy.
constexpr int closing_per_client = 4;

// Every end-of-test block is written holding the output lock, so a block
// of one test is never cut by a line of another test; a test's connection
// is closed, and shut on an interrupt, holding it too. A data phase takes
// it only to write a line it already has.

// One test a thread runs: its own record, connection, buffer and status.
struct ServedTest {
  int number = 0;
  TestPlan plan;  // what record.plan points at, for the test's life
  TestRecord record;
  // The test's thread; its socket, the connection, is closed by the test
  // at its end, so the serving thread can still wake it on an interrupt.
  Worker worker;
  int status = 0;
  bool interrupted = false;  // the interrupt cut the data phase short
  std::atomic<int>* running = nullptr;  // the serving thread's count
  std::atomic<int>* closing = nullptr;  // its count of closing pauses
  // Under --control, the first bytes the serving thread read to tell
  // this transmitter from a request: the stream's, counted in record.
  char head[control_message_most];
  std::int32_t head_length = 0;
};

// What the serving thread knows of the tests so far.
struct Served {
  int started = 0;  // tests begun, which numbers them
  bool any_failed = false;
  bool interrupted_test = false;  // the interrupt cut a test short
  // Tests in their data phase, which --clients bounds.
  std::atomic<int> running{ 0 };
  // Tests past their data phase whose thread has not ended.
  std::atomic<int> closing{ 0 };
  std::list<ServedTest> tests;    // threads not yet taken back
};

static void run_served_test(void* served_test) {
  ServedTest* test = static_cast<ServedTest*>(served_test);
  // The interrupt's signal must end the serving thread's wait; it then
  // ends this test by shutting its connection.
  net::leave_interrupts_to_other_threads();
  TestRecord* record = &test->record;
  TestResources resources;
  const Failure failure = prepare_test_resources(test->plan, &resources);
  RunSockets sockets;
  sockets.data = test->worker.socket;
  if (test->head_length > 0) {
    sockets.head = test->head;
    sockets.head_length = test->head_length;
    sockets.timer_started = true;
  }
  const TestOutcome outcome =
      failure.failed() ? failed_with(failure)
                       : run_test(sockets, resources, RunEndpoints(), record);
  // The data phase is over: its buffer and its place go to the next test
  // at once, not after the report and the closing pause. The transmitter
  // ends when it sees the close, and a script's next one must find room.
  const void* buffer_address = resources.buffer.start;  // only printed, -v
  release_test_resources(&resources);
  ++*test->closing;
  --*test->running;
  {
    OutputHeld hold;
    if (settings.clients > 1 && !settings.json) {
      test_heading(test->number, record->peer);
    }
    test->status =
        finish_test(*record, outcome, buffer_address, test->number);
  }
  test->interrupted = outcome.end == TestEnd::interrupted;
  if (outcome.end == TestEnd::complete) {
    close_transfer(sockets);
  }
  close_worker_socket(&test->worker);
  --*test->closing;
}

static void note_end(const ServedTest& test, Served* served) {
  served->any_failed = served->any_failed || test.status != 0;
  served->interrupted_test = served->interrupted_test || test.interrupted;
}

// Joins the threads whose test ended, and notes how they ended.
static void take_back_ended(Served* served) {
  for (auto t = served->tests.begin(); t != served->tests.end();) {
    if (!t->worker.done) {
      ++t;
      continue;
    }
    join_worker(&t->worker);
    note_end(*t, served);
    t = served->tests.erase(t);
  }
}

// On an interrupt: each running test woken, so its read ends and it
// reports as an interrupted run does; then all joined.
static void end_all_tests(Served* served) {
  for (ServedTest& t : served->tests) {
    wake_worker(&t.worker);
  }
  for (ServedTest& t : served->tests) {
    join_worker(&t.worker);
    note_end(t, served);
  }
  served->tests.clear();
}

// The connection from peer a test of its own, or turned away with a reset
// when --clients tests already run: record holds what was measured of it
// already, and head its first head_length bytes, read already.
static void start_served_test(net::Socket connection, const net::Endpoint& peer,
                              const TestRecord& record,
                              const unsigned char* head,
                              std::int32_t head_length, Served* served) {
  if (served->running >= settings.clients ||
      served->closing >= closing_per_client * settings.clients) {
    OutputHeld hold;
    busy_note(peer);
    net::close_with_reset(connection);
    return;
  }
  ServedTest& test = served->tests.emplace_back();
  test.number = ++served->started;
  test.plan = plan_test(settings, 0);
  test.record = record;
  test.record.plan = &test.plan;
  if (head_length > 0) {
    std::memcpy(test.head, head, static_cast<std::size_t>(head_length));
  }
  test.head_length = head_length;
  test.worker.work = run_served_test;
  test.worker.item = &test;
  test.worker.socket = connection;
  test.record.peer_known = true;
  test.record.peer = peer;
  read_socket_knobs(connection, peer.family, &test.record);
  {
    OutputHeld hold;
    peer_note(peer);
  }
  ++served->running;
  test.running = &served->running;
  test.closing = &served->closing;
  const Failure failure = start_worker(&test.worker);
  if (failure.failed()) {
    --served->running;
    OutputHeld hold;
    test.status =
        finish_test(test.record, failed_with(failure), nullptr, test.number);
    net::close_socket(connection);
    served->any_failed = true;
    served->tests.pop_back();
  }
}

// The connection waiting on listener: a test of its own, or turned away
// with a reset when --clients tests already run.
static void take_connection(net::Socket listener, Served* served) {
  net::NetError error;
  net::Endpoint peer;
  net::Socket connection = net::accept_one(listener, &peer, &error);
  if (connection == net::no_socket) {
    // The transmitter gave up before it was taken, or the system has no
    // descriptor to spare: no test, and a breath before the next try.
    net::pause_microseconds(accept_retry_us);
    return;
  }
  if (turned_away(connection, peer)) {
    return;
  }
  start_served_test(connection, peer, TestRecord(), nullptr, 0, served);
}

static bool all_tests_begun(const Served& served) {
  return settings.serve_tests != 0 && served.started >= settings.serve_tests;
}

static int serve_stream(const TestPlan& plan) {
  RunListeners listeners;
  const Failure failure = open_listeners(plan, serving_backlog, &listeners);
  if (failure.failed()) {
    TestRecord record;
    record.plan = &plan;
    return finish_test(record, failed_with(failure), nullptr, 0);
  }
  const net::Socket both[2] = { listeners.ipv4, listeners.ipv6 };
  const int count = listeners.ipv6 == net::no_socket ? 1 : 2;
  Served served;
  // After the last test has begun the listeners still turn away whoever
  // comes, until that test and its closing pause end.
  for (;;) {
    take_back_ended(&served);
    // Read once: a test that ends between two readings would leave the
    // wait below without a bound after the last test.
    const int live = served.running + served.closing;
    if (all_tests_begun(served) && live == 0) {
      break;
    }
    net::NetError error;
    const std::int64_t wait_us = live > 0 ? reap_wake_us : -1;
    const int ready = net::wait_readable_for(both, count, wait_us, &error);
    if (net::interrupt_requested()) {
      break;
    }
    if (ready < 0) {
      continue;  // the time to look at the tests again, or a failed wait
    }
    if (all_tests_begun(served)) {
      net::Endpoint peer;
      net::Socket late = net::accept_one(both[ready], &peer, &error);
      if (late != net::no_socket && !turned_away(late, peer)) {
        OutputHeld hold;
        busy_note(peer);
        net::close_with_reset(late);
      }
      continue;
    }
    take_connection(both[ready], &served);
  }
  end_all_tests(&served);
  close_listeners(listeners);
  if (served.interrupted_test) {
    return 1;
  }
  return settings.serve_tests != 0 && served.any_failed ? 1 : 0;
}

// UDP: one test at a time on the one pair of sockets, kept from test to
// test. Nothing refuses a second sender on the wire: its datagrams are
// dropped as a stranger's, as in any test. Only a start marker founds a
// test, and a flow whose sender fell silent gives way to the next start
// marker; a deliberate stranger can still take the test a start marker
// opens, which --max-time bounds.
static int serve_datagrams(const TestPlan& plan) {
  TestRecord setup_record;
  setup_record.plan = &plan;
  RunSockets sockets;
  Failure failure = establish_socket(RunEndpoints(), &setup_record, &sockets);
  if (failure.failed()) {
    return finish_test(setup_record, failed_with(failure), nullptr, 0);
  }
  int number = 0;
  bool any_failed = false;
  int status = 0;
  while (settings.serve_tests == 0 || number < settings.serve_tests) {
    // Each test's plan is its own, made afresh as the next test begins.
    const TestPlan test_plan = plan_test(settings, 0);
    TestRecord record;
    record.plan = &test_plan;
    TestResources resources;
    failure = prepare_test_resources(test_plan, &resources);
    if (failure.failed()) {
      status = finish_test(record, failed_with(failure), nullptr, number + 1);
      break;
    }
    const TestOutcome outcome =
        run_test(sockets, resources, RunEndpoints(), &record);
    // An interrupt before any sender came is one between tests; only
    // what came from outside --allow meanwhile is said.
    if (outcome.end == TestEnd::interrupted && !record.peer_known) {
      if (record.disallowed_datagrams > 0) {
        disallowed_note(record.disallowed_datagrams);
      }
      break;
    }
    ++number;
    const int test_status =
        finish_test(record, outcome, resources.buffer.start, number);
    any_failed = any_failed || test_status != 0;
    if (record.peer_known) {
      sockets.previous_known = true;
      sockets.previous_sender = record.peer;
    }
    // A start marker this test read from the sender after its own opens
    // the next test.
    sockets.start_known = record.next_start_known;
    sockets.start_sender = record.next_start_sender;
    sockets.start_socket = record.next_start_socket;
    if (outcome.end == TestEnd::interrupted || net::interrupt_requested()) {
      status = 1;
      break;
    }
  }
  net::close_socket(sockets.data);
  if (sockets.ipv6_datagram != net::no_socket) {
    net::close_socket(sockets.ipv6_datagram);
  }
  if (status != 0) {
    return status;
  }
  return settings.serve_tests != 0 && any_failed ? 1 : 0;
}

// --parallel or --reverse: one test at a time, each set up, run and ended
// as a one-shot test is, on sockets of its own.
static int serve_one_at_a_time() {
  int number = 0;
  bool any_failed = false;
  while (settings.serve_tests == 0 || number < settings.serve_tests) {
    bool came = true;
    const int test_status = run_set_up_test(number + 1, &came);
    if (!came) {
      return settings.serve_tests != 0 && any_failed ? 1 : 0;
    }
    ++number;
    any_failed = any_failed || test_status != 0;
    if (net::interrupt_requested()) {
      return 1;  // it cut the test short
    }
  }
  return any_failed ? 1 : 0;
}

// --control: a connection accepted, until its first bytes say what it
// is. The reads that tell count as the plain transmitter's, whose interval
// opens at the accept, as a plain server's does.
struct Pending {
  net::Socket socket = net::no_socket;
  net::Endpoint peer;
  std::int64_t accepted_us = 0;
  std::uint64_t order = 0;  // of the accepts, for a test's streams
  // A TCP control test waiting for its streams from this address: the
  // first bytes are its token, or a stranger's.
  ControlTest* for_test = nullptr;
  TestRecord record;
  unsigned char bytes[control_message_most];
  std::int32_t have = 0;
  // --key: the request, held while its answer to the challenge comes.
  bool challenged = false;
  unsigned char challenge[key_challenge_length];
  unsigned char request[control_message_most];
  std::int32_t request_length = 0;
};

// No more connections than this wait to be told apart at once: the rest
// wait in the backlog. Beside the two listeners, the system waits on 8
// sockets at most.
constexpr std::size_t most_pending = 6;
// A connection must say what it is within this long, as the hello must.
constexpr std::int64_t pending_wait_us = 5000000;

// What the serving thread of a --control server knows beside Served.
struct ControlServed {
  const TestPlan* plan = nullptr;
  std::list<Pending> pending;
  std::list<ControlTest> tests;
  std::uint64_t accepts = 0;
  RunSockets port_sockets;  // the UDP sockets of the port, held throughout
  std::atomic<bool> udp_in_use{ false };
  ControlKey key;  // --key: every request proves it; length 0 for none
};

// A plain transmitter, told apart: a test of its own as take_connection
// starts one, its first bytes counted already.
static void start_plain_test(Pending& p, Served* served) {
  start_served_test(p.socket, p.peer, p.record, p.bytes, p.have, served);
}

static bool same_host(const net::Endpoint& a, const net::Endpoint& b) {
  net::Endpoint b_at_a = b;
  b_at_a.port = a.port;
  return net::same_endpoint(a, b_at_a);
}

// A whole request: refused at once, or accepted with a token and, over
// UDP, its thread started (TCP's starts once its connections came).
static void take_request(Pending& p, const unsigned char* request,
                         std::int32_t request_length, Served* served,
                         ControlServed* cs) {
  ControlTest& test = cs->tests.emplace_back();
  char detail[control_detail_most + 1];
  const ControlReason reason =
      judge_request(request, request_length, p.peer, served->running,
                    cs->udp_in_use.load(), &test, detail);
  net::NetError error;
  if (reason == ControlReason::none &&
      !net::random_bytes(test.token, control_token_length, &error)) {
    cs->tests.pop_back();
    refuse_request(p.socket, p.peer, ControlReason::busy, "no random bytes");
    net::close_socket(p.socket);
    return;
  }
  if (reason != ControlReason::none) {
    cs->tests.pop_back();
    refuse_request(p.socket, p.peer, reason, detail);
    net::close_socket(p.socket);
    return;
  }
  test.number = ++served->started;
  test.control = p.socket;
  test.accepted_us = net::monotonic_microseconds();
  test.port_sockets = &cs->port_sockets;
  test.running = &served->running;
  test.port_in_use = &cs->udp_in_use;
  test.worker.work = run_control_test;
  test.worker.item = &test;
  test.worker.socket = p.socket;
  ++served->running;
  {
    OutputHeld hold;
    peer_note(p.peer);
  }
  if (!send_control_message(p.socket, false, ControlKind::accept, test.token,
                            control_token_length)) {
    --served->running;
    net::close_socket(p.socket);
    cs->tests.pop_back();
    return;
  }
  if (test.request.use_udp) {
    cs->udp_in_use.store(true);
    const Failure failure = start_worker(&test.worker);
    test.started = !failure.failed();
    if (failure.failed()) {
      cs->udp_in_use.store(false);
      --served->running;
      net::close_socket(p.socket);
      cs->tests.pop_back();
    }
  }
}

// A TCP test of peer's host that waits for its streams, other than
// except; null for none.
static ControlTest* waiting_test_of(ControlServed* cs,
                                    const net::Endpoint& peer,
                                    const ControlTest* except) {
  for (ControlTest& t : cs->tests) {
    if (&t != except && !t.started && !t.request.use_udp &&
        same_host(t.peer, peer)) {
      return &t;
    }
  }
  return nullptr;
}

// test waits no more: the connections that were to be read for a token
// of its are read for another test of their host's, or told apart afresh.
static void forget_waiting(ControlServed* cs, const ControlTest* test) {
  for (Pending& other : cs->pending) {
    if (other.for_test == test) {
      other.for_test = waiting_test_of(cs, other.peer, test);
    }
  }
}

// A data connection with the token of a test of its host that waits for
// it: taken, and the test started once all came; else a stranger's,
// closed and counted.
static void take_token(Pending& p, ControlServed* cs) {
  ControlTest* test = nullptr;
  for (ControlTest& t : cs->tests) {
    if (!t.started && !t.request.use_udp && same_host(t.peer, p.peer) &&
        p.have == control_token_length && same_token(p.bytes, t.token)) {
      test = &t;
    }
  }
  if (test == nullptr) {
    ControlTest* counted = waiting_test_of(cs, p.peer, nullptr);
    if (counted != nullptr) {
      ++counted->tokenless;
    }
    net::close_socket(p.socket);
    return;
  }
  test->arrived.emplace_back(p.order, p.socket);
  if (test->arrived.size() < test->legs.size()) {
    return;
  }
  forget_waiting(cs, test);
  std::sort(test->arrived.begin(), test->arrived.end());
  for (std::size_t i = 0; i < test->legs.size(); ++i) {
    ControlLeg& leg = test->legs[i];
    leg.sockets.data = test->arrived[i].second;
    leg.came = true;
    read_socket_knobs(leg.sockets.data, test->peer.family, &leg.record);
  }
  const Failure failure = start_worker(&test->worker);
  test->started = !failure.failed();
  if (failure.failed()) {
    OutputHeld hold;
    finish_test(test->legs[0].record, failed_with(failure), nullptr,
                test->number);
  }
}

// A TCP test waiting for its streams whose token the n bytes begin (all
// 16 of them once n reaches it); null for none. Looked at for connections
// from hosts other than the tests' own: the token crossed the wire in the
// clear, and a third host that learnt it must not pass for a plain
// transmitter.
static ControlTest* token_owner(ControlServed* cs, const unsigned char* bytes,
                                std::int32_t n) {
  const std::int32_t length =
      n < control_token_length ? n : control_token_length;
  for (ControlTest& t : cs->tests) {
    if (t.started || t.request.use_udp) {
      continue;
    }
    unsigned char differ = 0;
    for (std::int32_t i = 0; i < length; ++i) {
      differ = static_cast<unsigned char>(differ | (bytes[i] ^ t.token[i]));
    }
    if (differ == 0) {
      return &t;
    }
  }
  return nullptr;
}

static bool take_answer(Pending& p, Served* served, ControlServed* cs);
static bool tell_first_bytes(Pending& p, Served* served, ControlServed* cs);

// What the bytes read so far of p say; true once p is no longer pending.
static bool tell_pending(Pending& p, Served* served, ControlServed* cs) {
  net::NetError error;
  if (p.challenged) {
    return take_answer(p, served, cs);
  }
  if (p.for_test != nullptr) {
    const std::int32_t n = net::receive_bytes(
        p.socket, reinterpret_cast<char*>(p.bytes + p.have),
        control_token_length - p.have, &error);
    if (n <= 0) {
      p.have = 0;  // a stranger's, which ended
      take_token(p, cs);
      return true;
    }
    p.have += n;
    // Another transmitter of the waiting test's host may send its own
    // request meanwhile: a request's magic that is not the token's start
    // is told apart as any connection's first bytes are.
    if (p.have >= 4 && is_control_request_start(p.bytes, 4) &&
        std::memcmp(p.bytes, p.for_test->token, 4) != 0) {
      p.for_test = nullptr;
      return tell_first_bytes(p, served, cs);
    }
    if (p.have == control_token_length) {
      take_token(p, cs);
      return true;
    }
    return false;
  }
  // The first read takes what a plain test's first read would, up to the
  // largest request; the later ones only what a request still lacks.
  const std::int32_t room =
      p.have == 0 && cs->plan->buflen < control_message_most
          ? cs->plan->buflen
          : control_message_most - p.have;
  const std::int32_t n = counted_read(
      &p.record, p.socket, reinterpret_cast<char*>(p.bytes + p.have), room,
      &error);
  if (n <= 0) {
    net::close_socket(p.socket);  // nothing said, nothing to serve
    return true;
  }
  p.have += n;
  return tell_first_bytes(p, served, cs);
}

// The bytes read so far of a connection that waits for no test: a plain
// transmitter's data, a stolen token, or a request; true once p is no
// longer pending.
static bool tell_first_bytes(Pending& p, Served* served, ControlServed* cs) {
  net::NetError error;
  const std::int32_t magic = p.have < 4 ? p.have : 4;
  if (!is_control_request_start(p.bytes, magic)) {
    ControlTest* owner = token_owner(cs, p.bytes, p.have);
    if (owner != nullptr && p.have < control_token_length) {
      return false;  // the rest of what may be a token, bounded as a request
    }
    if (owner != nullptr) {
      ++owner->tokenless;  // a waiting test's token, from another host
      net::close_socket(p.socket);
      return true;
    }
    start_plain_test(p, served);
    return true;
  }
  if (p.have < control_header_length) {
    return false;
  }
  ControlHeader header;
  if (!read_control_header(p.bytes, true, &header)) {
    refuse_request(p.socket, p.peer, ControlReason::bad_request,
                   "no request");
    net::close_socket(p.socket);
    return true;
  }
  if (header.version != control_version) {
    refuse_request(p.socket, p.peer, ControlReason::unknown_version, "");
    net::close_socket(p.socket);
    return true;
  }
  if (p.have < header.length) {
    return false;
  }
  if (p.have > header.length || header.kind != ControlKind::request) {
    refuse_request(p.socket, p.peer, ControlReason::bad_request,
                   "more than a request");
    net::close_socket(p.socket);
    return true;
  }
  if (cs->key.length == 0) {
    take_request(p, p.bytes, p.have, served, cs);
    return true;
  }
  // --key: the request waits for its answer to a challenge of its own.
  if (!net::random_bytes(p.challenge, key_challenge_length, &error)) {
    refuse_request(p.socket, p.peer, ControlReason::busy, "no random bytes");
    net::close_socket(p.socket);
    return true;
  }
  std::memcpy(p.request, p.bytes, static_cast<std::size_t>(p.have));
  p.request_length = p.have;
  p.have = 0;
  p.challenged = true;
  if (!send_control_message(p.socket, false, ControlKind::challenge,
                            p.challenge, key_challenge_length)) {
    net::close_socket(p.socket);
    return true;
  }
  return false;
}

// --key: the answer to the challenge, read as it comes; a wrong one, or
// none, is refused and its peer named. True once p is no longer pending.
static bool take_answer(Pending& p, Served* served, ControlServed* cs) {
  net::NetError error;
  ControlHeader header;
  const bool head_read = p.have >= control_header_length &&
                         read_control_header(p.bytes, true, &header);
  const std::int32_t wanted = p.have < control_header_length
                                  ? control_header_length - p.have
                                  : header.length - p.have;
  const std::int32_t n =
      head_read || p.have < control_header_length
          ? net::receive_bytes(p.socket,
                               reinterpret_cast<char*>(p.bytes + p.have),
                               wanted, &error)
          : -1;
  if (n <= 0) {
    OutputHeld hold;
    control_dropped_note(p.peer, "no answer to the key's challenge");
    net::close_socket(p.socket);
    return true;
  }
  p.have += n;
  if (p.have < control_header_length) {
    return false;
  }
  if (!read_control_header(p.bytes, true, &header) ||
      header.version != control_version ||
      header.kind != ControlKind::key_answer) {
    refuse_request(p.socket, p.peer, ControlReason::wrong_key, "");
    net::close_socket(p.socket);
    return true;
  }
  if (p.have < header.length) {
    return false;
  }
  if (!control_answer_matches(cs->key, p.challenge, p.request,
                              p.request_length,
                              p.bytes + control_header_length,
                              header.length - control_header_length)) {
    refuse_request(p.socket, p.peer, ControlReason::wrong_key, "");
    net::close_socket(p.socket);
    return true;
  }
  take_request(p, p.request, p.request_length, served, cs);
  return true;
}

static void accept_pending(net::Socket listener, Served* served,
                           ControlServed* cs) {
  net::NetError error;
  net::Endpoint peer;
  const net::Socket s = net::accept_one(listener, &peer, &error);
  if (s == net::no_socket) {
    net::pause_microseconds(accept_retry_us);
    return;
  }
  // --allow: a peer outside it is reset before anything of it is read.
  if (turned_away(s, peer)) {
    return;
  }
  ControlTest* waiting = waiting_test_of(cs, peer, nullptr);
  // After the last test began only its own streams are taken.
  if (all_tests_begun(*served) && waiting == nullptr) {
    OutputHeld hold;
    busy_note(peer);
    net::close_with_reset(s);
    return;
  }
  Pending& p = cs->pending.emplace_back();
  p.socket = s;
  p.peer = peer;
  p.order = ++cs->accepts;
  p.record.plan = cs->plan;
  timer_start(&p.record);  // a plain transmitter's interval opens here
  p.accepted_us = net::monotonic_microseconds();
  p.for_test = waiting;
}

// The bounds: a connection that said nothing whole in time, and a TCP
// test whose streams did not all come.
static void drop_late(ControlServed* cs, Served* served) {
  const std::int64_t now = net::monotonic_microseconds();
  for (auto p = cs->pending.begin(); p != cs->pending.end();) {
    if (now - p->accepted_us < pending_wait_us) {
      ++p;
      continue;
    }
    if (p->for_test != nullptr) {
      ++p->for_test->tokenless;
    } else {
      OutputHeld hold;
      control_dropped_note(p->peer, p->have > 0
                                        ? "no whole request in 5 s"
                                        : "nothing in 5 s");
    }
    net::close_socket(p->socket);
    p = cs->pending.erase(p);
  }
  for (auto t = cs->tests.begin(); t != cs->tests.end();) {
    if (t->started || now - t->accepted_us < pending_wait_us) {
      ++t;
      continue;
    }
    forget_waiting(cs, &*t);
    refuse_request(t->control, t->peer, ControlReason::bad_request,
                   "streams did not come");
    net::close_socket(t->control);
    for (const auto& a : t->arrived) {
      net::close_socket(a.second);
    }
    --served->running;
    served->any_failed = true;
    t = cs->tests.erase(t);
  }
}

static void take_back_control_tests(ControlServed* cs, Served* served,
                                    bool all) {
  for (auto t = cs->tests.begin(); t != cs->tests.end();) {
    if (!t->started) {
      ++t;
      continue;
    }
    // An interrupt reaches each test's thread, which ends its streams and
    // still sends its figures; it is not woken, which would cut them off.
    if (!all && !t->worker.done) {
      ++t;
      continue;
    }
    join_worker(&t->worker);
    served->any_failed = served->any_failed || t->status != 0;
    served->interrupted_test = served->interrupted_test || t->interrupted;
    t = cs->tests.erase(t);
  }
}

// --serve --control: TCP and UDP on the port; each connection told apart
// by its first bytes: a plain transmitter's test under the server's own
// options, a control request, or a waiting test's data connection.
static int serve_with_control(const TestPlan& plan) {
  RunListeners listeners;
  Failure failure = open_listeners(plan, serving_backlog, &listeners);
  ControlServed cs;
  cs.plan = &plan;
  if (!failure.failed() && settings.key_file != nullptr) {
    failure = load_control_key(settings.key_file, &cs.key);
  }
  TestPlan datagram_plan = plan;
  datagram_plan.use_udp = true;
  TestRecord setup_record;
  setup_record.plan = &datagram_plan;
  if (!failure.failed()) {
    failure = establish_socket(RunEndpoints(), &setup_record, &cs.port_sockets);
  }
  if (failure.failed()) {
    close_listeners(listeners);
    TestRecord record;
    record.plan = &plan;
    return finish_test(record, failed_with(failure), nullptr, 0);
  }
  Served served;
  std::vector<net::Socket> waited;
  std::vector<Pending*> pending_of;
  for (;;) {
    take_back_ended(&served);
    take_back_control_tests(&cs, &served, false);
    drop_late(&cs, &served);
    const int live = served.running + served.closing +
                     static_cast<int>(cs.tests.size()) +
                     static_cast<int>(cs.pending.size());
    if (all_tests_begun(served) && live == 0) {
      break;
    }
    waited.clear();
    pending_of.clear();
    if (cs.pending.size() < most_pending) {
      for (const net::Socket l : { listeners.ipv4, listeners.ipv6 }) {
        if (l != net::no_socket) {
          waited.push_back(l);
          pending_of.push_back(nullptr);
        }
      }
    }
    for (Pending& p : cs.pending) {
      waited.push_back(p.socket);
      pending_of.push_back(&p);
    }
    net::NetError error;
    const std::int64_t wait_us = live > 0 || waited.empty() ? reap_wake_us : -1;
    const int ready =
        waited.empty()
            ? (net::pause_microseconds(reap_wake_us), net::wait_timed_out)
            : net::wait_readable_for(waited.data(),
                                     static_cast<int>(waited.size()), wait_us,
                                     &error);
    if (net::interrupt_requested()) {
      break;
    }
    if (ready < 0) {
      continue;
    }
    Pending* p = pending_of[static_cast<std::size_t>(ready)];
    if (p == nullptr) {
      const net::Socket listener = waited[static_cast<std::size_t>(ready)];
      accept_pending(listener, &served, &cs);
      continue;
    }
    if (tell_pending(*p, &served, &cs)) {
      for (auto i = cs.pending.begin(); i != cs.pending.end(); ++i) {
        if (&*i == p) {
          cs.pending.erase(i);
          break;
        }
      }
    }
  }
  for (Pending& p : cs.pending) {
    net::close_socket(p.socket);
  }
  for (ControlTest& t : cs.tests) {
    if (!t.started) {
      // Accepted and waiting for its streams: the interrupt cut it short.
      served.interrupted_test =
          served.interrupted_test || net::interrupt_requested();
      net::close_socket(t.control);
      for (const auto& a : t.arrived) {
        net::close_socket(a.second);
      }
    }
  }
  take_back_control_tests(&cs, &served, true);
  end_all_tests(&served);
  close_listeners(listeners);
  close_run_sockets(cs.port_sockets);
  if (served.interrupted_test) {
    return 1;
  }
  return settings.serve_tests != 0 && served.any_failed ? 1 : 0;
}

int run_serving() {
  // The server's own plan: what its sockets, its banner and a failure
  // before any test are made of.
  const TestPlan plan = plan_test(settings, 0);
  const Failure failure = check_copy_free_support(plan);
  if (failure.failed()) {
    TestRecord record;
    record.plan = &plan;
    return finish_test(record, failed_with(failure), nullptr, 0);
  }
  print_banner(plan);
  if (settings.control) {
    return serve_with_control(plan);
  }
  if (settings.streams != 0 || settings.reverse) {
    return serve_one_at_a_time();
  }
  return settings.use_udp ? serve_datagrams(plan) : serve_stream(plan);
}
