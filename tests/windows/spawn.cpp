// Starts APPLICATION with the command line held in FILE (UTF-8), exactly as
// written there, and exits with its status: Wine's own start-up would quote
// each argument anew. Usage: spawn APPLICATION FILE
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: spawn APPLICATION FILE\n");
    // 125 reports this program's own failures, though a child may exit with it too.
    return 125;
  }
  std::FILE *file = _wfopen(argv[2], L"rb");
  if (!file) {
    std::fprintf(stderr, "spawn: cannot open the command-line file\n");
    return 125;
  }
  std::string bytes;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
  std::fclose(file);

  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                       static_cast<int>(bytes.size()), nullptr, 0);
  // An empty file also gives size 0, which is no error: the command line is then just the
  // terminating NUL.
  if (size <= 0 && !bytes.empty()) {
    std::fprintf(stderr, "spawn: the command-line file is not UTF-8\n");
    return 125;
  }
  // The conversion gets a byte count and so writes no terminator; the extra element supplies it.
  // CreateProcessW may change its command line, so the buffer must be writable.
  std::wstring command(static_cast<size_t>(size) + 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &command[0], size);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // The child gets this program's own standard handles, which also takes the TRUE for handle
  // inheritance below.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[1], &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "spawn: CreateProcessW failed with error %lu\n", GetLastError());
    return 125;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  // Stays 125 if the exit code cannot be read.
  DWORD status = 125;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
