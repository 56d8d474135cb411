#include "transfer/counted_io.h"

#include <cstdio>

#include "measure/totals.h"

constexpr std::int64_t shortage_pause_us = 18000;

std::int32_t counted_read(net::Socket s, char* buffer, std::int32_t length,
                          net::NetError* error) {
  std::int32_t n = net::receive_bytes(s, buffer, length, error);
  ++totals.io_calls;  // a failed call is still a call
  return n;
}

std::int32_t counted_block_read(net::Socket s, char* buffer,
                                std::int32_t length, net::NetError* error) {
  std::int32_t gathered = 0;
  do {
    std::int32_t n =
        counted_read(s, buffer + gathered, length - gathered, error);
    if (n < 0) {
      std::fprintf(stderr, "wrex_mread: %s\n", net::error_text(*error));
      return -1;
    }
    if (n == 0) {
      return gathered;
    }
    gathered += n;
  } while (gathered < length);
  return gathered;
}

// The flow belongs to the sender of the first datagram taken; a stray
// sender can neither end nor skew the measurement. A datagram too long for
// the buffer is no flow's first (that is a marker), so before the flow is
// known, and from anyone else after, it is dropped like any stray. One
// read: false when the datagram was dropped.
static bool take_datagram(net::Socket s, char* buffer, std::int32_t length,
                          FlowSender* flow, std::int32_t* n,
                          net::NetError* error) {
  net::Endpoint sender;
  *n = net::receive_datagram(s, buffer, length, &sender, error);
  ++totals.io_calls;
  const bool too_long = *n < 0 && error->code == net::code_message_too_long;
  if (*n < 0 && !too_long) {
    return true;
  }
  if (flow->known) {
    return net::same_endpoint(sender, flow->sender);
  }
  if (too_long) {
    return false;
  }
  flow->sender = sender;
  flow->known = true;
  return true;
}

std::int32_t counted_datagram_read(net::Socket s, char* buffer,
                                   std::int32_t length, FlowSender* flow,
                                   net::NetError* error) {
  std::int32_t n = 0;
  while (!take_datagram(s, buffer, length, flow, &n, error)) {
  }
  return n;
}

std::int32_t counted_first_datagram(const net::Socket* sockets, int count,
                                    char* buffer, std::int32_t length,
                                    FlowSender* flow, net::Socket* flow_socket,
                                    net::NetError* error) {
  std::int32_t n = 0;
  for (;;) {
    int ready = net::wait_readable(sockets, count, error);
    if (ready < 0) {
      return -1;
    }
    if (take_datagram(sockets[ready], buffer, length, flow, &n, error)) {
      *flow_socket = sockets[ready];
      return n;
    }
  }
}

std::int32_t counted_write(net::Socket s, const char* buffer,
                           std::int32_t length, net::NetError* error) {
  std::int32_t n = net::send_bytes(s, buffer, length, error);
  ++totals.io_calls;
  return n;
}

std::int32_t counted_datagram_write(net::Socket s, const char* buffer,
                                    std::int32_t length,
                                    const net::Endpoint& to,
                                    net::NetError* error) {
  for (;;) {
    std::int32_t n = net::send_datagram(s, buffer, length, to, error);
    ++totals.io_calls;
    if (n >= 0 || error->code != net::code_no_buffer_space) {
      return n;
    }
    // A shortage is no fault of the run: wait it out.
    net::pause_microseconds(shortage_pause_us);
  }
}

// Stored where the compiler must assume it is read, so the walk over the
// received bytes cannot be optimised away.
static volatile std::uint32_t touch_sum;

void touch_bytes(const char* buffer, std::int32_t length) {
  std::uint32_t sum = 0;  // unsigned: a long block must wrap, not overflow
  for (std::int32_t i = 0; i < length; ++i) {
    sum += static_cast<std::uint32_t>(static_cast<signed char>(buffer[i]));
  }
  touch_sum = sum;
}
