// How a test ended, as values: set-up and transfer return them, and the
// top alone prints them and picks the exit status.
#pragma once

#include "platform/platform.h"

struct Failure {
  const char* label = nullptr;  // the failing step; null: no failure
  net::NetError error;
  bool bind = false;  // the bind failure, which has two lines of its own
  // What went wrong when no call failed (the other side does not do what
  // this one expects); null: the error says it.
  const char* why = nullptr;

  bool failed() const {
    return label != nullptr;
  }
};

// The failure of step label with error.
inline Failure failure_of(const char* label, const net::NetError& error) {
  Failure failure;
  failure.label = label;
  failure.error = error;
  return failure;
}

// The failure of step label that no system call gave, only why.
inline Failure failure_because(const char* label, const char* why) {
  Failure failure;
  failure.label = label;
  failure.why = why;
  return failure;
}

// How a test's data phase ended.
enum class TestEnd {
  complete,
  failed,       // a socket call of the data phase failed, or set-up did
  interrupted,  // SIGINT or SIGTERM cut the phase short
  idle,         // the receiver got no data for --idle seconds
  over_time,    // a serving receiver's test ran past --max-time
};

// A test's end and, when it failed, its failure.
struct TestOutcome {
  TestEnd end = TestEnd::complete;
  Failure failure;
};

// The outcome of a test that failed as failure says.
inline TestOutcome failed_with(const Failure& failure) {
  TestOutcome outcome;
  outcome.end = TestEnd::failed;
  outcome.failure = failure;
  return outcome;
}
