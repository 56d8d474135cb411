/*
 * Runs one test's data phase and turns its outcome into reports and an exit status. run_test picks
 * the round-trip or the one-way transfer and fills the record; finish_test then reads that record,
 * prints the notes and the text or JSON report, and returns 0 or 1. Streams call run_test on their
 * own threads, so it works only through its arguments.
 */
#include "run/test.h"

#include "report/json.h"
#include "report/messages.h"
#include "report/report.h"
#include "report/svg.h"
#include "run/load.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "transfer/round_trips.h"
#include "transfer/transfer.h"

TestOutcome run_test(const RunSockets& sockets,
                     const TestResources& resources,
                     const RunEndpoints& endpoints, TestRecord* record) {
  // Round trips take neither the wait for the load's start nor the pattern.
  if (record->plan->rr) {
    return run_round_trips(sockets, resources.buffer, endpoints, record);
  }
  await_load_start(*record->plan, sockets);
  return run_transfer(sockets, resources.buffer, resources.pattern, endpoints,
                      record);
}

// The status is 1 whatever standard output does, so the check's result is dropped here.
static int finish_failed_test(const TestRecord& record, const Failure& failure,
                              int test_number) {
  print_failure(record, failure);
  if (settings.json) {
    RunEnd end;
    end.exit_status = 1;
    end.interrupted = net::interrupt_requested();
    end.failure = failure;
    end.test_number = test_number;
    print_json_report(record, end);
    check_standard_output();
  }
  return 1;
}

int finish_test(const TestRecord& record, const TestOutcome& outcome,
                const void* buffer_start, int test_number) {
  const TestPlan& plan = *record.plan;
  const TestEnd end = outcome.end;
  // A failure returns before buffer_start is used, so callers that failed during set-up may pass
  // null.
  if (end == TestEnd::failed) {
    return finish_failed_test(record, outcome.failure, test_number);
  }
  if (end == TestEnd::idle && plan.sends) {
    // A sender can stall before its peer is known; the note then names the address reached.
    stalled_note(record.peer_known ? record.peer : record.address_reached,
                 record.ended_after_seconds);
  } else if (end == TestEnd::idle) {
    idle_note(record.peer, record.ended_after_seconds);
  } else if (end == TestEnd::over_time) {
    max_time_note(record.peer, record.ended_after_seconds);
  }
  // A run cut short by an interrupt says so, reports what it measured and
  // fails, as does one that --idle or --max-time ended: it never saw its
  // end.
  const int status = end == TestEnd::complete ? 0 : 1;
  if (end == TestEnd::interrupted) {
    interrupted_note();
  }
  if (settings.json) {
    RunEnd run_end;
    run_end.exit_status = status;
    run_end.interrupted = end == TestEnd::interrupted;
    if (end == TestEnd::idle || end == TestEnd::over_time) {
      // These ends carry no failure of their own, so the JSON report gets one built from the
      // option's name and a timeout error.
      run_end.failure = failure_of(end == TestEnd::idle ? "idle" : "max-time",
                                   net::timed_out_error());
    }
    run_end.test_number = test_number;
    print_json_report(record, run_end);
    flush_standard_output();  // a failure's errno, before the close's calls
  } else {
    print_report(record, buffer_start);
    if (plan.detail) {
      print_detail_report(record);
    }
  }
  print_receiver_report(record);
  const bool drawn = write_svg(record, {}, test_number);
  if (!plan.move_data) {
    no_data_note();
  }
  if (plan.seq && record.totals.seq.without_header > 0) {
    unnumbered_note(record.totals.seq.without_header);
  }
  if (record.totals.tallies_dropped > 0) {
    tallies_note(record.totals.tallies_dropped);
  }
  if (record.disallowed_datagrams > 0) {
    disallowed_note(record.disallowed_datagrams);
  }
  const SeqCount& seq = record.totals.seq;
  if (plan.seq && seq.untrusted + seq.untrusted_tallies > 0) {
    untrusted_note(seq.untrusted + seq.untrusted_tallies);
  }
  // A complete test still returns 1 when its output or its drawing could not be written; a status
  // of 1 stays 1.
  return check_standard_output() && drawn ? status : 1;
}
