#include "setup/resources.h"

#include <gtest/gtest.h>

#include "settings/plan.h"
#include "settings/settings.h"

namespace {

// The double has neither way of moving bytes without a copy, as Windows
// has not: set-up fails before any socket, with the buffer in hand,
// naming the option asked for (the first, with both), and leaves no file
// to send from.
TEST(TestResourcesTest, CopyFreeSetUpFailsNamingTheOptionTheSystemLacks) {
  struct CopyFreeCase {
    bool zerocopy;
    bool skip_rx_copy;
    const char* want_label;  // null: no failure
  };
  const CopyFreeCase cases[] = {
    { false, false, nullptr },
    { true, false, "--zerocopy" },
    { false, true, "--skip-rx-copy" },
    { true, true, "--zerocopy" },
  };
  settings = RunSettings();
  settings.buflen = 64;
  for (const CopyFreeCase& c : cases) {
    SCOPED_TRACE(c.want_label == nullptr ? "neither" : c.want_label);
    settings.zerocopy = c.zerocopy;
    settings.skip_rx_copy = c.skip_rx_copy;
    TestResources resources;
    const Failure failure =
        prepare_test_resources(plan_test(settings, 0), &resources);
    EXPECT_NE(nullptr, resources.buffer.start);
    EXPECT_EQ(net::no_file, resources.pattern.file);
    if (c.want_label == nullptr) {
      EXPECT_FALSE(failure.failed());
      continue;
    }
    ASSERT_TRUE(failure.failed());
    EXPECT_STREQ(c.want_label, failure.label);
    EXPECT_FALSE(failure.bind);
    EXPECT_EQ(net::code_not_supported, failure.error.code);
  }
}

}  // namespace
