// Who holds the output lock while the tool writes: a served test's report
// block under one hold, each line of a data phase under a hold of its own
// with no socket call inside it. Standard output goes to a file, whose size
// the double logs at each take and give-back of the lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fakes/platform_fake.h"
#include "measure/record.h"
#include "report/json.h"
#include "run/serve.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"
#include "transfer/transfer.h"

namespace {

using fake::Call;

// Standard output sent to a file from construction to text().
class OutputToFile {
 public:
  OutputToFile() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~OutputToFile() {
    restore();
    std::fclose(file_);
  }
  OutputToFile(const OutputToFile&) = delete;
  OutputToFile& operator=(const OutputToFile&) = delete;

  // Everything written meanwhile; standard output is its own again.
  std::string text() {
    restore();
    std::string all;
    std::rewind(file_);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) {
      all.append(chunk, n);
    }
    return all;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// A hold of the lock: the bytes of standard output written while it was
// held, and the calls logged inside it.
struct Hold {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::vector<Call> inside;
};

// Each take of the lock with its give-back; the double runs threads in the
// caller, so holds follow each other and never overlap.
std::vector<Hold> holds() {
  std::vector<Hold> found;
  bool held = false;
  for (const fake::CallRecord& r : fake::calls()) {
    if (r.call == Call::take_lock) {
      EXPECT_FALSE(held) << "taken twice";
      held = true;
      found.push_back(Hold{ r.value, r.value, {} });
    } else if (r.call == Call::give_back_lock) {
      EXPECT_TRUE(held) << "given back untaken";
      held = false;
      found.back().to = r.value;
    } else if (held) {
      found.back().inside.push_back(r.call);
    }
  }
  EXPECT_FALSE(held) << "still held at the end";
  return found;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

// Every byte on standard output was written holding the lock: the holds
// that wrote anything tile the whole output in order.
void expect_all_written_held(const std::vector<Hold>& found,
                             std::size_t size) {
  std::int64_t covered = 0;
  for (const Hold& h : found) {
    EXPECT_EQ(covered, h.from) << "bytes written without the lock";
    covered = h.to;
  }
  EXPECT_EQ(static_cast<std::int64_t>(size), covered);
}

class OutputLockTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    settings = RunSettings();
    set_side(&settings, receive);
    settings.move_data = true;
  }
};

// Under --clients 2 a test's heading and report are one block, written
// under one hold: another test's line cannot come between them.
TEST_F(OutputLockTest, AServedTestsReportBlockIsWrittenUnderOneHold) {
  settings.serve = true;
  settings.serve_tests = 2;
  settings.clients = 2;
  settings.verbose = true;  // the longest block
  fake::queue(Call::receive_bytes, fake::delivers(std::string(100, 'x')));
  OutputToFile output;
  const int status = run_serving();
  const std::string text = output.text();
  EXPECT_EQ(0, status);

  const std::vector<std::string> lines = lines_of(text);
  const std::vector<Hold> found = holds();
  expect_all_written_held(found, text.size());
  // Each test's block runs from its heading to the next one's, or to the
  // end: the heading and the five lines of the report.
  std::vector<std::size_t> headings;
  std::vector<std::int64_t> offsets;  // where each line starts
  std::int64_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    offsets.push_back(at);
    at += static_cast<std::int64_t>(lines[i].size());
    if (lines[i].rfind("wrex-r: test ", 0) == 0) {
      headings.push_back(i);
    }
  }
  offsets.push_back(at);
  ASSERT_EQ(2u, headings.size()) << text;
  headings.push_back(lines.size());
  for (std::size_t test = 1; test <= 2; ++test) {
    SCOPED_TRACE(test);
    const std::size_t first = headings[test - 1];
    const std::size_t past = headings[test];
    EXPECT_EQ("wrex-r: test " + std::to_string(test) +
                  " from 127.0.0.1 port 5001\n",
              lines[first]);
    EXPECT_EQ(6u, past - first) << text;
    bool one_hold = false;
    for (const Hold& h : found) {
      one_hold = one_hold || (h.from == offsets[first] && h.to == offsets[past]);
    }
    EXPECT_TRUE(one_hold) << "the block of test " << test
                          << " is not written under one hold:\n"
                          << text;
  }
}

// Each interval line of a data phase is written under a hold of its own,
// taken only to write it: no read, send or wait inside it.
TEST_F(OutputLockTest, ADataPhaseHoldsTheLockOnlyToWriteALine) {
  settings.interval_seconds = 0.5;
  for (int i = 0; i < 10; ++i) {
    fake::queue(Call::receive_bytes, fake::delivers(std::string(100, 'x')));
  }
  for (int i = 0; i < 40; ++i) {
    fake::queue(Call::monotonic_microseconds, fake::returns(i * 300000));
  }
  std::vector<char> memory(256);
  TransferBuffer buffer;
  buffer.block = memory.data();
  buffer.start = memory.data();
  RunSockets sockets;
  sockets.data = 7;
  const TestPlan plan = plan_test(settings, 0);
  TestRecord record;
  record.plan = &plan;
  OutputToFile output;
  const TestEnd end = run_transfer(sockets, buffer, PatternFile(),
                                   RunEndpoints(), &record).end;
  const std::string text = output.text();
  EXPECT_EQ(TestEnd::complete, end);

  const std::vector<std::string> lines = lines_of(text);
  ASSERT_GE(lines.size(), 3u) << text;
  const std::vector<Hold> found = holds();
  expect_all_written_held(found, text.size());
  ASSERT_EQ(lines.size(), found.size()) << "one hold for each line:\n" << text;
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(static_cast<std::int64_t>(lines[i].size()),
              found[i].to - found[i].from);
    EXPECT_TRUE(found[i].inside.empty())
        << static_cast<int>(found[i].inside.front()) << " called holding it";
  }
}

// The document of --json goes out in many pieces, all under one hold.
TEST_F(OutputLockTest, AJsonDocumentIsWrittenUnderOneHold) {
  settings.json = true;
  const TestPlan plan = plan_test(settings, 0);
  TestRecord record;
  record.plan = &plan;
  record.intervals.resize(3);
  OutputToFile output;
  print_json_report(record, RunEnd());
  const std::string text = output.text();
  ASSERT_EQ('\n', text.back()) << text;
  const std::vector<Hold> found = holds();
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(0, found[0].from);
  EXPECT_EQ(static_cast<std::int64_t>(text.size()), found[0].to);
}

}  // namespace
