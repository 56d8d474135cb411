#include "setup/endpoints.h"

#include "report/messages.h"
#include "run/settings.h"
#include "setup/address.h"

net::Endpoint remote_endpoint;

void prepare_endpoints(TestRecord* record) {
  if (settings.role != transmit) {
    return;
  }
  net::NetError error;
  if (!resolve_host(settings.host, &remote_endpoint, &error)) {
    fatal_error("bad hostname", error);
  }
  remote_endpoint.port = settings.port;
  record->address_known = true;
  record->address_reached = remote_endpoint;
  record->peer_known = true;
  record->peer = remote_endpoint;
}
