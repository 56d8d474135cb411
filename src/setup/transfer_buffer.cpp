#include "setup/transfer_buffer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "report/messages.h"
#include "run/settings.h"

TransferBuffer transfer_buffer;

long long alignment_shift(unsigned long long address, long long modulus,
                          long long offset) {
  long long r = static_cast<long long>(
      address % static_cast<unsigned long long>(modulus));
  return (modulus - r + offset % modulus) % modulus;
}

void allocate_transfer_buffer() {
  // A negative buflen moves nothing (every socket call refuses it), so its
  // block only needs room for the alignment. In 64 bits, the sum of two
  // 32-bit settings cannot overflow.
  std::int64_t data_bytes = settings.buflen > 0 ? settings.buflen : 0;
  std::int64_t size = std::int64_t{ settings.align_modulus } + data_bytes;
  if (size == 0) {
    size = 1;  // a zero-byte request may legally return null
  }
  if (static_cast<std::uint64_t>(size) > SIZE_MAX) {
    fatal_error("malloc", net::c_library_error(ENOMEM));
  }
  char* block = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
  if (block == nullptr) {
    fatal_error("malloc", net::c_library_error(errno));
  }
  transfer_buffer.block = block;
  transfer_buffer.start = block;
  if (settings.align_modulus != 0) {
    transfer_buffer.start +=
        alignment_shift(reinterpret_cast<std::uintptr_t>(block),
                        settings.align_modulus, settings.align_offset);
  }
}
