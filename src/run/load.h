// --rr under --control: what the request carries of the round trips, and
// --load's bulk streams beside them. A --load test's legs are the round
// trips' stream first (place 0, stream 0) and then the bulk streams
// (places and streams 1 to N), in the direction of the requests or, with
// --load-reverse, the other way. The first quarter of --time the round
// trips run alone; from then on the bulk streams move beside them for the
// rest, and the round trips sent from then on count as loaded.
#pragma once

#include <cstdint>
#include <vector>

#include "run/control.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/control_record.h"

// The bulk streams write this much at a time, whatever -l the requests
// have.
constexpr std::int32_t load_buflen = 131072;

// The request's --rr fields from the command line's.
void request_round_trips(const RunSettings& s, ControlRequest* r);

// The bulk streams of a request, 0 without --load.
int load_leg_count(const ControlRequest& r);

// Whether the leg at place is one of the bulk streams, and if so its
// direction and stream; false for a leg of the usual naming.
bool name_load_leg(const ControlRequest& r, int place, ControlLeg* leg);

// The plan of the leg at place, made by either side for its own part,
// given the request's round trips: the round trips' stream takes the
// request's lengths and bounds, a bulk stream its own length and its
// share of --time (the sender's three quarters).
void plan_leg_round_trips(const ControlRequest& r, int place, TestPlan* p);

// Marks the moment the bulk streams start on every leg: a quarter of
// --time from now. Nothing without --load.
void start_load_clock(const ControlRequest& r, std::vector<ControlLeg>& legs);

// A bulk stream's wait for its start; an interrupt, or the other side's
// stop, ends the wait early and the transfer sees it at once.
void await_load_start(const TestPlan& plan, const RunSockets& sockets);
