#include "setup/socket.h"

#include <cstdint>

#include "report/messages.h"
#include "settings/allow.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/hello.h"

static bool set_socket_debug(const TestPlan& plan, net::Socket s,
                             net::NetError* error) {
  return !plan.socket_debug || net::set_option(s, net::Option::debug, 1, error);
}

// --mss and --congestion (TCP) and the --tos or --dscp mark, on a socket
// just bound: before its connect or listen, so the handshake carries them
// and an accepted connection takes them from its listener.
static Failure set_socket_knobs(const TestPlan& plan, net::Socket s,
                                int family) {
  net::NetError error;
  if (!plan.use_udp && plan.mss > 0 &&
      !net::set_option(s, net::Option::max_segment, plan.mss, &error)) {
    return failure_of("setsockopt: mss", error);
  }
  if (!plan.use_udp && plan.congestion != nullptr &&
      !net::set_congestion(s, plan.congestion, &error)) {
    return failure_of("setsockopt: congestion", error);
  }
  const net::Option mark = family == net::family_ipv6
                               ? net::Option::traffic_class
                               : net::Option::type_of_service;
  if (plan.tos >= 0 && !net::set_option(s, mark, plan.tos, &error)) {
    return failure_of("setsockopt: tos", error);
  }
  return Failure();
}

void read_socket_knobs(net::Socket s, int family, TestRecord* record) {
  const TestPlan& plan = *record->plan;
  net::NetError error;
  if (!plan.use_udp) {
    if (!net::read_congestion(s, record->congestion, &error)) {
      record->congestion[0] = '\0';
    }
    int mss = 0;
    if (net::read_option(s, net::Option::max_segment, &mss, &error)) {
      record->mss = mss;
    }
  }
  const net::Option mark = family == net::family_ipv6
                               ? net::Option::traffic_class
                               : net::Option::type_of_service;
  int tos = 0;
  if (plan.tos >= 0 && net::read_option(s, mark, &tos, &error)) {
    record->tos = tos;
  }
}

static Failure connect_to_receiver(const TestPlan& plan, net::Socket s,
                                   const net::Endpoint& receiver) {
  net::NetError error;
  if (!set_socket_debug(plan, s, &error)) {
    return failure_of("setsockopt", error);
  }
  if (plan.nodelay && plan.sends) {
    if (!net::set_option(s, net::Option::no_delay, 1, &error)) {
      return failure_of("setsockopt: nodelay", error);
    }
    progress_note("nodelay");
  }
  // Without --connect-timeout the connect is the one blocking call it was.
  const bool connected =
      plan.connect_timeout_seconds > 0
          ? net::connect_within(s, receiver,
                                static_cast<std::int64_t>(
                                    plan.connect_timeout_seconds * 1e6 + 0.5),
                                &error)
          : net::connect_to(s, receiver, &error);
  if (!connected) {
    return failure_of("connect", error);
  }
  progress_note("connect");
  return plan.reverse ? greet_sender(plan, s, receiver) : Failure();
}

// --gso and --gro are asked for and must be had: a run that fell back to
// one call per datagram would measure something else than was asked.
static Failure set_udp_offload(const TestPlan& plan, net::Socket s) {
  net::NetError error;
  if (plan.gso && plan.sends &&
      !net::set_option(s, net::Option::udp_segment, plan.buflen, &error)) {
    return failure_of("setsockopt: gso", error);
  }
  if (plan.gro && !plan.sends &&
      !net::set_option(s, net::Option::udp_receive_offload, 1, &error)) {
    return failure_of("setsockopt: gro", error);
  }
  return Failure();
}

// IPv4 and UDP headers, or IPv6 and UDP, beside a datagram's data.
constexpr std::int32_t ipv4_udp_headers = 20 + 8;
constexpr std::int32_t ipv6_udp_headers = 40 + 8;

// With --gso the system does not split a datagram too long for the path
// (it fails the send mid-run), so it is refused here where the system can
// say what the path takes.
static Failure check_gso_path(const TestPlan& plan,
                              const net::Endpoint& receiver) {
  std::int32_t mtu = 0;
  net::NetError unknown;
  if (!plan.gso || !net::path_mtu(receiver, &mtu, &unknown)) {
    return Failure();
  }
  const std::int32_t headers =
      receiver.family == net::family_ipv6 ? ipv6_udp_headers : ipv4_udp_headers;
  if (plan.buflen + headers <= mtu) {
    return Failure();
  }
  return failure_of("--gso", net::message_too_long_error());
}

