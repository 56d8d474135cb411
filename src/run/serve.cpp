#include "run/serve.h"

#include <atomic>
#include <cstdint>
#include <list>

#include "measure/outcome.h"
#include "measure/record.h"
#include "report/messages.h"
#include "report/output.h"
#include "report/report.h"
#include "run/run.h"
#include "run/test.h"
#include "run/workers.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/resources.h"
#include "setup/socket.h"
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
  test.record.plan = &test.plan;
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
  if (settings.streams != 0 || settings.reverse) {
    return serve_one_at_a_time();
  }
  return settings.use_udp ? serve_datagrams(plan) : serve_stream(plan);
}
