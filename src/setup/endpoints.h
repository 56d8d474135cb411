// Where the transmitter sends.
#pragma once

#include "measure/outcome.h"
#include "measure/record.h"
#include "platform/platform.h"
#include "settings/plan.h"

struct RunEndpoints {
  net::Endpoint remote;  // the receiver, for the transmitter
  // --bind on the connecting side: the source address, resolved.
  bool local_given = false;
  net::Endpoint local = net::Endpoint();
};

// The transmitter's host resolved, at the chosen port, into endpoints and
// noted in record as the address reached and the peer; a host that cannot
// be resolved is the "bad hostname" failure. With --bind its address comes
// first, and the host is then looked up in its family alone; one that
// cannot be resolved is the "bad --bind address" failure. Nothing for the
// receiver.
Failure prepare_endpoints(TestRecord* record, RunEndpoints* endpoints);

// The listening side's --bind address, resolved (port 0), or the same
// failure as the connecting side's; *given false without --bind.
Failure listening_address(const TestPlan& plan, net::Endpoint* local,
                          bool* given);
