#include "setup/socket.h"

#include <cstdio>
#include <cstdlib>

#include "run/messages.h"
#include "run/settings.h"
#include "setup/endpoints.h"

SOCKET data_socket = INVALID_SOCKET;

constexpr int sockaddr_in_length = 16;

static net::sockaddr* as_sockaddr(net::sockaddr_in* address) {
  return reinterpret_cast<net::sockaddr*>(address);
}

static int set_option(int level, int name, const int* value) {
  return net::setsockopt(data_socket, level, name,
                         reinterpret_cast<const char*>(value), sizeof *value);
}

// Its own line and the Windows Sockets code, not the fatal report: the code
// is what tells a port in use (10048) from other failures.
[[noreturn]] static void bind_failure() {
  std::fprintf(stderr, "bind: %d is the error\n", WSAGetLastError());
  std::perror("bind");
  std::exit(1);
}

static void set_debug_option() {
  static const int one = 1;
  if (settings.debug_option != 0 &&
      set_option(SOL_SOCKET, settings.debug_option, &one) < 0) {
    fatal_error("setsockopt");
  }
}

static void connect_transmitter() {
  static const int one = 1;
  set_debug_option();
  if (settings.nodelay) {
    net::protoent* tcp = net::getprotobyname("tcp");
    if (tcp != nullptr && set_option(tcp->p_proto, TCP_NODELAY, &one) < 0) {
      fatal_error("setsockopt: nodelay");
    }
    progress_note("nodelay");
  }
  if (net::connect(data_socket, as_sockaddr(&remote_endpoint),
                   sockaddr_in_length) < 0) {
    fatal_error("connect");
  }
  progress_note("connect");
}

static void accept_transmitter() {
  net::listen(data_socket, 0);
  set_debug_option();

  net::sockaddr_in accepted;
  int accepted_length = sockaddr_in_length;
  data_socket =
      net::accept(data_socket, as_sockaddr(&accepted), &accepted_length);
  if (data_socket == INVALID_SOCKET) {
    fatal_error("accept");
  }

  net::sockaddr_in peer;
  int peer_length = sockaddr_in_length;
  if (net::getpeername(data_socket, as_sockaddr(&peer), &peer_length) < 0) {
    fatal_error("getpeername");
  }
  std::fprintf(stderr, "wrex-r: accept from %s\n",
               net::inet_ntoa(peer.sin_addr));
}

void establish_socket() {
  data_socket =
      net::socket(AF_INET, settings.use_udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (data_socket == INVALID_SOCKET) {
    fatal_error("socket");
  }
  progress_note("socket");

  if (net::bind(data_socket, as_sockaddr(&local_endpoint),
                sockaddr_in_length) == SOCKET_ERROR) {
    bind_failure();
  }

  if (settings.sockbufsize != 0) {
    if (settings.role == transmit) {
      if (set_option(SOL_SOCKET, SO_SNDBUF, &settings.sockbufsize) < 0) {
        fatal_error("setsockopt: sndbuf");
      }
      progress_note("sndbuf");
    } else {
      if (set_option(SOL_SOCKET, SO_RCVBUF, &settings.sockbufsize) < 0) {
        fatal_error("setsockopt: rcvbuf");
      }
      progress_note("rcvbuf");
    }
  }

  if (settings.use_udp) {
    return;
  }
  if (settings.role == transmit) {
    connect_transmitter();
  } else {
    accept_transmitter();
  }
}
