// wrex: measures what the network path between two hosts carries.
#include <cstdio>
#include <cstdlib>

#include "measure/totals.h"
#include "platform/platform.h"
#include "report/json.h"
#include "report/messages.h"
#include "report/report.h"
#include "run/options.h"
#include "run/settings.h"
#include "setup/endpoints.h"
#include "setup/socket.h"
#include "setup/transfer_buffer.h"
#include "transfer/transfer.h"
#include "transfer/zerocopy.h"

int main(int argc, char* argv[]) {
  // Each line of the banner and the report reaches a pipe or a file as it
  // is printed; the data phase prints nothing, so this costs nothing.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  net::start_platform();
  if (argc < 2) {
    usage_exit();
  }
  read_options(argc, argv);

  prepare_endpoints();
  allocate_transfer_buffer();
  net::NetError error;
  PatternFile pattern;
  const char* copy_option = nullptr;
  if (!prepare_copy_free(transfer_buffer.start, &pattern, &copy_option,
                         &error)) {
    fatal_error(copy_option, error);
  }
  print_banner();
  const RunSockets sockets = establish_socket();

  const TransferEnd end = run_transfer(sockets, &error, pattern);
  if (end == TransferEnd::failed) {
    fatal_error("IO", error);
  }
  // A run cut short by an interrupt reports what it measured and fails.
  const int status = end == TransferEnd::interrupted ? 1 : 0;
  if (settings.json) {
    RunEnd run_end;
    run_end.exit_status = status;
    run_end.interrupted = status != 0;
    print_json_report(totals, run_end);
  } else {
    print_report(totals, transfer_buffer.start);
  }
  if (!settings.move_data) {
    no_data_note();
  }

  if (status == 0) {
    close_transfer(sockets);
  }
  check_standard_output();
  std::exit(status);
}
