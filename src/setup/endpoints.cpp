#include "setup/endpoints.h"

#include "report/messages.h"
#include "run/settings.h"
#include "setup/address.h"

RunEndpoints prepare_endpoints(TestRecord* record) {
  RunEndpoints endpoints;
  if (settings.role != transmit) {
    return endpoints;
  }
  net::NetError error;
  if (!resolve_host(settings.host, &endpoints.remote, &error)) {
    fatal_error("bad hostname", error);
  }
  endpoints.remote.port = settings.port;
  record->address_known = true;
  record->address_reached = endpoints.remote;
  record->peer_known = true;
  record->peer = endpoints.remote;
  return endpoints;
}
