#include "report/output.h"

#include <cstdarg>
#include <string>

#include "platform/platform.h"
#include "report/messages.h"

// Made on first use, from whichever thread writes first: C++ makes that
// safe.
static net::Lock* output_lock() {
  static net::Lock* const lock = net::make_lock();
  return lock;
}

// How many OutputHeld this thread holds: the lock is taken at the first
// and given back at the last, so a line written inside a block does not
// wait for itself.
static thread_local int held_depth = 0;

OutputHeld::OutputHeld() {
  if (held_depth++ == 0) {
    net::take_lock(output_lock());
  }
}

OutputHeld::~OutputHeld() {
  if (--held_depth == 0) {
    net::give_back_lock(output_lock());
  }
}

void write_text(std::FILE* stream, const char* text, std::size_t length) {
  OutputHeld hold;
  std::fwrite(text, 1, length, stream);
  if (stream == stdout) {
    flush_standard_output();
  }
}

void print_text_list(std::FILE* stream, const char* format,
                     std::va_list args) {
  // Most lines fit here; a longer one (a long host name or error text) is
  // formatted again at its length, never cut.
  char line[512];
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  if (length < 0) {
    va_end(again);
    return;
  }
  const std::size_t size = static_cast<std::size_t>(length);
  if (size < sizeof line) {
    va_end(again);
    write_text(stream, line, size);
    return;
  }
  std::string longer(size + 1, '\0');
  std::vsnprintf(&longer[0], longer.size(), format, again);
  va_end(again);
  write_text(stream, longer.data(), size);
}

void print_text(std::FILE* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  print_text_list(stream, format, args);
  va_end(args);
}
