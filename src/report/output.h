// The one owner of what the tool writes. Every line, on standard output or
// standard error, is formatted whole and handed over in one call holding
// the output lock, so lines written by different threads (the streams of
// --parallel, the tests of --serve) never cut into each other.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

// Writes length bytes of text (whole lines) to stream in one call holding
// the output lock; standard output is flushed after it, its failure kept
// for check_standard_output. With --title each line starts with "TITLE: ";
// stamped, each starts with the local time in the --timestamps format
// first (when given). With --logfile, standard error's lines go to the
// file too, after standard output's so far.
void write_text(std::FILE* stream, const char* text, std::size_t length,
                bool stamped = false);

// Formats a line (or lines) whole and writes it as write_text does.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void print_text(std::FILE* stream, const char* format, ...);
void print_text_list(std::FILE* stream, const char* format, std::va_list args,
                     bool stamped = false);
// The same for an interval or report line: stamped as write_text says.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void print_stamped_text(std::FILE* stream, const char* format, ...);

// --logfile: standard output reopened at the end of path, where standard
// error's lines follow it from now on. 0, or the errno of the failed open
// (standard output is then as it was).
int start_log_file(const char* path);

// The first conversion of a --timestamps format outside the set that
// every C library we build with gives alike (C89's, with no flag or
// modifier): its "%" within format, or null when there is none. A "%"
// that ends the format is one.
const char* unsupported_conversion(const char* format);

// The prefix of a stamped line: the local time now in format, cut to fit.
// Empty when format is null or its result does not fit.
struct StampText {
  char text[1024];  // room for 64 characters of format, each a conversion
};
StampText format_stamp(const char* format, const std::tm& time);

// Holds the output lock for its life: the lines of a block (a served
// test's report) written meanwhile by this thread stay together. Another
// thread waits for the lock only to write a line it already has. Holding
// it again in the same thread is allowed; the lock is taken once.
struct OutputHeld {
  OutputHeld();
  ~OutputHeld();
  OutputHeld(const OutputHeld&) = delete;
  OutputHeld& operator=(const OutputHeld&) = delete;
};
