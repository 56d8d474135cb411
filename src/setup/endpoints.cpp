/*
 * Turns a plan's host names into addresses, reporting a failed lookup as a Failure that says which
 * name was bad. The connecting path resolves the source first, since its family then narrows the
 * lookup of the host, and puts the result in both the run's endpoints and the record. The
 * listening path resolves only the source.
 */
#include "setup/endpoints.h"

#include "settings/plan.h"
#include "setup/address.h"

static Failure resolve_bind(const TestPlan& plan, net::Endpoint* local) {
  net::NetError error;
  if (!resolve_host(plan.bind_host, plan.family, local, &error)) {
    return failure_of("bad --bind address", error);
  }
  return Failure();
}

Failure prepare_endpoints(TestRecord* record, RunEndpoints* endpoints) {
  const TestPlan& plan = *record->plan;
  *endpoints = RunEndpoints();
  if (!plan.connects) {
    return Failure();
  }
  int family = plan.family;
  if (plan.bind_host != nullptr) {
    const Failure failure = resolve_bind(plan, &endpoints->local);
    if (failure.failed()) {
      return failure;
    }
    endpoints->local_given = true;
    // A socket has one family: the host is reached in the source's.
    family = endpoints->local.family;
  }
  net::NetError error;
  if (!resolve_host(plan.host, family, &endpoints->remote, &error)) {
    return failure_of("bad hostname", error);
  }
  // The port goes in before the copies below, so address_reached and peer carry it too.
  endpoints->remote.port = plan.port;
  record->address_known = true;
  record->address_reached = endpoints->remote;
  record->peer_known = true;
  record->peer = endpoints->remote;
  return Failure();
}

Failure listening_address(const TestPlan& plan, net::Endpoint* local,
                          bool* given) {
  *local = net::Endpoint();
  *given = plan.bind_host != nullptr;
  return *given ? resolve_bind(plan, local) : Failure();
}