// The receiver's IPv6 socket, beside the IPv4 one and on the same port, is
// best effort: where the system has no IPv6 or its port is taken, the
// receiver hears IPv4 alone and says nothing of it. Only an offload asked
// for and refused on it fails.
static Failure open_ipv6_socket(const TestPlan& plan, std::uint16_t port,
                                net::Socket* ipv6, int backlog = 0) {
  *ipv6 = net::no_socket;
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv6, plan.use_udp, &error);
  if (s == net::no_socket) {
    return Failure();
  }
  const net::Option buffer_option =
      plan.sends ? net::Option::send_buffer : net::Option::receive_buffer;
  bool ready = net::bind_port(s, net::family_ipv6, port, &error) &&
               (plan.sockbufsize == 0 ||
                net::set_option(s, buffer_option, plan.sockbufsize, &error)) &&
               !set_socket_knobs(plan, s, net::family_ipv6).failed();
  if (!plan.use_udp) {
    ready = ready && net::listen_for(s, backlog, &error) &&
            set_socket_debug(plan, s, &error);
  }
  if (!ready) {
    net::close_socket(s);
    return Failure();
  }
  *ipv6 = s;
  return plan.use_udp ? set_udp_offload(plan, s) : Failure();
}

// An accepted connection made ready for the data: with --reverse this side
// sends on it, once the hello has come.
static Failure ready_accepted(const TestPlan& plan, net::Socket connection) {
  if (!plan.sends) {
    return Failure();
  }
  net::NetError error;
  if (plan.nodelay) {
    if (!net::set_option(connection, net::Option::no_delay, 1, &error)) {
      return failure_of("setsockopt: nodelay", error);
    }
    progress_note("nodelay");
  }
  return await_stream_hello(connection);
}

bool turned_away(net::Socket connection, const net::Endpoint& peer) {
  if (allowed(settings.allow, peer)) {
    return false;
  }
  net::close_with_reset(connection);
  not_allowed_note(peer);
  return true;
}

// The first connection of either family is the run's. The other listener
// closes before the accept, so the optional IPv6 one never holds the
// descriptor the connection needs; the one taken closes right after, so a
// later transmitter is refused instead of being taken into a backlog
// nobody reads. Under --parallel it is kept, in sockets, for the other
// streams, with a backlog that holds them all. With --allow the first
// allowed connection is the run's: both listeners stay open until it
// comes, and each one before it is turned away.
static Failure accept_transmitter(net::Socket first_listener, bool ipv6_beside,
                                  TestRecord* record, RunSockets* sockets) {
  const TestPlan& plan = *record->plan;
  net::Socket* connection = &sockets->data;
  net::NetError error;
  net::listen_for(first_listener, plan.streams, &error);
  if (!set_socket_debug(plan, first_listener, &error)) {
    return failure_of("setsockopt", error);
  }
  net::Socket listener = first_listener;
  net::Socket ipv6_listener = net::no_socket;
  if (ipv6_beside) {
    const Failure failure =
        open_ipv6_socket(plan, plan.port, &ipv6_listener, plan.streams);
    if (failure.failed()) {
      return failure;
    }
  }
  const net::Socket listeners[2] = { first_listener, ipv6_listener };
  net::Endpoint peer;
  for (;;) {
    if (ipv6_listener != net::no_socket) {
      int ready = net::wait_readable(listeners, 2, &error);
      if (ready < 0) {
        net::close_socket(ipv6_listener);
        return failure_of("accept", error);
      }
      listener = listeners[ready];
      if (settings.allow.count == 0) {
        net::close_socket(listeners[1 - ready]);
        ipv6_listener = net::no_socket;
      }
    }
    *connection = net::accept_one(listener, &peer, &error);
    if (*connection == net::no_socket) {
      if (ipv6_listener != net::no_socket) {
        net::close_socket(listeners[listener == first_listener ? 1 : 0]);
      }
      return failure_of("accept", error);
    }
    if (!turned_away(*connection, peer)) {
      break;
    }
    *connection = net::no_socket;
  }
  if (ipv6_listener != net::no_socket) {
    net::close_socket(listeners[listener == first_listener ? 1 : 0]);
  }
  if (plan.streams > 1) {
    sockets->listener = listener;
  } else {
    net::close_socket(listener);
  }
  record->peer_known = true;
  record->peer = peer;
  read_socket_knobs(*connection, peer.family, record);
  peer_note(peer);
  return ready_accepted(plan, *connection);
}

