// wrex: measures what the network path between two hosts carries.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "measure/report.h"
#include "measure/timer.h"
#include "measure/totals.h"
#include "platform/platform.h"
#include "run/messages.h"
#include "run/options.h"
#include "run/settings.h"
#include "setup/banner.h"
#include "setup/endpoints.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"
#include "transfer/transfer.h"

// A report that never reached its file is a failed run, said on standard
// error; checked once, where the output would be flushed at exit anyway.
static void check_standard_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "wrex%s: stdout: %s\n", role_tag(),
                 std::strerror(errno));
    std::exit(1);
  }
}

int main(int argc, char* argv[]) {
  net::start_platform();

  if (argc < 2) {
    usage_exit();
  }
  read_options(argc, argv);

  prepare_endpoints(argc, argv);
  allocate_transfer_buffer();
  print_banner();
  establish_socket();

  // The measured interval holds the data phase and nothing else.
  timer_start();
  net::NetError error;
  if (settings.move_data && !run_transfer(&error)) {
    fatal_error("IO", error);
  }
  timer_stop(totals.usage_text, usage_text_size);

  if (settings.role == transmit) {
    if (settings.use_udp) {
      send_extra_end_markers();
    } else {
      // The end of the stream, right after the last byte, ends the
      // receiver's interval; it need not wait for this process to exit.
      net::shut_sending(data_socket, &error);
    }
  }
  print_report();

  net::pause_microseconds(1000000);
  net::shut_receiving(data_socket, &error);
  check_standard_output();
  std::exit(0);
}
