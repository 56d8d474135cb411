// A receiver that stays up: test after test until an interrupt or, with
// --serve=N, the Nth.
#pragma once

// The banner once, then each test's report as it ends. TCP: the listeners
// stay open throughout; up to --clients tests run at once, each in a
// thread of its own, and a transmitter beyond them (or beyond 4 x
// --clients tests in their closing pause) is turned away with a reset and
// a line naming it; a test's place is free once its data phase ends.
// --max-time bounds each test. UDP: one test at a time on sockets kept from
// test to test. With --parallel or --reverse: one test at a time, each set
// up and run as a one-shot test is, on sockets of its own; under --reverse
// the server's own -n or --time sets the length of each test it sends. A
// failed test ends only itself. Returns the exit status:
// 0 for an interrupt between tests, 1 for one during a test; after N tests,
// 1 if any of them failed.
int run_serving();
