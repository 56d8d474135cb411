#include "setup/endpoints.h"

#include "settings/settings.h"
#include "setup/address.h"

static Failure resolve_bind(net::Endpoint* local) {
  net::NetError error;
  if (!resolve_host(settings.bind_host, settings.family, local, &error)) {
    return failure_of("bad --bind address", error);
  }
  return Failure();
}

Failure prepare_endpoints(TestRecord* record, RunEndpoints* endpoints) {
  *endpoints = RunEndpoints();
  if (!settings.connects) {
    return Failure();
  }
  int family = settings.family;
  if (settings.bind_host != nullptr) {
    const Failure failure = resolve_bind(&endpoints->local);
    if (failure.failed()) {
      return failure;
    }
    endpoints->local_given = true;
    // A socket has one family: the host is reached in the source's.
    family = endpoints->local.family;
  }
  net::NetError error;
  if (!resolve_host(settings.host, family, &endpoints->remote, &error)) {
    return failure_of("bad hostname", error);
  }
  endpoints->remote.port = settings.port;
  record->address_known = true;
  record->address_reached = endpoints->remote;
  record->peer_known = true;
  record->peer = endpoints->remote;
  return Failure();
}

Failure listening_address(net::Endpoint* local, bool* given) {
  *local = net::Endpoint();
  *given = settings.bind_host != nullptr;
  return *given ? resolve_bind(local) : Failure();
}
