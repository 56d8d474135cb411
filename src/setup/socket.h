#pragma once

#include "platform/platform.h"

// The run's one socket: connected, accepted or bound.
extern net::Socket data_socket;

// Creates, binds and configures data_socket and, for TCP, connects or
// accepts one connection. Every failure ends the run.
void establish_socket();

// The UDP receiver's IPv6 socket beside data_socket, on the same port;
// no_socket where the system gave none. The TCP receiver's is closed once
// a connection is accepted.
extern net::Socket ipv6_socket;
