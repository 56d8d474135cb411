#include "run/run.h"

#include "measure/outcome.h"
#include "measure/record.h"
#include "report/report.h"
#include "run/streams.h"
#include "run/test.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"
#include "transfer/transfer.h"
#include "transfer/zerocopy.h"

// The test from the banner on, with its endpoints, buffer and pattern file
// in hand.
static int run_with_buffer(const RunEndpoints& endpoints,
                           const TransferBuffer& buffer,
                           const PatternFile& pattern, TestRecord* record) {
  print_banner();
  RunSockets sockets;
  Failure failure = establish_socket(endpoints, record, &sockets);
  if (failure.failed()) {
    return finish_test(*record, failed_with(failure), buffer.start, 0);
  }
  const TestOutcome outcome =
      run_test(sockets, buffer, pattern, endpoints, record);
  const int status = finish_test(*record, outcome, buffer.start, 0);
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
  TransferBuffer buffer;
  failure = allocate_transfer_buffer(&buffer);
  if (failure.failed()) {
    return finish_test(record, failed_with(failure), nullptr, 0);
  }
  PatternFile pattern;
  failure = prepare_copy_free(buffer, &pattern);
  const int status = failure.failed()
                         ? finish_test(record, failed_with(failure), nullptr, 0)
                         : run_with_buffer(endpoints, buffer, pattern, &record);
  release_pattern_file(pattern);
  release_transfer_buffer(buffer);
  return status;
}
