// The least a sender or receiver can do per buffer: one blocking socket call
// and a loop test, on the same calls wrex makes (send and recv for TCP,
// sendto on an unconnected socket and recvfrom for UDP), from a buffer on a
// page boundary. The benchmark compares wrex against it.
//
//   wrex_floor -r tcp|udp|tcp-discard|tcp-rr PORT BUFLEN
//   wrex_floor -t tcp|udp|tcp-sendfile HOST PORT BUFLEN COUNT
//   wrex_floor -t tcp-rr HOST PORT BUFLEN SECONDS
//
// tcp-sendfile and tcp-discard are the paths of wrex's --zerocopy and
// --skip-rx-copy: each buffer one sendfile of BUFLEN bytes from offset 0
// of a memory file holding it, each read one recv with MSG_TRUNC.
//
// tcp-rr is the ping-pong of wrex's --rr: the transmitter sends a request
// of BUFLEN bytes and waits for the whole response of BUFLEN bytes before
// it sends the next, for SECONDS; the receiver answers each whole request
// at once. Both set TCP_NODELAY. Its transmitter prints "TRANSACTIONS
// SECONDS P50_US P99_US MEAN_US": the round trips it completed, the time
// they took, two percentiles of them from every round trip, sorted, and
// their mean (back to back, the time over their count).
//
// Each side prints one line, "BYTES SECONDS": the bytes it moved and the
// time its loop took. The transmitter times from after connect to the return
// of its last write; the UDP receiver from its start marker to its end
// marker, counting only datagrams longer than a marker, as wrex does; it
// exits with status 3 when no datagram comes for 3 seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

constexpr int marker_length = 4;
constexpr int end_markers = 5;
constexpr std::size_t page_bytes = 4096;
constexpr int lost_markers_status = 3;

static double now_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] static void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

[[noreturn]] static void usage() {
  std::fputs(
      "usage: wrex_floor -r tcp|udp|tcp-discard|tcp-rr PORT BUFLEN\n"
      "       wrex_floor -t tcp|udp|tcp-sendfile HOST PORT BUFLEN COUNT\n"
      "       wrex_floor -t tcp-rr HOST PORT BUFLEN SECONDS\n",
      stderr);
  std::exit(1);
}

static long parse_number(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low ||
      value > high) {
    usage();
  }
  return value;
}

static double parse_seconds(const char* text) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value > 0) ||
      value > 3600) {
    usage();
  }
  return value;
}

static char* page_buffer(std::size_t length) {
  void* block = nullptr;
  if (posix_memalign(&block, page_bytes, length) != 0) {
    die("posix_memalign");
  }
  return static_cast<char*>(block);
}

static void print_result(double bytes, double seconds) {
  std::printf("%.0f %.9f\n", bytes, seconds);
}

static void receive_tcp(int listener, char* buffer, std::size_t length,
                        bool discard) {
  int s = accept(listener, nullptr, nullptr);
  if (s < 0) {
    die("accept");
  }
  double bytes = 0;
  double start = now_seconds();
  ssize_t n;
  const int flags = discard ? MSG_TRUNC : 0;
  while ((n = recv(s, buffer, length, flags)) > 0) {
    bytes += static_cast<double>(n);
  }
  double seconds = now_seconds() - start;
  if (n < 0) {
    die("recv");
  }
  print_result(bytes, seconds);
}

static std::uint64_t now_nanoseconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

static void set_nodelay(int s) {
  int on = 1;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    die("setsockopt TCP_NODELAY");
  }
}

// Reads exactly length bytes; false on the peer's end before the first.
static bool receive_whole(int s, char* buffer, std::size_t length) {
  std::size_t have = 0;
  while (have < length) {
    ssize_t n = recv(s, buffer + have, length - have, 0);
    if (n == 0 && have == 0) {
      return false;
    }
    if (n == 0) {
      std::fputs("wrex_floor: the peer ended inside a message\n", stderr);
      std::exit(1);
    }
    if (n < 0) {
      die("recv");
    }
    have += static_cast<std::size_t>(n);
  }
  return true;
}

