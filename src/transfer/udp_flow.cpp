#include "transfer/udp_flow.h"

#include "settings/settings.h"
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

bool take_datagram(std::int32_t n, const net::NetError& error,
                   const net::Endpoint& sender, net::Socket s, Flow* flow,
                   TestRecord* record) {
  if (n == 0) {
    return false;
  }
  const bool too_long = n < 0 && error.code == net::code_message_too_long;
  if (n < 0 && !too_long) {
    return true;
  }
  if (flow->known) {
    return net::same_endpoint(sender, flow->sender);
  }
  const bool shunned =
      flow->shunned != nullptr && net::same_endpoint(sender, *flow->shunned);
  if (too_long || shunned) {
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

std::int32_t read_flow_datagram(TestRecord* record, const RunSockets& sockets,
                                char* buffer, std::int32_t length, Flow* flow,
                                std::int64_t wake_us, net::NetError* error) {
  for (;;) {
    net::Socket s = net::no_socket;
    std::int32_t waited = wait_flow_socket(sockets, *flow, wake_us, &s, error);
    if (waited < 0) {
      return waited;
    }
    net::Endpoint sender;
    std::int32_t n =
        settings.skip_rx_copy
            ? counted_datagram_head_read(record, s, buffer,
                                         received_head_length, length, &sender,
                                         nullptr, error)
            : counted_datagram_read(record, s, buffer, length, &sender, error);
    if (n < 0 && wake_us != 0 && net::receive_timed_out(*error)) {
      return flow_read_timed_out;
    }
    if (take_datagram(n, *error, sender, s, flow, record)) {
      return n;
    }
  }
}
