#include "transfer/pattern.h"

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
