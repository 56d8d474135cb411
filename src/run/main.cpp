// wrex: measures what the network path between two hosts carries.
#include <cerrno>
#include <cstdlib>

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

int main(int argc, char* argv[]) {
  WSADATA wsa_data;
  WSAStartup(0x0101, &wsa_data);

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
  errno = 0;
  if (settings.sink_mode) {
    run_transfer();
  }
  if (errno != 0) {
    fatal_error("IO");
  }
  timer_stop(totals.usage_text, usage_text_size);

  if (settings.use_udp && settings.role == transmit) {
    send_extra_end_markers();
  }
  print_report();

  // The peer's last read sees the connection end only when this process
  // does, after the pause.
  Sleep(1000);
  net::shutdown(data_socket, 0);
  std::exit(0);
}
