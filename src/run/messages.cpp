/*
 * Prints role-tagged progress to standard output and a fatal error to standard error.
 */
#include "run/messages.h"

#include <cstdio>
#include <cstdlib>

#include "run/settings.h"

void progress_note(const char* word) {
  std::printf("wrex%s: %s\n", role_tag(), word);
}

void fatal_error(const char* label, const net::NetError& error) {
  std::fprintf(stderr, "wrex%s: %s: %s\n", role_tag(), label,
               net::error_text(error));
  std::fprintf(stderr, "errno=%d\n", error.system);
  // exit flushes standard output, so progress notes still buffered are not lost.
  std::exit(1);
}
