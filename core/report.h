#pragma once

#include <cstdio>
#include <string>

// One line of the launch report. A null stream stands for a report that the
// configuration switched off ("launchReport": false).
inline void report_line(std::FILE *report, const std::string &text) {
  if (!report) return;
  std::fputs(text.c_str(), report);
  std::fputc('\n', report);
}
