#include "run/workers.h"

#include <cstdint>

#include "report/output.h"

// How often the waiting thread looks for the workers' end or an interrupt
// when nothing else paces it; it does nothing else meanwhile.
constexpr std::int64_t watch_pause_us = 10000;

static void run_worker(void* argument) {
  Worker* worker = static_cast<Worker*>(argument);
  worker->work(worker->item);
  worker->done.store(true);
}

Failure start_worker(Worker* worker) {
  net::NetError error;
  worker->thread = net::start_thread(run_worker, worker, &error);
  if (worker->thread == nullptr) {
    return failure_of("thread", error);
  }
  return Failure();
}

// The socket is shut and closed holding the output lock, which every
// worker's thread takes only to write a line it already has.
void wake_worker(Worker* worker) {
  OutputHeld hold;
  if (worker->socket != net::no_socket) {
    net::NetError ignored;
    net::shut_receiving(worker->socket, &ignored);
    net::shut_sending(worker->socket, &ignored);
  }
}

void close_worker_socket(Worker* worker) {
  OutputHeld hold;
  net::close_socket(worker->socket);
  worker->socket = net::no_socket;
}

void join_worker(Worker* worker) {
  net::join_thread(worker->thread);
  worker->thread = nullptr;
}

Failure run_workers(Worker* workers, std::size_t count,
                    bool (*watch)(void* context), void* context,
                    std::size_t* started) {
  Failure failure;
  std::size_t n = 0;
  for (; n < count; ++n) {
    failure = start_worker(&workers[n]);
    if (failure.failed()) {
      break;
    }
  }
  *started = n;
  bool woken = false;
  bool watched_out = false;
  for (std::size_t i = 0; i < n;) {
    if (workers[i].done.load()) {
      ++i;
      continue;
    }
    if (!woken &&
        (net::interrupt_requested() || failure.failed() || watched_out)) {
      for (std::size_t k = 0; k < n; ++k) {
        wake_worker(&workers[k]);
      }
      woken = true;
    }
    if (watch != nullptr && !woken) {
      watched_out = watch(context);
    } else {
      net::pause_microseconds(watch_pause_us);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    join_worker(&workers[i]);
  }
  return failure;
}
