// The Windows layer on its own, for faults the runs of wrex.exe would not
// show: CPU times read the wrong way round, a pause that does not wait, an
// IPv6 socket that takes IPv4's port, an oversized datagram without its
// sender, a bounded wait or receive that does not end, an offload the
// system lacks taken for granted. Run under wine by test_exe_platform.py
// with two free UDP ports; prints each failed check and exits 1 if there
// was one.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

std::int64_t steady_microseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch())
      .count();
}

volatile std::uint64_t burn_sink;

// Work in user space alone: the user time grows, the system time hardly.
void check_cpu_times() {
  std::int64_t user_before = -1;
  std::int64_t system_before = -1;
  check(net::process_cpu_times(&user_before, &system_before),
        "process_cpu_times succeeds");
  std::int64_t user = user_before;
  std::int64_t system = system_before;
  std::int64_t deadline = steady_microseconds() + 20000000;
  std::uint64_t x = 1;
  while (user - user_before < 300000 && steady_microseconds() < deadline) {
    for (int i = 0; i < 1000000; ++i) {
      x = x * 6364136223846793005u + 1442695040888963407u;
    }
    burn_sink = x;
    net::process_cpu_times(&user, &system);
  }
  std::printf("spinning: user +%lld us, system +%lld us\n",
              static_cast<long long>(user - user_before),
              static_cast<long long>(system - system_before));
  check(user - user_before >= 300000, "spinning shows as user time");
  check(system - system_before < (user - user_before) / 3,
        "spinning does not show as system time");
}

// The nanosecond clock is the microsecond one's counter to the
// nanosecond: each microsecond reading, times 1000, lies between two
// nanosecond ones (a clock off by a factor, or another counter, does not).
// Its step is one tick of the counter, at most a microsecond on any
// Windows that runs this program.
void check_nanosecond_clock() {
  bool inside = true;
  for (int i = 0; i < 1000 && inside; ++i) {
    std::int64_t before = net::monotonic_nanoseconds();
    std::int64_t layer_us = net::monotonic_microseconds();
    std::int64_t after = net::monotonic_nanoseconds();
    inside = before / 1000 <= layer_us && layer_us <= after / 1000;
  }
  check(inside, "the nanosecond clock reads the microsecond one's counter");
  const std::int64_t step = net::monotonic_resolution_nanoseconds();
  std::printf("clock step: %lld ns\n", static_cast<long long>(step));
  check(step >= 1 && step <= 1000, "the clock steps by a microsecond or less");
}

void check_clock_and_pause() {
  // The fine timer waits what is asked, not whole milliseconds; a
  // system without it rounds up and waits longer still.
  struct PauseCase {
    std::int64_t microseconds;
    std::int64_t at_least;
  };
  const PauseCase cases[] = {
    { 18000, 18000 },
    { 1, 1 },
    { 2500, 2500 },
  };
  for (const PauseCase& c : cases) {
    // The layer's readings inside the steady clock's, so a preemption
    // between two readings cannot make the layer's interval the longer.
    std::int64_t steady_before = steady_microseconds();
    std::int64_t layer_before = net::monotonic_microseconds();
    net::pause_microseconds(c.microseconds);
    std::int64_t layer_took = net::monotonic_microseconds() - layer_before;
    std::int64_t steady_took = steady_microseconds() - steady_before;
    std::printf("pause %lld us: layer %lld us, steady clock %lld us\n",
                static_cast<long long>(c.microseconds),
                static_cast<long long>(layer_took),
                static_cast<long long>(steady_took));
    // A little slack for the two clocks' own granularity.
    check(steady_took >= c.at_least - 500, "the pause takes its time");
    check(layer_took >= c.at_least - 500 && layer_took <= steady_took + 500,
          "the layer's clock keeps pace with the steady clock");
  }
}

net::Endpoint ipv4(unsigned char a, unsigned char b, unsigned char c,
                   unsigned char d, std::uint16_t port) {
  net::Endpoint e;
  const unsigned char address[4] = { a, b, c, d };
  std::memcpy(e.address, address, 4);
  e.port = port;
  return e;
}