static void send_whole(int s, const char* buffer, std::size_t length) {
  std::size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(s, buffer + sent, length - sent, 0);
    if (n <= 0) {
      die("send");
    }
    sent += static_cast<std::size_t>(n);
  }
}

static void answer_tcp(int listener, char* buffer, std::size_t length) {
  int s = accept(listener, nullptr, nullptr);
  if (s < 0) {
    die("accept");
  }
  set_nodelay(s);
  double bytes = 0;
  double start = now_seconds();
  while (receive_whole(s, buffer, length)) {
    bytes += static_cast<double>(length);
    send_whole(s, buffer, length);
  }
  print_result(bytes, now_seconds() - start);
}

static void receive_udp(int s, char* buffer, std::size_t length) {
  double bytes = 0;
  double start = now_seconds();
  bool marker_seen = false;
  for (;;) {
    struct sockaddr_in sender;
    socklen_t sender_length = sizeof sender;
    ssize_t n =
        recvfrom(s, buffer, length, 0,
                 reinterpret_cast<struct sockaddr*>(&sender), &sender_length);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Every end marker was lost in a full receive buffer; the driver
      // runs the pair again.
      std::fputs("wrex_floor: end markers lost\n", stderr);
      std::exit(lost_markers_status);
    }
    if (n < 0) {
      die("recvfrom");
    }
    if (n > marker_length) {
      bytes += static_cast<double>(n);
      continue;
    }
    if (marker_seen) {
      break;
    }
    marker_seen = true;
    start = now_seconds();
  }
  print_result(bytes, now_seconds() - start);
}

static void run_receiver(bool udp, bool discard, bool answer, long port,
                         std::size_t length) {
  int s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (s < 0) {
    die("socket");
  }
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<unsigned short>(port));
  if (bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    die("bind");
  }
  char* buffer = page_buffer(length);
  if (udp) {
    // A lost end marker must not leave the receiver waiting for ever.
    struct timeval limit = { 3, 0 };
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    receive_udp(s, buffer, length);
    return;
  }
  if (listen(s, 1) != 0) {
    die("listen");
  }
  if (answer) {
    answer_tcp(s, buffer, length);
    return;
  }
  receive_tcp(s, buffer, length, discard);
}

// The buffer in a memory file, for sendfile.
static int memory_file(const char* buffer, std::size_t length) {
  int file = memfd_create("wrex-floor", 0);
  if (file < 0) {
    die("memfd_create");
  }
  if (write(file, buffer, length) != static_cast<ssize_t>(length)) {
    die("write");
  }
  return file;
}