static bool same_address(const net::Endpoint& a, const net::Endpoint& b) {
  net::Endpoint b_at_a = b;
  b_at_a.port = a.port;
  return net::same_endpoint(a, b_at_a);
}

Failure accept_stream(net::Socket listener, const net::Endpoint& first_peer,
                      std::int64_t wait_us, TestRecord* record,
                      net::Socket* connection) {
  const TestPlan& plan = *record->plan;
  *connection = net::no_socket;
  const std::int64_t deadline_us = net::monotonic_microseconds() + wait_us;
  net::NetError error;
  for (;;) {
    const std::int64_t left_us = deadline_us - net::monotonic_microseconds();
    const int ready =
        left_us > 0 ? net::wait_readable_for(&listener, 1, left_us, &error)
                    : net::wait_timed_out;
    if (ready == net::wait_timed_out) {
      return Failure();
    }
    if (ready < 0) {
      return failure_of("accept", error);
    }
    net::Endpoint peer;
    net::Socket s = net::accept_one(listener, &peer, &error);
    if (s == net::no_socket) {
      return failure_of("accept", error);
    }
    if (turned_away(s, peer)) {
      continue;
    }
    if (!same_address(first_peer, peer)) {
      net::close_socket(s);  // a stranger's, not one of the test's streams
      continue;
    }
    *connection = s;
    record->peer_known = true;
    record->peer = peer;
    read_socket_knobs(s, peer.family, record);
    peer_note(peer);
    return ready_accepted(plan, s);
  }
}

// What the system made of -b, for the document and for a note when it
// granted less than asked (Linux caps at net.core.wmem_max or rmem_max). A
// size that cannot be read back stays unknown; the run goes on without it.
static void read_granted_buffer(net::Socket s, TestRecord* record) {
  const TestPlan& plan = *record->plan;
  const bool send = plan.sends;
  net::NetError error;
  if (!net::read_buffer_size(
          s, send ? net::Option::send_buffer : net::Option::receive_buffer,
          &record->buffer_size, &error)) {
    return;
  }
  record->buffer_size_known = true;
  if (record->buffer_size.granted < plan.sockbufsize) {
    buffer_capped_note(send ? "sndbuf" : "rcvbuf", plan.sockbufsize,
                       record->buffer_size.granted);
  }
}

// The run's first socket, bound to local and with its buffer size and
// knobs, each step noted as it is done; the size granted goes into record
// where there is one. Without specific it binds every address of local's
// family at its port (0: any). A failed bind is the receiver's two-line
// bind failure, or with bind_label the failure of that label.
static Failure open_bound_socket(const TestPlan& plan,
                                 const net::Endpoint& local, bool specific,
                                 const char* bind_label, TestRecord* record,
                                 net::Socket* socket) {
  net::NetError error;
  net::Socket s = net::open_socket(local.family, plan.use_udp, &error);
  if (s == net::no_socket) {
    return failure_of("socket", error);
  }
  *socket = s;
  progress_note("socket");

  if (!(specific ? net::bind_address(s, local, &error)
                 : net::bind_port(s, local.family, local.port, &error))) {
    if (bind_label != nullptr) {
      return failure_of(bind_label, error);
    }
    Failure failure = failure_of("bind", error);
    failure.bind = true;
    return failure;
  }

  if (plan.sockbufsize != 0) {
    if (plan.sends) {
      if (!net::set_option(s, net::Option::send_buffer, plan.sockbufsize,
                           &error)) {
        return failure_of("setsockopt: sndbuf", error);
      }
      progress_note("sndbuf");
    } else {
      if (!net::set_option(s, net::Option::receive_buffer, plan.sockbufsize,
                           &error)) {
        return failure_of("setsockopt: rcvbuf", error);
      }
      progress_note("rcvbuf");
    }
    if (record != nullptr) {
      read_granted_buffer(s, record);
    }
  }
  return set_socket_knobs(plan, s, local.family);
}

// Where a side binds its first socket: local, one address (specific) or
// every address of local's family, and whether an IPv6 socket comes beside
// it on the same port.
struct LocalPlan {
  net::Endpoint local;
  bool specific = false;
  bool ipv6_beside = false;
};

// The listening side's: its --bind address alone, or every address of the
// one family --ipv4 or --ipv6 names, or else IPv4's with IPv6's beside.

