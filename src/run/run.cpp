/*
 * Takes one test from the settings to an exit status: plan, endpoints, resources, socket, data
 * phase, report. A failed step skips the later ones and goes to finish_test, which gives the
 * status; only an interrupted wait in a numbered test bypasses it. Controlled runs and runs with
 * streams branch off before any of this.
 */
#include "run/run.h"

#include "measure/outcome.h"
#include "measure/record.h"
#include "report/report.h"
#include "run/control.h"
#include "run/streams.h"
#include "run/test.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/resources.h"
#include "setup/socket.h"
#include "transfer/transfer.h"

// The test from the banner on, with its endpoints and resources in hand;
// *came false when an interrupt under --serve ended the wait for it.
static int run_with_resources(const RunEndpoints& endpoints,
                              const TestResources& resources,
                              TestRecord* record, int test_number,
                              bool* came) {
  if (test_number == 0) {
    print_banner(*record->plan);
  }
  const void* buffer_start = resources.buffer.start;
  RunSockets sockets;
  const Failure failure = establish_socket(endpoints, record, &sockets);
  int status = 0;
  // Nothing is reported here and status stays 0, so only *came tells the caller this was no
  // complete test. With test_number 0 the same interrupt is reported as a failure.
  if (failure.failed() && test_number != 0 && !record->peer_known &&
      net::interrupt_requested()) {
    *came = false;
  } else if (failure.failed()) {
    status = finish_test(*record, failed_with(failure), buffer_start,
                         test_number);
  } else {
    const TestOutcome outcome =
        run_test(sockets, resources, endpoints, record);
    status = finish_test(*record, outcome, buffer_start, test_number);
    // After a failure or an interrupt this step is skipped, but a numbered test's sockets are
    // still closed below.
    if (outcome.end == TestEnd::complete) {
      close_transfer(sockets);
    }
  }
  // A one-shot test's sockets go with the process.
  if (test_number != 0) {
    close_run_sockets(sockets);
  }
  return status;
}

int run_set_up_test(int test_number, bool* came) {
  *came = true;
  if (settings.streams != 0) {
    return run_streams(test_number, came);
  }
  // The record keeps a pointer to this plan, so it must live until finish_test has returned.
  const TestPlan plan = plan_test(settings, 0);
  TestRecord record;
  record.plan = &plan;
  RunEndpoints endpoints;
  Failure failure = prepare_endpoints(&record, &endpoints);
  if (failure.failed()) {
    return finish_test(record, failed_with(failure), nullptr, test_number);
  }
  TestResources resources;
  failure = prepare_test_resources(plan, &resources);
  if (failure.failed()) {
    return finish_test(record, failed_with(failure), nullptr, test_number);
  }
  return run_with_resources(endpoints, resources, &record, test_number, came);
}

int run_once() {
  // Tested before streams, so a controlled run with streams goes this way too.
  if (settings.control) {
    return run_controlling();
  }
  bool came = true;
  return run_set_up_test(0, &came);
}
