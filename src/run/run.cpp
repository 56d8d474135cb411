#include "run/run.h"

#include "measure/record.h"
#include "report/failure.h"
#include "report/json.h"
#include "report/messages.h"
#include "report/report.h"
#include "run/streams.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"
#include "transfer/transfer.h"

// A failed test: its lines on standard error and, with --json, the
// document as its last word. Always exit status 1.
static int end_with_failure(const TestRecord& record, const Failure& failure) {
  print_failure(failure);
  if (settings.json) {
    RunEnd end;
    end.exit_status = 1;
    end.interrupted = net::interrupt_requested();
    end.error_label = failure.label;
    end.error = failure.error;
    end.error_why = failure.why;
    print_json_report(record, end);
    check_standard_output();
  }
  return 1;
}

// The test from the banner on, with its endpoints and buffer in hand.
static int run_with_buffer(const RunEndpoints& endpoints,
                           const TransferBuffer& buffer, TestRecord* record) {
  print_banner();
  RunSockets sockets;
  Failure failure = establish_socket(endpoints, record, &sockets);
  if (failure.failed()) {
    return end_with_failure(*record, failure);
  }

  const TransferEnd end =
      run_transfer(sockets, buffer, endpoints, record, &failure);
  if (end == TransferEnd::failed) {
    return end_with_failure(*record, failure);
  }
  // A run cut short by an interrupt reports what it measured and fails.
  const int status = end == TransferEnd::interrupted ? 1 : 0;
  if (settings.json) {
    RunEnd run_end;
    run_end.exit_status = status;
    run_end.interrupted = status != 0;
    print_json_report(*record, run_end);
  } else {
    print_report(*record, buffer.start);
  }
  if (!settings.move_data) {
    no_data_note();
  }

  if (status == 0) {
    close_transfer(sockets);
  }
  return check_standard_output() ? status : 1;
}

int run_once() {
  if (settings.streams != 0) {
    return run_streams();
  }
  TestRecord record;
  RunEndpoints endpoints;
  Failure failure = prepare_endpoints(&record, &endpoints);
  if (failure.failed()) {
    return end_with_failure(record, failure);
  }
  TransferBuffer buffer;
  failure = allocate_transfer_buffer(&buffer);
  if (failure.failed()) {
    return end_with_failure(record, failure);
  }
  const int status = run_with_buffer(endpoints, buffer, &record);
  release_transfer_buffer(buffer);
  return status;
}
