#include "setup/hello.h"

#include <cstring>

#include "settings/settings.h"

const char hello_bytes[hello_length] = { 'w', 'r', 'x', '\n' };

constexpr std::int64_t stream_hello_wait_us = 5000000;
constexpr std::int64_t datagram_hello_spacing_us = 1000000;
constexpr int datagram_hellos = 5;

static const char no_sender[] =
    "nothing came from the sender: give --reverse on both sides";
static const char no_hello[] =
    "no hello from the receiver: give --reverse on both sides";
static const char both_send[] =
    "the other side sends too: give --reverse on both sides";

static Failure send_hellos(net::Socket s, const net::Endpoint& to, bool wait) {
  const int hellos = settings.use_udp ? datagram_hellos : 1;
  const std::int64_t wait_us =
      settings.use_udp ? datagram_hello_spacing_us : stream_hello_wait_us;
  net::NetError error;
  for (int i = 0; i < hellos; ++i) {
    const std::int32_t n =
        settings.use_udp
            ? net::send_datagram(s, hello_bytes, hello_length, to, &error)
            : net::send_bytes(s, hello_bytes, hello_length, &error);
    if (n != hello_length) {
      return failure_of("hello", error);
    }
    if (!wait) {
      return Failure();
    }
    const int ready = net::wait_readable_for(&s, 1, wait_us, &error);
    if (ready >= 0) {
      return Failure();
    }
    if (ready != net::wait_timed_out) {
      return failure_of("hello", error);
    }
  }
  return failure_because("reverse", no_sender);
}

Failure greet_sender(net::Socket s, const net::Endpoint& to) {
  return send_hellos(s, to, settings.streams == 0);
}

Failure await_first_data(net::Socket s, const net::Endpoint& to) {
  if (settings.use_udp) {
    return send_hellos(s, to, true);
  }
  net::NetError error;
  const int ready = net::wait_readable_for(&s, 1, stream_hello_wait_us, &error);
  if (ready == net::wait_timed_out) {
    return failure_because("reverse", no_sender);
  }
  return ready < 0 ? failure_of("hello", error) : Failure();
}

Failure await_stream_hello(net::Socket s) {
  char got[hello_length];
  std::int32_t have = 0;
  const std::int64_t deadline_us =
      net::monotonic_microseconds() + stream_hello_wait_us;
  net::NetError error;
  while (have < hello_length) {
    const std::int64_t left_us = deadline_us - net::monotonic_microseconds();
    const int ready = left_us > 0
                          ? net::wait_readable_for(&s, 1, left_us, &error)
                          : net::wait_timed_out;
    if (ready == net::wait_timed_out) {
      return failure_because("reverse", no_hello);
    }
    if (ready < 0) {
      return failure_of("hello", error);
    }
    const std::int32_t n =
        net::receive_bytes(s, got + have, hello_length - have, &error);
    if (n < 0) {
      return failure_of("hello", error);
    }
    if (n == 0) {
      return failure_because("reverse", no_hello);
    }
    if (std::memcmp(got + have, hello_bytes + have,
                    static_cast<std::size_t>(n)) != 0) {
      return failure_because("reverse", both_send);
    }
    have += n;
  }
  return Failure();
}

Failure await_datagram_hello(RunSockets* sockets, TestRecord* record) {
  const net::Socket both[2] = { sockets->data, sockets->ipv6_datagram };
  const int count = sockets->ipv6_datagram == net::no_socket ? 1 : 2;
  net::NetError error;
  const int ready = net::wait_readable(both, count, &error);
  if (ready < 0) {
    return failure_of("hello", error);
  }
  // Room for one byte past the hello, so a longer datagram is told apart.
  char got[hello_length + 1];
  net::Endpoint sender;
  const std::int32_t n =
      net::receive_datagram(both[ready], got, sizeof got, &sender, &error);
  if (n < 0 && error.code != net::code_message_too_long) {
    return failure_of("hello", error);
  }
  if (n != hello_length || std::memcmp(got, hello_bytes, hello_length) != 0) {
    return failure_because("reverse", both_send);
  }
  if (count == 2) {
    net::close_socket(both[1 - ready]);
  }
  sockets->data = both[ready];
  sockets->ipv6_datagram = net::no_socket;
  sockets->receiver = sender;
  record->peer_known = true;
  record->peer = sender;
  return Failure();
}
