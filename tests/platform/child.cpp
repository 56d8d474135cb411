/*
 * Runs a function in a forked child and follows it from the parent. start_child ties the two by a
 * pipe; the child writes with report, and the parent gathers the text in Child::text through
 * read_reports. finish_child comes last: it reaps the process and closes the pipe.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int report_to = -1;  // in the child: the write end of its pipe

std::int64_t steady_milliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{ now.tv_sec } * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void report(const char* text) {
  ssize_t ignored = write(report_to, text, std::strlen(text));
  (void)ignored;
}

Child start_child(void (*body)()) {
  Child child;
  int ends[2];
  if (pipe(ends) != 0) {
    ADD_FAILURE() << "pipe";
    return child;
  }
  child.pid = fork();
  if (child.pid == 0) {
    close(ends[0]);
    report_to = ends[1];
    // As a process starts from a shell in the foreground, whatever the
    // test runner left.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    body();
    // _exit keeps the child from returning into the test runner's code and from flushing stdio
    // buffers copied from the parent.
    _exit(0);
  }
  // While the parent held a write end, the pipe would never reach its end and a read without
  // marker would run to the deadline.
  close(ends[1]);
  child.reports = ends[0];
  return child;
}

bool read_reports(Child& child, const char* marker) {
  std::int64_t deadline = steady_milliseconds() + 10000;
  std::size_t marker_length = marker != nullptr ? std::strlen(marker) : 0;
  for (;;) {
    // Checked before reading: text that already ends with the marker returns at once, so a caller
    // waiting for the same marker again must first append something else.
    if (marker != nullptr && child.text.size() >= marker_length &&
        child.text.compare(child.text.size() - marker_length, marker_length,
                           marker) == 0) {
      return true;
    }
    std::int64_t left = deadline - steady_milliseconds();
    if (left <= 0) {
      return false;
    }
    pollfd wait = { child.reports, POLLIN, 0 };
    if (poll(&wait, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    char buffer[256];
    ssize_t n = read(child.reports, buffer, sizeof buffer);
    if (n <= 0) {
      return marker == nullptr;
    }
    child.text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool wait_until_sleeping(pid_t pid) {
  return wait_for_state(pid, 'S');
}

bool wait_for_state(pid_t pid, char state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::int64_t deadline = steady_milliseconds() + 10000;
  while (steady_milliseconds() < deadline) {
    char stat[512] = "";
    int file = open(path, O_RDONLY);
    if (file >= 0) {
      ssize_t n = read(file, stat, sizeof stat - 1);
      close(file);
      // The name in parentheses may itself hold spaces or a ')', so the state is found after the
      // last one: "7 (a) b) S 1" gives 'S'.
      const char* after_name = n > 0 ? std::strrchr(stat, ')') : nullptr;
      if (after_name != nullptr && after_name[1] == ' ' &&
          after_name[2] == state) {
        return true;
      }
    }
    usleep(1000);
  }
  return false;
}

// Needs a pid from a successful fork: to waitpid and kill, -1 means more than one process. After
// SIGKILL the second waitpid blocks, so no zombie remains and the status shows the kill.
int finish_child(Child& child) {
  int status = 0;
  std::int64_t deadline = steady_milliseconds() + 10000;
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (steady_milliseconds() > deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      ADD_FAILURE() << "the child did not end";
      break;
    }
    usleep(1000);
  }
  close(child.reports);
  return status;
}
