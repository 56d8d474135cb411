// The one owner of what the tool writes. Every line, on standard output or
// standard error, is formatted whole and handed over in one call holding
// the output lock, so lines written by different threads (the streams of
// --parallel, the tests of --serve) never cut into each other.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Writes length bytes of text (whole lines) to stream in one call holding
// the output lock; standard output is flushed after it, its failure kept
// for check_standard_output.
void write_text(std::FILE* stream, const char* text, std::size_t length);

// Formats a line (or lines) whole and writes it as write_text does.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void print_text(std::FILE* stream, const char* format, ...);
void print_text_list(std::FILE* stream, const char* format, std::va_list args);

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
