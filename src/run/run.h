// One test, from the settings to its end.
#pragma once

// Runs one test as the settings ask: set-up, the data phase, the report,
// and any failure on the way, printed here alone. Returns the exit status:
// 0 for a complete test, 1 for a failure, an interrupt or a report that
// never reached standard output.
int run_once();

// A test set up and run as run_once does, numbered test_number under
// --serve (0 for none; a server prints the banner once, so a numbered test
// does not). Its sockets are closed at its end. *came is false when an
// interrupt ended the wait for the test's transmitter: nothing is printed
// for it then, and 0 returned.
int run_set_up_test(int test_number, bool* came);
