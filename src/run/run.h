// One test, from the settings to its end.
#pragma once

// Runs one test as the settings ask: set-up, the data phase, the report,
// and any failure on the way, printed here alone. Returns the exit status:
// 0 for a complete test, 1 for a failure, an interrupt or a report that
// never reached standard output.
int run_once();
