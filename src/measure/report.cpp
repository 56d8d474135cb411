#include "measure/report.h"

#include <cstdint>
#include <cstdio>

#include "measure/totals.h"
#include "run/settings.h"
#include "setup/transfer_buffer.h"

const char* format_rate(double bytes_per_second) {
  // Past its size a text is cut, never written beyond the buffer.
  static char rate_text[64];
  double r = bytes_per_second;
  switch (settings.rate_format) {
  case 'G':
    std::snprintf(rate_text, sizeof rate_text, "%.2f GB", r / 1073741824.0);
    break;
  case 'M':
    std::snprintf(rate_text, sizeof rate_text, "%.2f MB", r / 1048576.0);
    break;
  case 'g':
    std::snprintf(rate_text, sizeof rate_text, "%.2f Gbit",
                  r * 8 / 1073741824.0);
    break;
  case 'k':
    std::snprintf(rate_text, sizeof rate_text, "%.2f Kbit", r * 8 / 1024.0);
    break;
  case 'm':
    std::snprintf(rate_text, sizeof rate_text, "%.2f Mbit",
                  r * 8 / 1048576.0);
    break;
  default:
    std::snprintf(rate_text, sizeof rate_text, "%.2f KB", r / 1024.0);
    break;
  }
  return rate_text;
}

void print_report() {
  if (!(totals.real_seconds > 0)) {
    totals.real_seconds = 0.001;
  }
  const char* tag = role_tag();
  double calls = static_cast<double>(totals.io_calls);
  std::printf("wrex%s: %.0f bytes in %.2f real seconds = %s/sec +++\n", tag,
              totals.bytes_moved, totals.real_seconds,
              format_rate(totals.bytes_moved / totals.real_seconds));
  if (settings.verbose) {
    std::printf("wrex%s: %.0f bytes in %.2f CPU seconds = %s/cpu sec\n", tag,
                totals.bytes_moved, totals.cpu_seconds,
                format_rate(totals.bytes_moved / totals.cpu_seconds));
  }
  std::printf("wrex%s: %llu I/O calls, msec/call = %.2f, calls/sec = %.2f\n",
              tag, static_cast<unsigned long long>(totals.io_calls),
              totals.real_seconds * 1000 / calls, calls / totals.real_seconds);
  std::printf("wrex%s: %s\n", tag, totals.usage_text);
  if (settings.verbose) {
    // The whole address, however wide a pointer is.
    std::printf("wrex%s: buffer address %#llx\n", tag,
                static_cast<unsigned long long>(
                    reinterpret_cast<std::uintptr_t>(transfer_buffer.start)));
  }
}