static Failure plan_listening(const TestPlan& plan, std::uint16_t port,
                              LocalPlan* where) {
  *where = LocalPlan();
  const Failure failure =
      listening_address(plan, &where->local, &where->specific);
  if (failure.failed()) {
    return failure;
  }
  if (!where->specific) {
    where->local.family = plan.family != 0 ? plan.family : net::family_ipv4;
    where->ipv6_beside = plan.family == 0;
  }
  where->local.port = port;
  return Failure();
}

// The connecting side's source: its --bind address, its --cport (stream k
// of --parallel the k-1th past it), or the system's choice of both.
static net::Endpoint connecting_source(const TestPlan& plan,
                                       const RunEndpoints& endpoints,
                                       bool* specific) {
  net::Endpoint local;
  if (endpoints.local_given) {
    local = endpoints.local;
  }
  local.family = endpoints.remote.family;
  local.port = 0;
  if (plan.cport > 0) {
    const int stream = plan.stream > 0 ? plan.stream - 1 : 0;
    local.port = static_cast<std::uint16_t>(plan.cport + stream);
  }
  *specific = endpoints.local_given || plan.cport > 0;
  return local;
}

Failure establish_socket(const RunEndpoints& endpoints, TestRecord* record,
                         RunSockets* sockets) {
  const TestPlan& plan = *record->plan;
  *sockets = RunSockets();
  LocalPlan where;
  const char* bind_label = nullptr;
  if (plan.connects) {
    where.local = connecting_source(plan, endpoints, &where.specific);
    // The transmitter's own choices are named when they fail.
    bind_label = plan.cport > 0          ? "--cport"
                 : endpoints.local_given ? "--bind"
                                         : nullptr;
  } else {
    const Failure planned = plan_listening(
        plan, static_cast<std::uint16_t>(plan.port + plan.port_offset), &where);
    if (planned.failed()) {
      return planned;
    }
  }
  net::Socket s = net::no_socket;
  const Failure bound = open_bound_socket(plan, where.local, where.specific,
                                          bind_label, record, &s);
  if (bound.failed()) {
    return bound;
  }

  if (plan.use_udp) {
    sockets->data = s;
    read_socket_knobs(s, where.local.family, record);
    Failure failure = set_udp_offload(plan, s);
    if (!failure.failed() && plan.connects) {
      failure = check_gso_path(plan, endpoints.remote);
    }
    if (failure.failed()) {
      return failure;
    }
    if (plan.connects) {
      return plan.reverse ? greet_sender(plan, s, endpoints.remote) : failure;
    }
    if (where.ipv6_beside) {
      failure =
          open_ipv6_socket(plan, where.local.port, &sockets->ipv6_datagram);
    }
    // Under --parallel every stream's port is bound before any hello.
    if (failure.failed() || !plan.reverse || plan.one_of_several) {
      return failure;
    }
    return await_datagram_hello(sockets, record, -1, nullptr);
  }
  if (plan.connects) {
    sockets->data = s;
    const Failure failure = connect_to_receiver(plan, s, endpoints.remote);
    if (!failure.failed()) {
      read_socket_knobs(s, where.local.family, record);
    }
    return failure;
  }
  return accept_transmitter(s, where.ipv6_beside, record, sockets);
}

void close_run_sockets(const RunSockets& sockets) {
  for (const net::Socket s :
       { sockets.data, sockets.ipv6_datagram, sockets.listener }) {
    if (s != net::no_socket) {
      net::close_socket(s);
    }
  }
}

Failure open_listeners(const TestPlan& plan, int backlog,
                       RunListeners* listeners) {
  *listeners = RunListeners();
  LocalPlan where;
  const Failure planned = plan_listening(plan, plan.port, &where);
  if (planned.failed()) {
    return planned;
  }
  net::Socket* first = &listeners->ipv4;
  const Failure bound = open_bound_socket(plan, where.local, where.specific,
                                          nullptr, nullptr, first);
  if (bound.failed()) {
    return bound;
  }
  net::NetError error;
  if (!net::listen_for(*first, backlog, &error)) {
    return failure_of("listen", error);
  }
  if (!set_socket_debug(plan, *first, &error)) {
    return failure_of("setsockopt", error);
  }
  return where.ipv6_beside
             ? open_ipv6_socket(plan, plan.port, &listeners->ipv6, backlog)
             : Failure();
}

void close_listeners(const RunListeners& listeners) {
  if (listeners.ipv4 != net::no_socket) {
    net::close_socket(listeners.ipv4);
  }
  if (listeners.ipv6 != net::no_socket) {
    net::close_socket(listeners.ipv6);
  }
}
