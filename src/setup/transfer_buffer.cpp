#include "setup/transfer_buffer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "settings/plan.h"

long long alignment_shift(unsigned long long address, long long modulus,
                          long long offset) {
  long long r = static_cast<long long>(
      address % static_cast<unsigned long long>(modulus));
  return (modulus - r + offset % modulus) % modulus;
}

constexpr std::int32_t largest_ipv4_datagram = 65507;
constexpr std::int32_t most_segments = 64;
constexpr std::int32_t longest_train = 65536;

std::int32_t gso_datagrams_per_send(std::int32_t buflen) {
  // A datagram too long for one send of its own still goes out alone, and
  // fails as it would without --gso.
  std::int32_t datagrams = buflen > 0 ? largest_ipv4_datagram / buflen : 1;
  if (datagrams < 1) {
    return 1;
  }
  return datagrams < most_segments ? datagrams : most_segments;
}

std::int32_t gro_read_length(std::int32_t buflen) {
  return buflen > longest_train ? buflen : longest_train;
}

void fill_pattern(char* buffer, std::int32_t length) {
  unsigned char c = 0;  // wraps from 255 to 0, keeping the 128-step cycle
  for (std::int32_t i = 0; i < length; ++i) {
    while ((c & 0x7F) < 0x20 || (c & 0x7F) == 0x7F) {
      ++c;
    }
    buffer[i] = static_cast<char>(c & 0x7F);
    ++c;
  }
}

// The bytes the transfer may use from start: a send or read of buflen, or
// an offload's larger one.
static std::int64_t data_bytes_needed(const TestPlan& plan) {
  // A negative buflen moves nothing (every socket call refuses it), so its
  // block only needs room for the alignment.
  std::int64_t bytes = plan.buflen > 0 ? plan.buflen : 0;
  if (plan.use_udp && plan.gso && plan.sends) {
    bytes *= gso_datagrams_per_send(plan.buflen);
  }
  if (plan.use_udp && plan.gro && !plan.sends) {
    bytes = gro_read_length(plan.buflen);
  }
  return bytes;
}

Failure allocate_transfer_buffer(const TestPlan& plan, TransferBuffer* buffer) {
  // In 64 bits, the sum of two 32-bit settings cannot overflow.
  std::int64_t data_bytes = data_bytes_needed(plan);
  std::int64_t size = std::int64_t{ plan.align_modulus } + data_bytes;
  if (size == 0) {
    size = 1;  // a zero-byte request may legally return null
  }
  if (static_cast<std::uint64_t>(size) > SIZE_MAX) {
    return failure_of("malloc", net::c_library_error(ENOMEM));
  }
  char* block = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
  if (block == nullptr) {
    return failure_of("malloc", net::c_library_error(errno));
  }
  buffer->block = block;
  buffer->start = block;
  if (plan.align_modulus != 0) {
    buffer->start += alignment_shift(reinterpret_cast<std::uintptr_t>(block),
                                     plan.align_modulus, plan.align_offset);
  }
  return Failure();
}

void release_transfer_buffer(const TransferBuffer& buffer) {
  std::free(buffer.block);
}
