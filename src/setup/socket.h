#pragma once

#include "platform/platform.h"

// The run's one socket: connected, accepted or bound.
extern net::Socket data_socket;

// Creates, binds and configures data_socket and, for TCP, connects or
// accepts one connection. Every failure ends the run.
void establish_socket();