// The round trip at percent of the sorted samples, nearest rank.
static double percentile_us(const std::vector<std::uint64_t>& sorted,
                            double percent) {
  if (sorted.empty()) {
    return 0;
  }
  std::size_t rank = static_cast<std::size_t>(
      percent / 100 * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::min(std::max<std::size_t>(rank, 1), sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1e3;
}

static void ping_pong(const char* host, long port, std::size_t length,
                      double seconds) {
  struct sockaddr_in remote;
  std::memset(&remote, 0, sizeof remote);
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<unsigned short>(port));
  if (inet_pton(AF_INET, host, &remote.sin_addr) != 1) {
    usage();
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    die("socket");
  }
  set_nodelay(s);
  if (connect(s, reinterpret_cast<struct sockaddr*>(&remote),
              sizeof remote) != 0) {
    die("connect");
  }
  char* buffer = page_buffer(length);
  for (std::size_t i = 0; i < length; ++i) {
    buffer[i] = static_cast<char>(' ' + i % 95);
  }
  // Room for a million round trips a second; more only grows the vector.
  std::vector<std::uint64_t> round_trips;
  round_trips.reserve(static_cast<std::size_t>(seconds * 1e6));
  const std::uint64_t start = now_nanoseconds();
  const std::uint64_t end = start + static_cast<std::uint64_t>(seconds * 1e9);
  std::uint64_t sent_at = start;
  while (sent_at < end) {
    send_whole(s, buffer, length);
    if (!receive_whole(s, buffer, length)) {
      std::fputs("wrex_floor: the receiver ended\n", stderr);
      std::exit(1);
    }
    const std::uint64_t now = now_nanoseconds();
    round_trips.push_back(now - sent_at);
    sent_at = now;
  }
  const double took = static_cast<double>(sent_at - start) / 1e9;
  std::sort(round_trips.begin(), round_trips.end());
  const double mean_us =
      round_trips.empty()
          ? 0
          : took * 1e6 / static_cast<double>(round_trips.size());
  std::printf("%zu %.9f %.3f %.3f %.3f\n", round_trips.size(), took,
              percentile_us(round_trips, 50), percentile_us(round_trips, 99),
              mean_us);
}

static void run_transmitter(bool udp, bool from_file, const char* host,
                            long port, std::size_t length, long count) {
  struct sockaddr_in remote;
  std::memset(&remote, 0, sizeof remote);
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<unsigned short>(port));
  if (inet_pton(AF_INET, host, &remote.sin_addr) != 1) {
    usage();
  }
  const struct sockaddr* to = reinterpret_cast<struct sockaddr*>(&remote);
  int s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (s < 0) {
    die("socket");
  }
  if (!udp && connect(s, to, sizeof remote) != 0) {
    die("connect");
  }
  char* buffer = page_buffer(length);
  for (std::size_t i = 0; i < length; ++i) {
    buffer[i] = static_cast<char>(' ' + i % 95);
  }
  const ssize_t want = static_cast<ssize_t>(length);
  const int file = from_file ? memory_file(buffer, length) : -1;
  double bytes = 0;
  double start = now_seconds();
  if (udp) {
    sendto(s, buffer, marker_length, 0, to, sizeof remote);
    for (long i = 0; i < count; ++i) {
      ssize_t n;
      do {
        n = sendto(s, buffer, length, 0, to, sizeof remote);
      } while (n < 0 && errno == ENOBUFS);
      if (n != want) {
        die("sendto");
      }
      bytes += static_cast<double>(n);
    }
    for (int i = 0; i < end_markers; ++i) {
      sendto(s, buffer, marker_length, 0, to, sizeof remote);
    }
  } else if (from_file) {
    for (long i = 0; i < count; ++i) {
      off_t offset = 0;
      if (sendfile(s, file, &offset, length) != want) {
        die("sendfile");
      }
      bytes += static_cast<double>(want);
    }
  } else {
    for (long i = 0; i < count; ++i) {
      if (send(s, buffer, length, 0) != want) {
        die("send");
      }
      bytes += static_cast<double>(want);
    }
  }
  print_result(bytes, now_seconds() - start);
}

int main(int argc, char* argv[]) {
  if (argc < 5) {
    usage();
  }
  bool transmit = std::strcmp(argv[1], "-t") == 0;
  if (!transmit && std::strcmp(argv[1], "-r") != 0) {
    usage();
  }
  bool udp = std::strcmp(argv[2], "udp") == 0;
  bool from_file = transmit && std::strcmp(argv[2], "tcp-sendfile") == 0;
  bool discard = !transmit && std::strcmp(argv[2], "tcp-discard") == 0;
  bool answer = std::strcmp(argv[2], "tcp-rr") == 0;
  if (!udp && !from_file && !discard && !answer &&
      std::strcmp(argv[2], "tcp") != 0) {
    usage();
  }
  if (transmit) {
    if (argc != 7) {
      usage();
    }
    if (answer) {
      ping_pong(argv[3], parse_number(argv[4], 1, 65535),
                static_cast<std::size_t>(
                    parse_number(argv[5], 1, 64 * 1024 * 1024)),
                parse_seconds(argv[6]));
      return 0;
    }
    long port = parse_number(argv[4], 1, 65535);
    long length =
        parse_number(argv[5], udp ? marker_length + 1 : 1, 64 * 1024 * 1024);
    long count = parse_number(argv[6], 0, 1L << 40);
    run_transmitter(udp, from_file, argv[3], port,
                    static_cast<std::size_t>(length), count);
  } else {
    if (argc != 5) {
      usage();
    }
    long port = parse_number(argv[3], 1, 65535);
    long length = parse_number(argv[4], 1, 64 * 1024 * 1024);
    run_receiver(udp, discard, answer, port, static_cast<std::size_t>(length));
  }
  return 0;
}
