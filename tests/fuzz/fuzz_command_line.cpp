// Arbitrary command lines through everything the tool does before its first
// socket call: the option scanner and dispatch, the endpoints, the transfer
// buffer and the banner, in the order main runs them.
//
// An input is split at its NUL bytes into the arguments after "wrex". The
// command line's mistakes (and --help, --version) end the process from the
// option reader through exit(); the link wraps exit so that, inside a run,
// it jumps back here instead, and every input starts from the state a
// fresh process has. A set-up failure is a value, printed as the tool
// prints it.
//
// The link wraps malloc too: inside a run it grants at most 16 MiB, as a
// small machine would, so the "malloc" failure is fuzzed as well, and no
// input spends its time on gigabytes the sanitizer has to map and poison.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/options.h"
#include "report/messages.h"
#include "report/output.h"
#include "report/report.h"
#include "settings/plan.h"
#include "settings/settings.h"
#include "setup/endpoints.h"
#include "setup/transfer_buffer.h"

static std::jmp_buf run_end;
static bool in_run = false;

constexpr std::size_t run_malloc_limit = std::size_t{ 16 } << 20;

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" void* __real_malloc(std::size_t size);

extern "C" void* __wrap_malloc(std::size_t size) {
  if (in_run && size > run_malloc_limit) {
    return nullptr;
  }
  return __real_malloc(size);
}

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (in_run) {
    std::longjmp(run_end, 1);
  }
  __real_exit(status);
}

// --logfile would reopen the fuzzer's own standard output at a name the
// input made up: here the log is opened, and nothing more.
extern "C" int __wrap__Z14start_log_filePKc(const char*) {
  return 0;
}

// A broken promise of the set-up is a crash for the fuzzer to report.
static void require(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

static void reset_process_state() {
  settings = RunSettings();
}

// What the transfer relies on: buflen bytes from start lie inside one
// allocation, a UDP buffer is longer than a marker, the port is one anyone
// can reach, the transmitter's receiver is at it, and each long option is
// in range on a side it serves.
static void check_setup(int argc, char** argv, int read,
                        const RunEndpoints& endpoints,
                        const TransferBuffer& transfer_buffer) {
  require(transfer_buffer.block != nullptr);
  require(transfer_buffer.start >= transfer_buffer.block);
  std::ptrdiff_t shift = transfer_buffer.start - transfer_buffer.block;
  if (settings.align_modulus == 0) {
    require(shift == 0);
  } else {
    require(shift < settings.align_modulus);
  }
  if (settings.use_udp) {
    require(settings.buflen >= 5);
  }
  if (settings.buflen > 0) {
    // The sanitizer tells whether both ends are inside the block; the
    // bytes between them are then too.
    transfer_buffer.start[0] = ' ';
    transfer_buffer.start[settings.buflen - 1] = ' ';
  }
  require(settings.port != 0);
  // Every argument was read, and the host is one of them.
  require(read == argc);
  if (settings.connects) {
    bool host_in_argv = false;
    for (int i = 1; i < argc; ++i) {
      host_in_argv = host_in_argv || settings.host == argv[i];
    }
    require(host_in_argv);
    require(endpoints.remote.family == net::family_ipv4);
    require(endpoints.remote.port == settings.port);
  } else {
    require(settings.host == nullptr);
  }
  // With --reverse the sending side is -r; --time is the sender's alone.
  require(settings.sends == (settings.connects != settings.reverse));
  require(settings.run_seconds == 0 || settings.sends);
  // No stream beyond 128, and no UDP stream's port past 65535.
  require(settings.streams >= 0 && settings.streams <= most_streams);
  if (settings.use_udp && settings.streams > 1) {
    require(settings.port + settings.streams - 1 <= 65535);
  }
  for (double seconds : { settings.run_seconds, settings.interval_seconds }) {
    require(seconds == 0 || (seconds > 0 && seconds <= INT32_MAX));
  }
  const bool udp_transmitter = settings.use_udp && settings.sends;
  require(settings.rate_bits == 0 || udp_transmitter);
  require(!settings.gso || udp_transmitter);
  require(!settings.gro || (settings.use_udp && !settings.sends));
  // A picture needs intervals; a stamp only conversions both C libraries
  // give, in a format whose result fits.
  require(settings.svg_file == nullptr || settings.interval_seconds > 0);
  if (settings.timestamp_format != nullptr) {
    require(unsupported_conversion(settings.timestamp_format) == nullptr);
    require(std::strlen(settings.timestamp_format) <= 64);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  static char program[] = "wrex";
  std::vector<char*> argv{ program };
  for (std::size_t i = 0; i < text.size(); i += std::strlen(&text[i]) + 1) {
    argv.push_back(&text[i]);
  }
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  reset_process_state();
  in_run = true;
  if (setjmp(run_end) == 0) {
    if (argc < 2) {
      usage_exit();
    }
    const int read = read_options(argc, argv.data());
    const TestPlan plan = plan_test(settings, 0);
    TestRecord record;
    record.plan = &plan;
    RunEndpoints endpoints;
    TransferBuffer buffer = TransferBuffer();
    Failure failure = prepare_endpoints(&record, &endpoints);
    if (!failure.failed()) {
      failure = allocate_transfer_buffer(plan, &buffer);
    }
    if (failure.failed()) {
      print_failure(TestRecord(), failure);
    } else {
      print_banner(plan);
      check_setup(argc, argv.data(), read, endpoints, buffer);
      std::free(buffer.block);  // the tool never frees; the harness must
    }
  }
  in_run = false;
  return 0;
}
