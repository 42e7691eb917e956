// The stand-ins' log: the stand-in VM and the stand-in splash-screen library
// append to the same file, one call a line.
#ifndef STANDIN_LOG_H
#define STANDIN_LOG_H

#include <cstdarg>
#include <cstdio>

namespace standin {

// Appends FORMAT, filled from ARGS, and a newline to the file at PATH; with no
// path, or a file that cannot be opened, nothing.
inline void append_line(const char *path, const char *format, va_list args) {
  if (!path) return;
  std::FILE *file = std::fopen(path, "ab");
  if (!file) return;
  std::vfprintf(file, format, args);
  std::fputc('\n', file);
  std::fclose(file);
}

}  // namespace standin

#endif  // STANDIN_LOG_H
