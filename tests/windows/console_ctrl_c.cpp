// Runs a program in this console and presses Ctrl-C there, as a user at
// the keyboard would, for the tests of wrex.exe's console handler:
//
//   console_ctrl_c.exe DELAY_MS COUNT GAP_MS PROGRAM [ARGUMENT...]
//
// COUNT Ctrl-C events GAP_MS apart, the first DELAY_MS after the start;
// this helper ignores them itself. Exits with the program's status, or
// 99 when it has not ended 30 s after the last event (it is then ended).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: console_ctrl_c DELAY_MS COUNT GAP_MS "
                 "PROGRAM [ARGUMENT...]\n");
    return 98;
  }
  const DWORD delay = static_cast<DWORD>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const DWORD gap = static_cast<DWORD>(std::atoi(argv[3]));
  std::string line;
  for (int i = 4; i < argc; ++i) {
    line += (i > 4 ? " \"" : "\"") + std::string(argv[i]) + "\"";
  }
  // Started with its output in pipes, wine gives no console: one is made
  // here, and the program gets this helper's own standard handles.
  STARTUPINFOA start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleWindow() == nullptr) {
    FreeConsole();
    AllocConsole();
  }
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &start, &process)) {
    std::fprintf(stderr, "console_ctrl_c: cannot start %s: %lu\n", argv[4],
                 GetLastError());
    return 97;
  }
  // Set only now: a child inherits the setting to ignore Ctrl-C.
  SetConsoleCtrlHandler(nullptr, TRUE);
  Sleep(delay);
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      Sleep(gap);
    }
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      std::fprintf(stderr, "console_ctrl_c: no Ctrl-C: %lu\n", GetLastError());
    }
  }
  DWORD status = 99;
  if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &status);
  } else {
    TerminateProcess(process.hProcess, 99);
  }
  return static_cast<int>(status);
}
