/*
 * Builds one line from up to three printf calls, of which just the last writes the newline; a zero
 * sockbufsize is left out, and host_argument appears only when transmitting.
 */
#include "setup/banner.h"

#include <cstdio>

#include "run/settings.h"
#include "setup/endpoints.h"

void print_banner() {
  std::printf("wrex%s: buflen=%d, nbuf=%d, align=%d/%d, port=%d", role_tag(),
              settings.buflen, settings.nbuf, settings.align_modulus,
              settings.align_offset, settings.port);
  if (settings.sockbufsize != 0) {
    std::printf(", sockbufsize=%d", settings.sockbufsize);
  }
  const char* protocol = settings.use_udp ? "udp" : "tcp";
  if (settings.role == transmit) {
    std::printf("  %s  -> %s\n", protocol, host_argument);
  } else {
    std::printf("  %s\n", protocol);
  }
}
