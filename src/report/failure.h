// A failure that ends a test, as a value: set-up and transfer return it,
// and the top alone prints it and picks the exit status.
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
