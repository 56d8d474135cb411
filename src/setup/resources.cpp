/*
 * Takes a test's buffer and optional pattern file in order, leaving whatever a failed step had
 * already taken in the caller's TestResources, whose destructor releases it.
 */
#include "setup/resources.h"

#include "settings/plan.h"

TestResources::~TestResources() {
  release_test_resources(this);
}

Failure prepare_test_resources(const TestPlan& plan, TestResources* resources) {
  Failure failure = allocate_transfer_buffer(plan, &resources->buffer);
  if (failure.failed()) {
    return failure;
  }
  net::NetError error;
  if (plan.zerocopy) {
    const std::int32_t length = plan.buflen;
    char* start = resources->buffer.start;
    fill_pattern(start, length);
    resources->pattern.file = net::open_memory_file(start, length, &error);
    if (resources->pattern.file == net::no_file) {
      return failure_of("--zerocopy", error);
    }
  }
  return check_copy_free_support(plan);
}

Failure check_copy_free_support(const TestPlan& plan) {
  net::NetError error;
  // Short-circuiting means the system is probed only when the option is set.
  if (plan.skip_rx_copy && !net::discarding_receive_supported(&error)) {
    return failure_of("--skip-rx-copy", error);
  }
  return Failure();
}

void release_test_resources(TestResources* resources) {
  if (resources->pattern.file != net::no_file) {
    net::close_memory_file(resources->pattern.file);
    // Resetting the handle makes a second release harmless, as when the destructor follows an
    // early call.
    resources->pattern.file = net::no_file;
  }
  // Tests block, not start, which alignment may have moved past the address malloc returned.
  if (resources->buffer.block != nullptr) {
    release_transfer_buffer(resources->buffer);
    resources->buffer = TransferBuffer();
  }
}
