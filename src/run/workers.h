// Tests on threads of their own: a server's tests and the streams of
// --parallel start, wake and join their threads the one same way.
#pragma once

#include <atomic>
#include <cstddef>

#include "measure/outcome.h"
#include "platform/platform.h"

// One thread's work: work(item), then done. An interrupt reaches one
// thread only, so whoever started the worker wakes it by shutting its
// socket both ways; the worker closes that socket only through
// close_worker_socket, so the two never cross.
struct Worker {
  void (*work)(void* item) = nullptr;
  void* item = nullptr;
  net::Socket socket = net::no_socket;
  std::atomic<bool> done{ false };
  net::Thread* thread = nullptr;
};

// Starts the worker's thread; the "thread" failure with the system's error
// when it cannot be had.
Failure start_worker(Worker* worker);

// Ends the worker's blocked calls: its socket, if still open, shut both
// ways.
void wake_worker(Worker* worker);

// In the worker: closes its socket, which no wake then touches.
void close_worker_socket(Worker* worker);

// Waits for the worker's thread to end.
void join_worker(Worker* worker);

// count workers at once: starts them all (or up to the first thread that
// cannot be had, whose failure it returns, *started saying how many ran);
// waits until all are done; on an interrupt, a failed start or when
// watch(context) says so (called between looks, and left to pause on its
// own; null for none), wakes them; then joins them.
Failure run_workers(Worker* workers, std::size_t count,
                    bool (*watch)(void* context), void* context,
                    std::size_t* started);
