// A test case in a forked child, for what must not reach the test process
// (a signal handler, a mount namespace). The child reports in text on a
// pipe; every wait for it has a bound, and one that overruns kills it.
#pragma once

#include <sys/types.h>

#include <string>

struct Child {
  pid_t pid = -1;
  int reports = -1;  // the pipe's read end
  std::string text;  // what the child reported so far
};

// Forks a child that runs body with SIGINT, SIGTERM and SIGPIPE at their
// default actions, as from a shell in the foreground, and then exits 0.
Child start_child(void (*body)());
// In the child: text to the parent.
void report(const char* text);
// Reads the child's reports until they end with marker (nullptr: until
// the child closes the pipe), for at most ten seconds; false on overrun.
bool read_reports(Child& child, const char* marker);
// True once the child sleeps (state S in /proc), within ten seconds.
bool wait_until_sleeping(pid_t pid);
// True once the child is in state (a letter of /proc's: 'T' stopped),
// within ten seconds.
bool wait_for_state(pid_t pid, char state);
// The child's wait status once it ended, killed after ten seconds.
int finish_child(Child& child);
