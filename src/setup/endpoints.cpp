#include "setup/endpoints.h"

#include "settings/settings.h"
#include "setup/address.h"

Failure prepare_endpoints(TestRecord* record, RunEndpoints* endpoints) {
  *endpoints = RunEndpoints();
  if (!settings.connects) {
    return Failure();
  }
  net::NetError error;
  if (!resolve_host(settings.host, &endpoints->remote, &error)) {
    return failure_of("bad hostname", error);
  }
  endpoints->remote.port = settings.port;
  record->address_known = true;
  record->address_reached = endpoints->remote;
  record->peer_known = true;
  record->peer = endpoints->remote;
  return Failure();
}
