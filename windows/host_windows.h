#pragma once

#include <windows.h>

#include <string>

// Windows-only parts of the host, used by the entry.

// Records the wide command line as CommandLineToArgvW splits it, the program
// path first, each argument in UTF-8 (so none loses a character to the ANSI
// code page); with `java_start_only` it reaches main only with the java start.
void record_command_line(bool java_start_only);

// Text in the given code page (CP_ACP, CP_UTF8); a character that the page
// cannot hold becomes its best-fit form or a space, and in UTF-8 a lone
// surrogate becomes U+FFFD.
std::string to_code_page(const wchar_t *text, UINT code_page);

// The executable's file name without its folder and its ".exe".
std::string program_name();

// A function that `module` exports, as a pointer of its own type; null when
// the module or the export is missing (GetLastError says why).
template <typename Function>
Function exported(HMODULE module, const char *name) {
  FARPROC address = module ? GetProcAddress(module, name) : nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void *>(address));
}
