#pragma once

#include "platform/platform.h"

// One role-tagged line on standard output, after a set-up step.
void progress_note(const char* word);

// Never returns: prints the role-tagged line with the label and the
// system's text for error, then "errno=N" with the system's number, and
// exits 1.
[[noreturn]] void fatal_error(const char* label, const net::NetError& error);