net::Endpoint ipv6(const char* text, std::uint16_t port) {
  net::Endpoint e;
  net::NetError error;
  check(net::look_up_host(text, net::family_ipv6, &e, &error), text);
  e.port = port;
  return e;
}

void check_addresses() {
  net::Endpoint loopback6 = ipv6("::1", 0);
  char text[net::address_text_size];
  net::address_text(loopback6, text);
  check(loopback6.family == net::family_ipv6 && std::strcmp(text, "::1") == 0,
        "::1 is an IPv6 address in its standard form");
  net::Endpoint unknown;
  unknown.family = 0;
  net::address_text(unknown, text);
  check(std::strcmp(text, "?") == 0,
        "an address without a text is \"?\", as on POSIX");
  net::Endpoint scoped = ipv6("fe80::1%1", 0);
  check(scoped.scope_id == 1, "a scope is kept");

  struct SameCase {
    net::Endpoint other;
    bool same;
    const char* why;
  };
  net::Endpoint flow = ipv4(127, 0, 0, 1, 5001);
  net::Endpoint other_scope = ipv6("fe80::1%1", 5001);
  other_scope.scope_id = 2;
  const SameCase same_cases[] = {
    { ipv4(127, 0, 0, 1, 5001), true, "the same endpoint" },
    { ipv4(127, 0, 0, 2, 5001), false, "another address" },
    { ipv4(127, 0, 0, 1, 5002), false, "another port" },
    { ipv6("::ffff:127.0.0.1", 5001), false, "another family" },
  };
  for (const SameCase& c : same_cases) {
    check(net::same_endpoint(flow, c.other) == c.same, c.why);
  }
  check(!net::same_endpoint(ipv6("fe80::1%1", 5001), other_scope),
        "another scope");
}

