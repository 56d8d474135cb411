#include "run/run.h"

#include "measure/outcome.h"
#include "measure/record.h"
#include "report/report.h"
#include "run/streams.h"
#include "run/test.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/resources.h"
#include "setup/socket.h"
#include "transfer/transfer.h"

// The test from the banner on, with its endpoints and resources in hand.
static int run_with_resources(const RunEndpoints& endpoints,
                              const TestResources& resources,
                              TestRecord* record) {
  print_banner();
  const void* buffer_start = resources.buffer.start;
  RunSockets sockets;
  Failure failure = establish_socket(endpoints, record, &sockets);
  if (failure.failed()) {
    return finish_test(*record, failed_with(failure), buffer_start, 0);
  }
  const TestOutcome outcome = run_test(sockets, resources, endpoints, record);
  const int status = finish_test(*record, outcome, buffer_start, 0);
  if (outcome.end == TestEnd::complete) {
    close_transfer(sockets);
  }
  return status;
}

int run_once() {
  if (settings.streams != 0) {
    return run_streams();
  }
  TestRecord record;
  RunEndpoints endpoints;
  Failure failure = prepare_endpoints(&record, &endpoints);
  if (failure.failed()) {
    return finish_test(record, failed_with(failure), nullptr, 0);
  }
  TestResources resources;
  failure = prepare_test_resources(&resources);
  if (failure.failed()) {
    return finish_test(record, failed_with(failure), nullptr, 0);
  }
  return run_with_resources(endpoints, resources, &record);
}
