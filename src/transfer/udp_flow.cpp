#include "transfer/udp_flow.h"

#include "report/json.h"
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

// Whether a datagram just read belongs to the flow, which the first one
// taken founds. An empty one is neither data nor a marker and no
// transmitter sends it, so it is dropped from anyone. One too long for the
// buffer is no flow's first (that is a marker), so before the flow is
// known, and from anyone else after, it is dropped like any stray; a
// failure of another kind is the flow's.
static bool take_datagram(std::int32_t n, const net::NetError& error,
                          const net::Endpoint& sender, net::Socket s,
                          Flow* flow) {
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
  note_peer(sender);
  return true;
}

std::int32_t read_flow_datagram(const RunSockets& sockets, char* buffer,
                                std::int32_t length, Flow* flow,
                                std::int64_t wake_us, net::NetError* error) {
  const net::Socket both[2] = { sockets.data, sockets.ipv6_datagram };
  const bool either = !flow->known && sockets.ipv6_datagram != net::no_socket;
  for (;;) {
    net::Socket s = flow->known ? flow->socket : sockets.data;
    if (either) {
      int ready = wake_us != 0 ? net::wait_readable_for(both, 2, wake_us, error)
                               : net::wait_readable(both, 2, error);
      if (ready == net::wait_timed_out) {
        return flow_read_timed_out;
      }
      if (ready < 0) {
        return -1;
      }
      s = both[ready];
    }
    net::Endpoint sender;
    std::int32_t n = counted_datagram_read(s, buffer, length, &sender, error);
    if (n < 0 && wake_us != 0 && net::receive_timed_out(*error)) {
      return flow_read_timed_out;
    }
    if (take_datagram(n, *error, sender, s, flow)) {
      return n;
    }
  }
}

