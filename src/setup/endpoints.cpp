#include "setup/endpoints.h"

#include "report/json.h"
#include "report/messages.h"
#include "run/settings.h"
#include "setup/address.h"

net::Endpoint remote_endpoint;

void prepare_endpoints() {
  if (settings.role != transmit) {
    return;
  }
  net::NetError error;
  if (!resolve_host(settings.host, &remote_endpoint, &error)) {
    fatal_error("bad hostname", error);
  }
  remote_endpoint.port = settings.port;
  note_address_reached(remote_endpoint);
  note_peer(remote_endpoint);
}
