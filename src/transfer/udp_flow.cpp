#include "transfer/udp_flow.h"

#include "settings/allow.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/hello.h"
#include "transfer/counted_io.h"
#include "transfer/zerocopy.h"

constexpr std::int64_t shortage_pause_us = 18000;
// A shortage that outlasts this many pauses (about 5 s) cannot be waited
// out: the system will never take a datagram of this size.
constexpr int shortage_pauses_max = 5000000 / shortage_pause_us;

std::int32_t send_to_receiver(TestRecord* record, net::Socket s,
                              const net::Endpoint& to, const char* buffer,
                              std::int32_t length, net::NetError* error) {
  for (int pauses = 0;; ++pauses) {
    std::int32_t n =
        counted_datagram_write(record, s, buffer, length, to, error);
    if (n >= 0 || error->code != net::code_no_buffer_space ||
        pauses == shortage_pauses_max || net::interrupt_requested()) {
      return n;
    }
    net::pause_microseconds(shortage_pause_us);
  }
}

// A late end marker of the test before, spent from the four its sender
// may still send.
static bool late_end_marker(std::int32_t n, const net::Endpoint& sender,
                            Flow* flow) {
  if (flow->shunned == nullptr || flow->late_markers_left == 0 || n <= 0 ||
      n > marker_length || !net::same_endpoint(sender, *flow->shunned)) {
    return false;
  }
  --flow->late_markers_left;
  return true;
}

bool take_datagram(std::int32_t n, const net::NetError& error,
                   const net::Endpoint& sender, net::Socket s, Flow* flow,
                   TestRecord* record, bool rr_hello) {
  if (n == 0) {
    return false;
  }
  const bool too_long = n < 0 && error.code == net::code_message_too_long;
  if (n < 0 && !too_long) {
    return true;
  }
  // The flow's sender was judged when it founded the flow: its datagrams
  // cost no second look.
  const bool flows = flow->known && net::same_endpoint(sender, flow->sender);
  if (!flows && !allowed(settings.allow, sender)) {
    ++record->disallowed_datagrams;
    return false;
  }
  // --control: only the stream's hello's sender belongs to the test;
  // anyone else's datagrams are counted as they are dropped.
  const bool expected = flow->expected == nullptr ||
                        net::same_endpoint(sender, *flow->expected);
  if (!expected) {
    ++flow->strangers;
    return false;
  }
  if (flow->known) {
    return flows;
  }
  if (too_long || late_end_marker(n, sender, flow)) {
    return false;
  }
  if (settings.serve && n > marker_length && !rr_hello) {
    return false;
  }
  flow->known = true;
  flow->sender = sender;
  flow->socket = s;
  record->peer_known = true;
  record->peer = sender;
  return true;
}

std::int32_t wait_flow_socket(const RunSockets& sockets, const Flow& flow,
                              std::int64_t wake_us, net::Socket* s,
                              net::NetError* error) {
  if (flow.known) {
    *s = flow.socket;
    return 0;
  }
  if (sockets.ipv6_datagram == net::no_socket) {
    *s = sockets.data;
    return 0;
  }
  const net::Socket both[2] = { sockets.data, sockets.ipv6_datagram };
  int ready = wake_us != 0 ? net::wait_readable_for(both, 2, wake_us, error)
                           : net::wait_readable(both, 2, error);
  if (ready == net::wait_timed_out) {
    return flow_read_timed_out;
  }
  if (ready < 0) {
    return -1;
  }
  *s = both[ready];
  return 0;
}

constexpr std::int64_t shortest_flow_silence_us = 1000000;

std::int64_t flow_silence_us(const Flow& flow) {
  const std::int64_t gaps_us = 4 * flow.longest_gap_us;
  return gaps_us > shortest_flow_silence_us ? gaps_us
                                            : shortest_flow_silence_us;
}

// Under --serve, a datagram of the flow's: the clock is read for each one,
// as --seq reads it, to know the flow's gaps.
static void note_arrival(Flow* flow, std::int64_t now_us) {
  if (flow->last_us != 0 && now_us - flow->last_us > flow->longest_gap_us) {
    flow->longest_gap_us = now_us - flow->last_us;
  }
  flow->last_us = now_us;
}

// Under --serve, another sender's datagram of n bytes from sender, dropped:
// true when it is a start marker and the flow's sender has been silent too
// long, which then ends the flow in favour of the newcomer.
static bool displaces_flow(std::int32_t n, const net::Endpoint& sender,
                           net::Socket s, std::int64_t now_us, Flow* flow) {
  // --control: the test is its token's, and no newcomer takes it.
  if (n <= 0 || n > marker_length || flow->last_us == 0 ||
      !allowed(settings.allow, sender) || flow->expected != nullptr) {
    return false;
  }
  if (late_end_marker(n, sender, flow)) {
    return false;
  }
  if (now_us - flow->last_us < flow_silence_us(*flow)) {
    return false;
  }
  flow->displaced = true;
  flow->successor = sender;
  flow->successor_socket = s;
  return true;
}

void note_taken(std::int32_t n, Flow* flow) {
  if (settings.serve && n > 0) {
    note_arrival(flow, net::monotonic_microseconds());
  }
}

std::int32_t judge_dropped(std::int32_t n, const net::Endpoint& sender,
                           net::Socket s, bool was_known, std::int64_t wake_us,
                           Flow* flow, std::int64_t* strays_since_us) {
  if (!was_known || n == 0 || wake_us == 0) {
    return 0;
  }
  const std::int64_t now_us = net::monotonic_microseconds();
  if (settings.serve && displaces_flow(n, sender, s, now_us, flow)) {
    return flow_read_displaced;
  }
  if (*strays_since_us == 0) {
    *strays_since_us = now_us;
  } else if (now_us - *strays_since_us >= wake_us) {
    return flow_read_timed_out;
  }
  return 0;
}

std::int32_t read_flow_datagram(TestRecord* record, const RunSockets& sockets,
                                char* buffer, std::int32_t length, Flow* flow,
                                std::int64_t wake_us, net::NetError* error) {
  const TestPlan& plan = *record->plan;
  std::int64_t strays_since_us = 0;
  for (;;) {
    net::Socket s = net::no_socket;
    std::int32_t waited = wait_flow_socket(sockets, *flow, wake_us, &s, error);
    if (waited < 0) {
      return waited;
    }
    net::Endpoint sender;
    std::int32_t n =
        plan.skip_rx_copy
            ? counted_datagram_head_read(record, s, buffer,
                                         received_head_length, length, &sender,
                                         nullptr, error)
            : counted_datagram_read(record, s, buffer, length, &sender, error);
    if (n < 0 && wake_us != 0 && net::receive_timed_out(*error)) {
      return flow_read_timed_out;
    }
    const bool was_known = flow->known;
    RoundTripHello hello;
    const bool rr_hello = !plan.skip_rx_copy && n == rr_hello_length &&
                          read_rr_hello(buffer, n, false, &hello);
    if (take_datagram(n, *error, sender, s, flow, record, rr_hello)) {
      note_taken(n, flow);
      return n;
    }
    const std::int32_t judged = judge_dropped(n, sender, s, was_known, wake_us,
                                              flow, &strays_since_us);
    if (judged != 0) {
      return judged;
    }
  }
}
