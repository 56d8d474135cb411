#include "measure/report.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "measure/totals.h"
#include "run/settings.h"
#include "setup/transfer_buffer.h"

struct RateUnit {
  char letter;           // the -f letter, compared exactly
  double bits_per_byte;  // 8 for a unit of bits, 1 for one of bytes
  double divisor;        // bits or bytes per unit: powers of 1024 throughout
  const char* name;
};

// The last row is also the unit of any letter not in the table.
static constexpr RateUnit rate_units[] = {
  { 'G', 1, 1073741824.0, "GB" },   { 'M', 1, 1048576.0, "MB" },
  { 'g', 8, 1073741824.0, "Gbit" }, { 'k', 8, 1024.0, "Kbit" },
  { 'm', 8, 1048576.0, "Mbit" },    { 'K', 1, 1024.0, "KB" },
};

RateText format_rate(char unit, double bytes_per_second) {
  constexpr std::size_t count = sizeof rate_units / sizeof rate_units[0];
  const RateUnit* u = &rate_units[count - 1];
  for (const RateUnit& row : rate_units) {
    if (row.letter == unit) {
      u = &row;
      break;
    }
  }
  RateText rate;
  // Past its size a text is cut, never written beyond the buffer.
  std::snprintf(rate.text, sizeof rate.text, "%.2f %s",
                bytes_per_second * u->bits_per_byte / u->divisor, u->name);
  return rate;
}

void print_report() {
  if (!(totals.real_seconds > 0)) {
    totals.real_seconds = 0.001;
  }
  const char* tag = role_tag();
  double calls = static_cast<double>(totals.io_calls);
  RateText real_rate = format_rate(settings.rate_format,
                                   totals.bytes_moved / totals.real_seconds);
  std::printf("wrex%s: %.0f bytes in %.2f real seconds = %s/sec +++\n", tag,
              totals.bytes_moved, totals.real_seconds, real_rate.text);
  if (settings.verbose) {
    RateText cpu_rate = format_rate(settings.rate_format,
                                    totals.bytes_moved / totals.cpu_seconds);
    std::printf("wrex%s: %.0f bytes in %.2f CPU seconds = %s/cpu sec\n", tag,
                totals.bytes_moved, totals.cpu_seconds, cpu_rate.text);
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
