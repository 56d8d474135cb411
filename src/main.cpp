// wrex: measures what the network path between two hosts carries.
#include <cstdio>
#include <cstdlib>

#include "cli/options.h"
#include "platform/platform.h"
#include "report/messages.h"
#include "run/run.h"
#include "run/serve.h"
#include "settings/settings.h"

int main(int argc, char* argv[]) {
  // Each line of the banner and the report reaches a pipe or a file as it
  // is printed; the data phase prints nothing, so this costs nothing.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  net::start_platform();
  net::catch_interrupts();
  if (argc < 2) {
    usage_exit();
  }
  read_options(argc, argv);
  std::exit(settings.serve ? run_serving() : run_once());
}
