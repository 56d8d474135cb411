#include "report/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "report/messages.h"
#include "settings/settings.h"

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

// --logfile: standard output is the file, and standard error's lines
// join it there. Set once, before any thread but the first runs.
static bool logging = false;

int start_log_file(const char* path) {
  // Tried first on its own: a failed freopen would leave no standard
  // output at all.
  std::FILE* trial = std::fopen(path, "a");
  if (trial == nullptr) {
    return errno != 0 ? errno : EACCES;
  }
  std::fclose(trial);
  if (std::freopen(path, "a", stdout) == nullptr) {
    return errno != 0 ? errno : EACCES;
  }
  logging = true;
  return 0;
}

// C89's conversions, which glibc and msvcrt both give; msvcrt meets any
// other (C99's %e, %F, %T ...) with its invalid-parameter handler.
static const char portable_conversions[] = "aAbBcdHIjmMpSUwWxXyYZ%";

const char* unsupported_conversion(const char* format) {
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      continue;
    }
    if (p[1] == '\0' || std::strchr(portable_conversions, p[1]) == nullptr) {
      return p;
    }
    ++p;
  }
  return nullptr;
}

StampText format_stamp(const char* format, const std::tm& time) {
  StampText stamp = { "" };
  if (format != nullptr &&
      std::strftime(stamp.text, sizeof stamp.text, format, &time) == 0) {
    stamp.text[0] = '\0';
  }
  return stamp;
}

// Every line of text with the prefix before it.
static std::string prefixed_lines(const char* text, std::size_t length,
                                  const std::string& prefix) {
  std::string lines;
  lines.reserve(length + prefix.size() * 4);
  std::size_t start = 0;
  while (start < length) {
    const void* found = std::memchr(text + start, '\n', length - start);
    const std::size_t end =
        found == nullptr
            ? length
            : static_cast<std::size_t>(static_cast<const char*>(found) - text) +
                  1;
    lines += prefix;
    lines.append(text + start, end - start);
    start = end;
  }
  return lines;
}

void write_text(std::FILE* stream, const char* text, std::size_t length,
                bool stamped) {
  OutputHeld hold;
  // A log that failed is told of, and later lines seen, on standard error.
  if (logging && std::ferror(stdout) == 0) {
    stream = stdout;
  }
  stamped = stamped && settings.timestamp_format != nullptr;
  if (!stamped && settings.title == nullptr) {
    std::fwrite(text, 1, length, stream);
  } else {
    std::string prefix;
    if (stamped) {
      // localtime's result is shared, but only this lock's holder reads it.
      const std::time_t now = std::time(nullptr);
      const std::tm* local = std::localtime(&now);
      if (local != nullptr) {
        prefix = format_stamp(settings.timestamp_format, *local).text;
      }
    }
    if (settings.title != nullptr) {
      prefix += settings.title;
      prefix += ": ";
    }
    const std::string lines = prefixed_lines(text, length, prefix);
    std::fwrite(lines.data(), 1, lines.size(), stream);
  }
  if (stream == stdout) {
    flush_standard_output();
  }
}

void print_text_list(std::FILE* stream, const char* format, std::va_list args,
                     bool stamped) {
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
    write_text(stream, line, size, stamped);
    return;
  }
  std::string longer(size + 1, '\0');
  std::vsnprintf(&longer[0], longer.size(), format, again);
  va_end(again);
  write_text(stream, longer.data(), size, stamped);
}

void print_text(std::FILE* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  print_text_list(stream, format, args);
  va_end(args);
}

void print_stamped_text(std::FILE* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  print_text_list(stream, format, args, true);
  va_end(args);
}
