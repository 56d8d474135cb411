#include "setup/endpoints.h"

#include <cstring>

#include "run/messages.h"
#include "run/options.h"
#include "run/settings.h"

net::sockaddr_in local_endpoint;
net::sockaddr_in remote_endpoint;
const char* host_argument = nullptr;

void prepare_endpoints(int argc, char* const argv[]) {
  if (settings.role == transmit) {
    if (options::optind >= argc) {
      usage_exit();
    }
    host_argument = argv[options::optind];
    std::memset(&remote_endpoint, 0, sizeof remote_endpoint);
    // A leading number above zero marks a dotted address; anything else,
    // a leading 0 included, is a name to look up.
    if (decimal_value(host_argument) > 0) {
      remote_endpoint.sin_family = AF_INET;
      remote_endpoint.sin_addr.s_addr =
          static_cast<std::uint32_t>(net::inet_addr(host_argument));
    } else {
      net::hostent* entry = net::gethostbyname(host_argument);
      if (entry == nullptr || entry->h_addr_list[0] == nullptr) {
        fatal_error("bad hostname");
      }
      remote_endpoint.sin_family = entry->h_addrtype;
      std::memcpy(&remote_endpoint.sin_addr, entry->h_addr_list[0],
                  sizeof remote_endpoint.sin_addr);
    }
    remote_endpoint.sin_port = net::htons(settings.port);
    local_endpoint.sin_port = 0;
  } else {
    local_endpoint.sin_port = net::htons(settings.port);
  }
  local_endpoint.sin_family = AF_INET;
}
