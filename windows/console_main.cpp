#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_windows.h"
#include "launch.h"

// The command line as CommandLineToArgvW splits it, the program path first,
// as the start class expects it on every platform.
static std::vector<std::string> command_line_arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t **split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!split) return arguments;
  // UTF-8, which the core hands to the VM as Java's own text: no argument loses
  // a character to the ANSI code page.
  for (int i = 0; i < count; ++i) arguments.push_back(to_code_page(split[i], CP_UTF8));
  LocalFree(split);
  return arguments;
}

int main() {
  // Kept until the process ends: the core reads them during the launch.
  static std::vector<std::string> arguments = command_line_arguments();
  static std::vector<char *> vector;
  for (std::string &argument : arguments) vector.push_back(&argument[0]);
  vector.push_back(nullptr);
  record_argument_state(static_cast<int>(arguments.size()), vector.data());

  const Outcome outcome = launch();
  if (!outcome.message.empty()) {
    // The report comes first, as it would have without the failure.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_name().c_str(), outcome.message.c_str());
  }
  return outcome.status;
}