void check_datagrams(int family, std::uint16_t port,
                     std::uint16_t sender_port) {
  net::NetError error;
  net::Socket receiver = net::open_socket(family, true, &error);
  net::Socket sender = net::open_socket(family, true, &error);
  net::Socket idle = net::open_socket(family, true, &error);
  check(receiver != net::no_socket && sender != net::no_socket &&
            idle != net::no_socket,
        "open_socket");
  check(net::bind_port(receiver, family, port, &error), "bind the receiver");
  check(net::bind_port(sender, family, sender_port, &error), "bind the sender");
  check(net::bind_port(idle, family, 0, &error), "bind any port");

  net::Endpoint to =
      family == net::family_ipv6 ? ipv6("::1", port) : ipv4(127, 0, 0, 1, port);
  net::Endpoint from_sender = to;
  from_sender.port = sender_port;

  static char data[2000];
  check(net::send_datagram(sender, data, 2000, to, &error) == 2000,
        "send a datagram longer than the buffer");
  check(net::send_datagram(sender, data, 100, to, &error) == 100,
        "send one that fits");

  const net::Socket both[] = { idle, receiver };
  check(net::wait_readable(both, 2, &error) == 1,
        "wait_readable names the socket with a datagram");

  static char buffer[1000];
  net::Endpoint heard;
  error = net::NetError();
  // A peek fails the same way and leaves the datagram for the receive.
  check(net::peek_datagram(receiver, buffer, 1000, &heard, &error) == -1 &&
            error.code == net::code_message_too_long,
        "a peek at a datagram longer than the buffer fails with 10040");
  check(net::same_endpoint(heard, from_sender), "the peek names the sender");
  error = net::NetError();
  check(net::receive_datagram(receiver, buffer, 1000, &heard, &error) == -1 &&
            error.code == net::code_message_too_long &&
            error.system == net::code_message_too_long,
        "a datagram longer than the buffer fails with 10040");
  check(net::same_endpoint(heard, from_sender),
        "the failed receive still names the sender");
  heard = net::Endpoint();
  check(net::peek_datagram(receiver, buffer, 1000, &heard, &error) == 100 &&
            net::same_endpoint(heard, from_sender),
        "a peek gives the next datagram and its sender");
  heard = net::Endpoint();
  check(net::receive_datagram(receiver, buffer, 1000, &heard, &error) == 100,
        "the next datagram arrives whole");
  check(net::same_endpoint(heard, from_sender), "and names its sender");

  // No train ever comes: each datagram is its own segment.
  check(net::send_datagram(sender, data, 300, to, &error) == 300,
        "send one more");
  std::int32_t segment_size = -1;
  check(net::receive_datagram_train(receiver, buffer, 1000, &heard,
                                    &segment_size, &error) == 300 &&
            segment_size == 300,
        "receive_datagram_train gives one datagram, its own segment");

  // A receive with a timeout ends when it runs out, and says so.
  check(net::set_receive_timeout(receiver, 50000, &error),
        "set_receive_timeout");
  std::int64_t before = steady_microseconds();
  error = net::NetError();
  check(net::receive_datagram(receiver, buffer, 1000, &heard, &error) == -1 &&
            net::receive_timed_out(error),
        "a receive that ran out of time is receive_timed_out");
  std::int64_t took = steady_microseconds() - before;
  std::printf("receive timeout 50 ms: %lld us, code %d\n",
              static_cast<long long>(took), error.code);
  check(took >= 40000 && took < 5000000, "the receive waits its timeout");
  check(net::set_receive_timeout(receiver, 0, &error),
        "set_receive_timeout 0 clears it");

  // A bounded wait with nothing to read ends when its time has passed.
  const std::int64_t bounds[] = { 0, 1500, 100000 };
  for (std::int64_t bound : bounds) {
    before = steady_microseconds();
    int result = net::wait_readable_for(both, 2, bound, &error);
    took = steady_microseconds() - before;
    std::printf("wait_readable_for %lld us: %d after %lld us\n",
                static_cast<long long>(bound), result,
                static_cast<long long>(took));
    check(result == net::wait_timed_out, "wait_readable_for times out");
    check(took >= bound - 1000 && took < bound + 5000000,
          "wait_readable_for waits its bound");
  }
  check(net::send_datagram(sender, data, 10, to, &error) == 10,
        "send to wake a bounded wait");
  check(net::wait_readable_for(both, 2, 5000000, &error) == 1,
        "wait_readable_for names the socket with a datagram");
  check(net::receive_datagram(receiver, buffer, 1000, &heard, &error) == 10,
        "and it is there");

  net::Socket taken = net::open_socket(family, true, &error);
  error = net::NetError();
  check(!net::bind_port(taken, family, port, &error) &&
            error.code == net::code_address_in_use,
        "a port in use fails with 10048");
  net::close_socket(taken);
  net::close_socket(idle);
  net::close_socket(sender);
  net::close_socket(receiver);
}

// Both families at one port, as the receiver binds them: the IPv6 socket
// must leave IPv4 alone.
void check_ipv6_only(std::uint16_t port) {
  net::NetError error;
  net::Socket four = net::open_socket(net::family_ipv4, false, &error);
  net::Socket six = net::open_socket(net::family_ipv6, false, &error);
  check(net::bind_port(four, net::family_ipv4, port, &error),
        "bind IPv4 at the port");
  check(net::bind_port(six, net::family_ipv6, port, &error),
        "bind IPv6 at the same port");
  net::close_socket(six);
  net::close_socket(four);
}

