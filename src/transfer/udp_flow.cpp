#include "transfer/udp_flow.h"

#include "setup/endpoints.h"
#include "transfer/counted_io.h"

constexpr std::int64_t shortage_pause_us = 18000;
// A shortage that outlasts this many pauses (about 5 s) cannot be waited
// out: the system will never take a datagram of this size.
constexpr int shortage_pauses_max = 5000000 / shortage_pause_us;

std::int32_t send_to_receiver(net::Socket s, const char* buffer,
                                  std::int32_t length, net::NetError* error) {
  for (int pauses = 0;; ++pauses) {
    std::int32_t n =
        counted_datagram_write(s, buffer, length, remote_endpoint, error);
    if (n >= 0 || error->code != net::code_no_buffer_space ||
        pauses == shortage_pauses_max) {
      return n;
    }
    net::pause_microseconds(shortage_pause_us);
  }
}

bool take_datagram(std::int32_t n, const net::NetError& error,
                   const net::Endpoint& sender, net::Socket s, Flow* flow) {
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
  if (too_long) {
    return false;
  }
  flow->known = true;
  flow->sender = sender;
  flow->socket = s;
  return true;
}

net::Socket next_flow_socket(const RunSockets& sockets, const Flow& flow,
                             net::NetError* error) {
  if (flow.known) {
    return flow.socket;
  }
  if (sockets.ipv6_datagram == net::no_socket) {
    return sockets.data;
  }
  const net::Socket both[2] = { sockets.data, sockets.ipv6_datagram };
  int ready = net::wait_readable(both, 2, error);
  if (ready < 0) {
    return net::no_socket;
  }
  return both[ready];
}

std::int32_t read_flow_datagram(const RunSockets& sockets, char* buffer,
                                std::int32_t length, Flow* flow,
                                net::NetError* error) {
  for (;;) {
    net::Socket s = next_flow_socket(sockets, *flow, error);
    if (s == net::no_socket) {
      return -1;
    }
    net::Endpoint sender;
    std::int32_t n = counted_datagram_read(s, buffer, length, &sender, error);
    if (take_datagram(n, *error, sender, s, flow)) {
      return n;
    }
  }
}
