/*
 * Prepares the copy-free modes the settings ask for, failing with the option's name when the
 * system refuses, and closes the pattern's memory file afterwards.
 */
#include "transfer/zerocopy.h"

#include "settings/settings.h"
#include "transfer/pattern.h"

Failure prepare_copy_free(const TransferBuffer& buffer, PatternFile* pattern) {
  net::NetError error;
  if (settings.zerocopy) {
    const std::int32_t length = settings.buflen;
    fill_pattern(buffer.start, length);
    pattern->file = net::open_memory_file(buffer.start, length, &error);
    if (pattern->file == net::no_file) {
      return failure_of("--zerocopy", error);
    }
  }
  if (settings.skip_rx_copy && !net::discarding_receive_supported(&error)) {
    return failure_of("--skip-rx-copy", error);
  }
  return Failure();
}

// Nothing is closed for no_file, the value a failed open leaves too.
void release_pattern_file(const PatternFile& pattern) {
  if (pattern.file != net::no_file) {
    net::close_memory_file(pattern.file);
  }
}
