#include "setup/endpoints.h"

#include "run/messages.h"
#include "run/options.h"
#include "run/settings.h"

net::Endpoint remote_endpoint;
const char* host_argument = nullptr;

// Digits and dots alone are an IPv4 address or nothing: the IPv4 look-up
// reads them as one, and no name of that form is asked of a resolver.
static bool is_dotted_form(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if ((*p < '0' || *p > '9') && *p != '.') {
      return false;
    }
  }
  return true;
}

bool resolve_host(const char* host, net::Endpoint* found,
                  net::NetError* error) {
  // A leading number above zero marks a dotted address; a text the parser
  // refuses, and anything else, a leading 0 included, is a name to look up.
  if (decimal_value(host) > 0 && net::parse_ipv4(host, found)) {
    return true;
  }
  if (net::look_up_host(host, net::family_ipv4, found, error)) {
    return true;
  }
  // Only what IPv4 cannot reach goes over IPv6: its literals and names
  // that have IPv6 addresses alone. The IPv4 look-up's reason is kept.
  net::NetError ipv6_error;
  return !is_dotted_form(host) &&
         net::look_up_host(host, net::family_ipv6, found, &ipv6_error);
}

void prepare_endpoints(int argc, char* const argv[]) {
  if (settings.role != transmit) {
    return;
  }
  if (options::optind >= argc) {
    usage_exit();
  }
  host_argument = argv[options::optind];
  net::NetError error;
  if (!resolve_host(host_argument, &remote_endpoint, &error)) {
    fatal_error("bad hostname", error);
  }
  remote_endpoint.port = settings.port;
}
