// The run as one JSON document on standard output, for --json: the
// settings in force, the peer, every figure of the text report as numbers
// in base units, the intervals and, on failure, the error. Key names are
// stable; the manual lists each.
#pragma once

#include "measure/record.h"
#include "platform/platform.h"

// What the other areas learn that the document names: the address the
// transmitter's host resolved to, and the other side of the run (the
// receiver; the transmitter accepted or the UDP flow's sender).
void note_address_reached(const net::Endpoint& address);
void note_peer(const net::Endpoint& peer);

// How the run ended, for the document's last keys.
struct RunEnd {
  int exit_status = 0;
  bool interrupted = false;  // cut short by SIGINT or SIGTERM
  const char* error_label = nullptr;  // the failing step; none on success
  net::NetError error;
};

// The whole document, then a line break, on standard output.
void print_json_report(const RunTotals& t, const RunEnd& end);
