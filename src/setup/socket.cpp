#include "setup/socket.h"

#include <cstdio>
#include <cstdlib>

#include "run/messages.h"
#include "run/settings.h"
#include "setup/endpoints.h"

net::Socket data_socket = net::no_socket;
net::Socket ipv6_socket = net::no_socket;

// Its own line and the Windows Sockets code, not the fatal report: the code
// is what tells a port in use (10048) from other failures.
[[noreturn]] static void bind_failure(const net::NetError& error) {
  std::fprintf(stderr, "bind: %d is the error\n", error.code);
  std::fprintf(stderr, "bind: %s\n", net::error_text(error));
  std::exit(1);
}

static bool set_socket_debug(net::Socket s, net::NetError* error) {
  return settings.socket_debug == 0 ||
         net::set_option(s, net::Option::debug, 1, error);
}

static void connect_to_receiver() {
  net::NetError error;
  if (!set_socket_debug(data_socket, &error)) {
    fatal_error("setsockopt", error);
  }
  if (settings.nodelay) {
    if (!net::set_option(data_socket, net::Option::no_delay, 1, &error)) {
      fatal_error("setsockopt: nodelay", error);
    }
    progress_note("nodelay");
  }
  if (!net::connect_to(data_socket, remote_endpoint, &error)) {
    fatal_error("connect", error);
  }
  progress_note("connect");
}

// The receiver's IPv6 socket, beside the IPv4 one and on the same port, is
// best effort: where the system has no IPv6 or its port is taken, the
// receiver hears IPv4 alone and says nothing of it.
static void open_ipv6_socket() {
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv6, settings.use_udp, &error);
  if (s == net::no_socket) {
    return;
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
    return;
  }
  ipv6_socket = s;
}

// The first connection of either family is the run's; the listening
// sockets close at once, so a later transmitter is refused instead of
// being taken into a backlog nobody reads.
static void accept_transmitter() {
  net::NetError error;
  net::listen_for(data_socket, 0, &error);
  if (!set_socket_debug(data_socket, &error)) {
    fatal_error("setsockopt", error);
  }
  open_ipv6_socket();

  const net::Socket ipv4_listener = data_socket;
  net::Socket listener = ipv4_listener;
  if (ipv6_socket != net::no_socket) {
    const net::Socket listeners[2] = { ipv4_listener, ipv6_socket };
    int ready = net::wait_readable(listeners, 2, &error);
    if (ready < 0) {
      fatal_error("accept", error);
    }
    listener = listeners[ready];
  }
  net::Endpoint peer;
  data_socket = net::accept_one(listener, &peer, &error);
  if (data_socket == net::no_socket) {
    fatal_error("accept", error);
  }
  net::close_socket(ipv4_listener);
  if (ipv6_socket != net::no_socket) {
    net::close_socket(ipv6_socket);
    ipv6_socket = net::no_socket;
  }

  char text[net::address_text_size];
  net::address_text(peer, text);
  std::fprintf(stderr, "wrex-r: accept from %s\n", text);
}

void establish_socket() {
  net::NetError error;
  const int family =
      settings.role == transmit ? remote_endpoint.family : net::family_ipv4;
  data_socket = net::open_socket(family, settings.use_udp, &error);
  if (data_socket == net::no_socket) {
    fatal_error("socket", error);
  }
  progress_note("socket");

  const std::uint16_t port = settings.role == transmit ? 0 : settings.port;
  if (!net::bind_port(data_socket, family, port, &error)) {
    bind_failure(error);
  }

  if (settings.sockbufsize != 0) {
    if (settings.role == transmit) {
      if (!net::set_option(data_socket, net::Option::send_buffer,
                           settings.sockbufsize, &error)) {
        fatal_error("setsockopt: sndbuf", error);
      }
      progress_note("sndbuf");
    } else {
      if (!net::set_option(data_socket, net::Option::receive_buffer,
                           settings.sockbufsize, &error)) {
        fatal_error("setsockopt: rcvbuf", error);
      }
      progress_note("rcvbuf");
    }
  }

  if (settings.use_udp) {
    if (settings.role == receive) {
      open_ipv6_socket();
    }
    return;
  }
  if (settings.role == transmit) {
    connect_to_receiver();
  } else {
    accept_transmitter();
  }
}
