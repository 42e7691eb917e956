#include <windows.h>

#include <cstdio>

#include "host_windows.h"
#include "launch.h"
#include "update_windows.h"

// A GUI program has no console: the message goes to a standard error the
// starting process redirected, or else into a message box.
static void show_failure(const std::string &message) {
  const std::string name = program_name();
  std::fflush(stdout);
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error && error != INVALID_HANDLE_VALUE && GetFileType(error) != FILE_TYPE_UNKNOWN) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), message.c_str());
    std::fflush(stderr);
    return;
  }
  // user32 is a known DLL, always the system's own; loading it only here
  // keeps the launcher's imports to KERNEL32 and the C runtime.
  using MessageBox = int(WINAPI *)(HWND, const char *, const char *, UINT);
  auto show = exported<MessageBox>(LoadLibraryW(L"user32.dll"), "MessageBoxA");
  if (show) show(nullptr, message.c_str(), name.c_str(), MB_OK | MB_ICONERROR);
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // As javaw: the java start's main gets the command line (an association's
  // file, "Open with", a shortcut's arguments); the launcher's own start keeps
  // its empty array.
  record_command_line(true);
  int status = 0;
  if (run_update_child(status)) return status;
  record_update_mode(UpdateMode::ask);
  const Outcome outcome = launch();
  wait_for_update_start();
  if (!outcome.message.empty()) show_failure(outcome.message);
  return outcome.status;
}
