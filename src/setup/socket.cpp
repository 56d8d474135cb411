#include "setup/socket.h"

#include <cstdint>

#include "report/messages.h"
#include "run/settings.h"
#include "setup/endpoints.h"

static bool set_socket_debug(net::Socket s, net::NetError* error) {
  return !settings.socket_debug ||
         net::set_option(s, net::Option::debug, 1, error);
}

static void connect_to_receiver(net::Socket s) {
  net::NetError error;
  if (!set_socket_debug(s, &error)) {
    fatal_error("setsockopt", error);
  }
  if (settings.nodelay) {
    if (!net::set_option(s, net::Option::no_delay, 1, &error)) {
      fatal_error("setsockopt: nodelay", error);
    }
    progress_note("nodelay");
  }
  // Without --connect-timeout the connect is the one blocking call it was.
  const bool connected =
      settings.connect_timeout_seconds > 0
          ? net::connect_within(
                s, remote_endpoint,
                static_cast<std::int64_t>(
                    settings.connect_timeout_seconds * 1e6 + 0.5),
                &error)
          : net::connect_to(s, remote_endpoint, &error);
  if (!connected) {
    fatal_error("connect", error);
  }
  progress_note("connect");
}

// --gso and --gro are asked for and must be had: a run that fell back to
// one call per datagram would measure something else than was asked.
static void set_udp_offload(net::Socket s) {
  net::NetError error;
  if (settings.gso && settings.role == transmit &&
      !net::set_option(s, net::Option::udp_segment, settings.buflen, &error)) {
    fatal_error("setsockopt: gso", error);
  }
  if (settings.gro && settings.role == receive &&
      !net::set_option(s, net::Option::udp_receive_offload, 1, &error)) {
    fatal_error("setsockopt: gro", error);
  }
}

// The receiver's IPv6 socket, beside the IPv4 one and on the same port, is
// best effort: where the system has no IPv6 or its port is taken, the
// receiver hears IPv4 alone and says nothing of it.
static net::Socket open_ipv6_socket() {
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv6, settings.use_udp, &error);
  if (s == net::no_socket) {
    return net::no_socket;
  }
  bool ready = net::bind_port(s, net::family_ipv6, settings.port, &error) &&
               (settings.sockbufsize == 0 ||
                net::set_option(s, net::Option::receive_buffer,
                                settings.sockbufsize, &error));
  if (!settings.use_udp) {
    ready =
        ready && net::listen_for(s, 0, &error) && set_socket_debug(s, &error);
  }
  if (!ready) {
    net::close_socket(s);
    return net::no_socket;
  }
  if (settings.use_udp) {
    set_udp_offload(s);
  }
  return s;
}

// The first connection of either family is the run's. The other listener
// closes before the accept, so the optional IPv6 one never holds the
// descriptor the connection needs; the one taken closes right after, so a
// later transmitter is refused instead of being taken into a backlog
// nobody reads.
static net::Socket accept_transmitter(net::Socket ipv4_listener) {
  net::NetError error;
  net::listen_for(ipv4_listener, 0, &error);
  if (!set_socket_debug(ipv4_listener, &error)) {
    fatal_error("setsockopt", error);
  }
  net::Socket listener = ipv4_listener;
  const net::Socket ipv6_listener = open_ipv6_socket();
  if (ipv6_listener != net::no_socket) {
    const net::Socket listeners[2] = { ipv4_listener, ipv6_listener };
    int ready = net::wait_readable(listeners, 2, &error);
    if (ready < 0) {
      fatal_error("accept", error);
    }
    listener = listeners[ready];
    net::close_socket(listeners[1 - ready]);
  }
  net::Endpoint peer;
  net::Socket connection = net::accept_one(listener, &peer, &error);
  if (connection == net::no_socket) {
    fatal_error("accept", error);
  }
  net::close_socket(listener);
  peer_note(peer);
  return connection;
}

RunSockets establish_socket() {
  net::NetError error;
  const int family =
      settings.role == transmit ? remote_endpoint.family : net::family_ipv4;
  net::Socket s = net::open_socket(family, settings.use_udp, &error);
  if (s == net::no_socket) {
    fatal_error("socket", error);
  }
  progress_note("socket");

  const std::uint16_t port = settings.role == transmit ? 0 : settings.port;
  if (!net::bind_port(s, family, port, &error)) {
    bind_failure(error);
  }

  if (settings.sockbufsize != 0) {
    if (settings.role == transmit) {
      if (!net::set_option(s, net::Option::send_buffer, settings.sockbufsize,
                           &error)) {
        fatal_error("setsockopt: sndbuf", error);
      }
      progress_note("sndbuf");
    } else {
      if (!net::set_option(s, net::Option::receive_buffer,
                           settings.sockbufsize, &error)) {
        fatal_error("setsockopt: rcvbuf", error);
      }
      progress_note("rcvbuf");
    }
  }

  RunSockets sockets;
  if (settings.use_udp) {
    set_udp_offload(s);
    sockets.data = s;
    if (settings.role == receive) {
      sockets.ipv6_datagram = open_ipv6_socket();
    }
  } else if (settings.role == transmit) {
    connect_to_receiver(s);
    sockets.data = s;
  } else {
    sockets.data = accept_transmitter(s);
  }
  return sockets;
}
