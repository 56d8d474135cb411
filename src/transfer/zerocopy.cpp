#include "transfer/zerocopy.h"

#include "run/settings.h"
#include "transfer/pattern.h"

bool prepare_copy_free(char* buffer, PatternFile* pattern, const char** option,
                       net::NetError* error) {
  if (settings.zerocopy) {
    *option = "--zerocopy";
    const std::int32_t length = settings.buflen;
    fill_pattern(buffer, length);
    pattern->file = net::open_memory_file(buffer, length, error);
    if (pattern->file == net::no_file) {
      return false;
    }
  }
  if (settings.skip_rx_copy) {
    *option = "--skip-rx-copy";
    if (!net::discarding_receive_supported(error)) {
      return false;
    }
  }
  return true;
}