// Windows offers no offload the tool can use as it expects, and no pacing
// cap: each is refused with 10042, and the text says so.
void check_missing_options() {
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv4, true, &error);
  struct OptionCase {
    net::Option option;
    int value;
    const char* why;
  };
  const OptionCase cases[] = {
    { net::Option::udp_segment, 1472, "udp_segment fails with 10042" },
    { net::Option::udp_receive_offload, 1,
      "udp_receive_offload fails with 10042" },
  };
  for (const OptionCase& c : cases) {
    error = net::NetError();
    check(!net::set_option(s, c.option, c.value, &error) &&
              error.code == net::code_no_protocol_option &&
              error.system == net::code_no_protocol_option,
          c.why);
  }
  const net::ErrorText text = net::error_text(error);
  std::printf("a missing option: %s\n", text.text);
  check(std::strstr(text.text, "error 10042") == nullptr,
        "a missing option has a text of its own");
  error = net::NetError();
  check(!net::set_pacing_rate(s, 125000000, &error) &&
            error.code == net::code_no_protocol_option,
        "set_pacing_rate fails with 10042");
  error = net::NetError();
  std::int64_t unacknowledged = 0;
  check(!net::unacknowledged_bytes(s, &unacknowledged, &error) &&
            error.code == net::code_no_protocol_option,
        "unacknowledged_bytes fails with 10042");
  error = net::NetError();
  net::Endpoint loopback;
  loopback.port = 9;
  loopback.address[0] = 127;
  loopback.address[3] = 1;
  std::int32_t mtu = 0;
  check(!net::path_mtu(loopback, &mtu, &error) &&
            error.code == net::code_no_protocol_option,
        "path_mtu fails with 10042");
  net::close_socket(s);
}

void check_error_texts() {
  const net::NetError refused = { 10061, 10061 };
  check(std::strchr(net::error_text(refused).text, '\n') == nullptr &&
            std::strchr(net::error_text(refused).text, '\r') == nullptr,
        "an error text has no line break");
  // 12345 is no code of any system.
  const net::NetError unknown = { 12345, 12345 };
  check(
      std::strcmp(net::error_text(unknown).text, "Windows Sockets error 12345") == 0,
      "a code without a text is named");
  check(std::strcmp(net::error_text(net::c_library_error(0)).text,
                    std::strerror(0)) == 0,
        "a C library error has the C library's text");
  const char* name = net::error_name(refused);
  check(name != nullptr && std::strcmp(name, "WSAECONNREFUSED") == 0,
        "a socket call's code is named as Windows names it");
  name = net::error_name(net::c_library_error(ENOSPC));
  check(name != nullptr && std::strcmp(name, "ENOSPC") == 0,
        "a C library failure is named by its errno");
  check(net::error_name(unknown) == nullptr, "an unknown code has no name");
}

// The knobs Windows ignores or lets no program set are missing, each with
// its reason; an option it honours is not, and the missing ones fail as
// options the system lacks if set anyway.
void check_knobs() {
  const net::Option missing[] = { net::Option::type_of_service,
                                  net::Option::traffic_class,
                                  net::Option::max_segment,
                                  net::Option::congestion };
  for (net::Option option : missing) {
    check(net::option_missing(option) != nullptr, "a knob Windows lacks");
  }
  check(net::option_missing(net::Option::no_delay) == nullptr,
        "TCP_NODELAY is there");
  net::NetError error;
  net::Socket s = net::open_socket(net::family_ipv4, false, &error);
  check(!net::set_option(s, net::Option::type_of_service, 8, &error) &&
            error.code == net::code_no_protocol_option,
        "IP_TOS is refused as missing");
  check(!net::set_congestion(s, "cubic", &error) &&
            error.code == net::code_no_protocol_option,
        "a congestion control is refused as missing");
  net::Endpoint local;
  local.address[0] = 127;
  local.address[3] = 1;
  check(net::bind_address(s, local, &error), "bind_address to 127.0.0.1");
  net::close_socket(s);
}

}  // namespace

// BCryptGenRandom fills what is asked, differently each time.
void check_random_bytes() {
  unsigned char first[16] = {};
  unsigned char second[16] = {};
  net::NetError error;
  check(net::random_bytes(first, 16, &error) &&
            net::random_bytes(second, 16, &error),
        "random_bytes gives bytes");
  check(std::memcmp(first, second, 16) != 0, "two draws differ");
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: platform_check port sender_port\n");
    return 2;
  }
  std::uint16_t port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::uint16_t sender_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  net::start_platform();
  check_cpu_times();
  check_clock_and_pause();
  check_nanosecond_clock();
  check_addresses();
  check_error_texts();
  check_knobs();
  check_missing_options();
  check_datagrams(net::family_ipv4, port, sender_port);
  check_datagrams(net::family_ipv6, port, sender_port);
  check_ipv6_only(port);
  check_random_bytes();
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
