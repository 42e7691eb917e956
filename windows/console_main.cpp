#include <windows.h>

#include <cstdio>

#include "host_windows.h"
#include "launch.h"
#include "update_windows.h"

int main() {
  // The program path first, as the launcher's own start expects it on every
  // platform.
  record_command_line(false);
  int status = 0;
  if (run_update_child(status)) return status;
  record_update_mode(UpdateMode::notify);

  const Outcome outcome = launch();
  wait_for_update_start();
  if (!outcome.message.empty()) {
    // The report comes first, as it would have without the failure.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_name().c_str(), outcome.message.c_str());
  }
  return outcome.status;
}
