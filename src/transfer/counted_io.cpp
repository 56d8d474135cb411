#include "transfer/counted_io.h"

#include <cerrno>
#include <cstdio>

#include "measure/totals.h"
#include "run/settings.h"
#include "setup/endpoints.h"

constexpr int sockaddr_in_length = 16;
constexpr std::int32_t shortage_pause_us = 18000;

// The UDP flow belongs to the sender of the first datagram taken; a stray
// sender can neither end nor skew the measurement.
static bool flow_sender_known = false;
static net::sockaddr_in flow_sender;

static bool from_flow_sender(const net::sockaddr_in& sender) {
  if (!flow_sender_known) {
    flow_sender = sender;
    flow_sender_known = true;
    return true;
  }
  return sender.sin_addr.s_addr == flow_sender.sin_addr.s_addr &&
         sender.sin_port == flow_sender.sin_port;
}

static std::int32_t read_datagram(SOCKET s, char* buffer, std::int32_t length) {
  for (;;) {
    net::sockaddr_in sender;
    int sender_length = sockaddr_in_length;
    int n = net::recvfrom(s, buffer, length, 0,
                          reinterpret_cast<net::sockaddr*>(&sender),
                          &sender_length);
    ++totals.io_calls;
    if (n < 0 || from_flow_sender(sender)) {
      return n;
    }
  }
}

// Stored where the compiler must assume it is read, so the walk over the
// received bytes cannot be optimised away.
static volatile std::uint32_t touch_sum;

static void touch_bytes(const char* buffer, std::int32_t n) {
  std::uint32_t sum = 0;  // unsigned: a long block must wrap, not overflow
  for (std::int32_t i = 0; i < n; ++i) {
    sum += static_cast<std::uint32_t>(static_cast<signed char>(buffer[i]));
  }
  touch_sum = sum;
}

std::int32_t counted_read(SOCKET s, char* buffer, std::int32_t length) {
  if (settings.use_udp) {
    return read_datagram(s, buffer, length);
  }
  std::int32_t n;
  if (settings.full_blocks) {
    n = wrex_mread(s, buffer, length);
  } else {
    n = net::recv(s, buffer, length, 0);
    ++totals.io_calls;
  }
  if (settings.touch_data && n > 0) {
    touch_bytes(buffer, n);
  }
  return n;
}

std::int32_t wrex_mread(SOCKET s, char* buffer, std::int32_t length) {
  std::int32_t gathered = 0;
  do {
    int n = net::recv(s, buffer + gathered, length - gathered, 0);
    ++totals.io_calls;
    if (n < 0) {
      std::perror("wrex_mread");
      return -1;
    }
    if (n == 0) {
      return gathered;
    }
    gathered += n;
  } while (gathered < length);
  return gathered;
}

std::int32_t counted_write(SOCKET s, const char* buffer, std::int32_t length) {
  if (!settings.use_udp) {
    int n = net::send(s, buffer, length, 0);
    ++totals.io_calls;
    return n;
  }
  for (;;) {
    int n = net::sendto(s, buffer, length, 0,
                        reinterpret_cast<const net::sockaddr*>(&remote_endpoint),
                        sockaddr_in_length);
    ++totals.io_calls;
    if (n >= 0 || WSAGetLastError() != WSAENOBUFS) {
      return n;
    }
    short_pause(shortage_pause_us);
    errno = 0;  // the shortage was waited out; it is no fault of the run
  }
}

int short_pause(std::int32_t microseconds) {
  net::timeval timeout;
  timeout.tv_sec = 0;
  timeout.tv_usec = microseconds;
  return net::select(1, nullptr, nullptr, nullptr, &timeout);
}
