#pragma once

// One role-tagged line on standard output, after a set-up step.
void progress_note(const char* word);

// Never returns: prints the role-tagged line with the system's reason for
// errno, then "errno=N", and exits 1.
[[noreturn]] void fatal_error(const char* label);
