#include "run/load.h"

#include "platform/platform.h"

// The bulk streams look at the interrupt and the other side this often
// while they wait for their start.
constexpr std::int64_t load_wait_look_us = 10000;

void request_round_trips(const RunSettings& s, ControlRequest* r) {
  r->rr = s.rr;
  if (!s.rr) {
    return;
  }
  r->response_length = s.response_length;
  r->burst = s.burst;
  const double ms = s.rr_timeout_seconds * 1000 + 0.5;
  r->rr_timeout_ms = ms < 1            ? 1
                     : ms > 0x7fffffff ? 0x7fffffff
                                       : static_cast<std::uint32_t>(ms);
  r->load = s.load;
  r->load_reverse = s.load_reverse;
}

int load_leg_count(const ControlRequest& r) {
  return r.rr ? r.load : 0;
}

bool name_load_leg(const ControlRequest& r, int place, ControlLeg* leg) {
  if (load_leg_count(r) == 0 || place == 0) {
    return false;
  }
  leg->direction = r.load_reverse ? 1 : 0;
  leg->stream = place;
  return true;
}

void plan_leg_round_trips(const ControlRequest& r, int place, TestPlan* p) {
  p->rr = r.rr;
  p->load = 0;
  p->load_stream = false;
  p->load_starts_ns = 0;
  if (!r.rr) {
    return;
  }
  if (load_leg_count(r) == 0 || place == 0) {
    p->response_length = r.response_length > 0 ? r.response_length : r.buflen;
    p->burst = r.burst;
    p->rr_timeout_seconds = r.rr_timeout_ms / 1000.0;
    p->load = r.load;
    return;
  }
  // A bulk stream: the plain test's, its length its own, no lines of its
  // own between the round trips' (its report comes at the end).
  p->rr = false;
  p->load_stream = true;
  p->buflen = load_buflen;
  p->nbuf_given = false;
  p->interval_seconds = 0;
  p->detail = false;
  p->seq = false;
  p->nodelay = false;
  // The sender's share: the three quarters after the round trips' own.
  p->run_seconds = p->sends ? r.run_ms / 1000.0 * 3 / 4 : 0;
  if (p->sends && p->run_seconds <= 0) {
    p->run_seconds = 0.001;
  }
}

void start_load_clock(const ControlRequest& r, std::vector<ControlLeg>& legs) {
  if (load_leg_count(r) == 0) {
    return;
  }
  const std::int64_t starts_ns = net::monotonic_nanoseconds() +
                                 static_cast<std::int64_t>(r.run_ms) * 250000;
  for (ControlLeg& leg : legs) {
    leg.plan.load_starts_ns = starts_ns;
  }
}

void await_load_start(const TestPlan& plan, const RunSockets& sockets) {
  if (!plan.load_stream || plan.load_starts_ns == 0) {
    return;
  }
  for (;;) {
    const std::int64_t left_us =
        (plan.load_starts_ns - net::monotonic_nanoseconds()) / 1000;
    if (left_us <= 0 || net::interrupt_requested() ||
        (sockets.peer_said != nullptr &&
         sockets.peer_said->load() == peer_said_stop)) {
      return;
    }
    net::pause_microseconds(left_us < load_wait_look_us ? left_us
                                                        : load_wait_look_us);
  }
}
