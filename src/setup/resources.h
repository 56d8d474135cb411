// What one test holds from its set-up to its end: the buffer every send
// and receive uses and, with --zerocopy, the memory file sends come from.
#pragma once

#include "measure/outcome.h"
#include "platform/platform.h"
#include "settings/plan.h"
#include "setup/transfer_buffer.h"

// --zerocopy: the memory file holding exactly the bytes one write of the
// buffer sends, the pattern from its start, buflen of them. no_file
// without the option.
struct PatternFile {
  net::File file = net::no_file;
};

// A test's buffer and pattern file, given back when the value goes (or
// earlier, by release_test_resources): no path out of a test frees them
// by hand.
struct TestResources {
  TransferBuffer buffer = TransferBuffer();  // block null until allocated
  PatternFile pattern;

  TestResources() = default;
  TestResources(const TestResources&) = delete;
  TestResources& operator=(const TestResources&) = delete;
  ~TestResources();
};

// A test's set-up before any socket, the same in every mode: the buffer
// ("malloc" when it cannot be had), then with --zerocopy the pattern file,
// made from the buffer (buflen bytes, filled here), and with --skip-rx-copy
// the system checked for discarding receives. Where the system cannot, the
// failure is labelled with the option's name.
Failure prepare_test_resources(const TestPlan& plan, TestResources* resources);

// The set-up check of the system alone, which prepare_test_resources also
// makes: with --skip-rx-copy, the "--skip-rx-copy" failure where the
// system cannot discard what it receives. A server makes it before its
// first test, so that it never starts where no test could run.
Failure check_copy_free_support(const TestPlan& plan);

// Gives back what prepare_test_resources took, at once; the buffer's start
// is null after it.
void release_test_resources(TestResources* resources);
