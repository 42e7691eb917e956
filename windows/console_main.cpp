#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_windows.h"
#include "launch.h"

// UTF-8, which the core hands to the VM as Java's own text: no argument loses
// a character to the ANSI code page. A lone surrogate becomes U+FFFD.
static std::string utf8(const wchar_t *text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
  result.resize(static_cast<size_t>(size) - 1);
  return result;
}

// The command line as CommandLineToArgvW splits it, the program path first,
// as the start class expects it on every platform.
static std::vector<std::string> command_line_arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t **split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!split) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(utf8(split[i]));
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
