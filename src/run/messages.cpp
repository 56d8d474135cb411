#include "run/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "run/settings.h"

void progress_note(const char* word) {
  std::printf("wrex%s: %s\n", role_tag(), word);
}

void fatal_error(const char* label) {
  std::fprintf(stderr, "wrex%s: ", role_tag());
  std::perror(label);
  std::fprintf(stderr, "errno=%d\n", errno);
  std::exit(1);
}
