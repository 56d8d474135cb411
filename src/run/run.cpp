#include "run/run.h"

#include "measure/record.h"
#include "report/failure.h"
#include "report/json.h"
#include "report/messages.h"
#include "report/report.h"
#include "report/svg.h"
#include "run/streams.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"
#include "transfer/transfer.h"
#include "transfer/zerocopy.h"

int end_with_failure(const TestRecord& record, const Failure& failure,
                     int test_number) {
  print_failure(failure);
  if (settings.json) {
    RunEnd end;
    end.exit_status = 1;
    end.interrupted = net::interrupt_requested();
    end.error_label = failure.label;
    end.error = failure.error;
    end.test_number = test_number;
    end.error_why = failure.why;
    print_json_report(record, end);
    check_standard_output();
  }
  return 1;
}

int end_with_report(const TestRecord& record, TransferEnd end,
                    const void* buffer_start, int test_number) {
  if (end == TransferEnd::idle && settings.sends) {
    stalled_note(record.peer_known ? record.peer : record.address_reached,
                 record.ended_after_seconds);
  } else if (end == TransferEnd::idle) {
    idle_note(record.peer, record.ended_after_seconds);
  } else if (end == TransferEnd::over_time) {
    max_time_note(record.peer, record.ended_after_seconds);
  }
  // A run cut short by an interrupt says so, reports what it measured and
  // fails, as does one that --idle or --max-time ended: it never saw its
  // end.
  const int status = end == TransferEnd::complete ? 0 : 1;
  if (end == TransferEnd::interrupted) {
    interrupted_note();
  }
  if (settings.json) {
    RunEnd run_end;
    run_end.exit_status = status;
    run_end.interrupted = end == TransferEnd::interrupted;
    if (end == TransferEnd::idle || end == TransferEnd::over_time) {
      run_end.error_label = end == TransferEnd::idle ? "idle" : "max-time";
      run_end.error = net::timed_out_error();
    }
    run_end.test_number = test_number;
    print_json_report(record, run_end);
    flush_standard_output();  // a failure's errno, before the close's calls
  } else {
    print_report(record, buffer_start);
    if (settings.detail) {
      print_detail_report(record);
    }
  }
  print_receiver_report(record);
  const bool drawn = write_svg(record, {}, test_number);
  if (!settings.move_data) {
    no_data_note();
  }
  if (settings.seq && record.totals.seq.without_header > 0) {
    unnumbered_note(record.totals.seq.without_header);
  }
  if (record.totals.tallies_dropped > 0) {
    tallies_note(record.totals.tallies_dropped);
  }
  const SeqCount& seq = record.totals.seq;
  if (settings.seq && seq.untrusted + seq.untrusted_tallies > 0) {
    untrusted_note(seq.untrusted + seq.untrusted_tallies);
  }
  return check_standard_output() && drawn ? status : 1;
}

// The test from the banner on, with its endpoints, buffer and pattern file
// in hand.
static int run_with_buffer(const RunEndpoints& endpoints,
                           const TransferBuffer& buffer,
                           const PatternFile& pattern, TestRecord* record) {
  print_banner();
  RunSockets sockets;
  Failure failure = establish_socket(endpoints, record, &sockets);
  if (failure.failed()) {
    return end_with_failure(*record, failure, 0);
  }

  const TransferEnd end =
      run_transfer(sockets, buffer, pattern, endpoints, record, &failure);
  if (end == TransferEnd::failed) {
    return end_with_failure(*record, failure, 0);
  }
  const int status = end_with_report(*record, end, buffer.start, 0);
  if (end == TransferEnd::complete) {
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
    return end_with_failure(record, failure, 0);
  }
  TransferBuffer buffer;
  failure = allocate_transfer_buffer(&buffer);
  if (failure.failed()) {
    return end_with_failure(record, failure, 0);
  }
  PatternFile pattern;
  failure = prepare_copy_free(buffer, &pattern);
  const int status = failure.failed()
                         ? end_with_failure(record, failure, 0)
                         : run_with_buffer(endpoints, buffer, pattern, &record);
  release_pattern_file(pattern);
  release_transfer_buffer(buffer);
  return status;
}
