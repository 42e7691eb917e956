/*
 * Hands argc and argv to the host before launch() runs, since argument_state() gives out that
 * record, then prints a failure's message to stderr and exits with the outcome's status.
 */
#include <cstdio>
#include <cstring>

#include "host_linux.h"
#include "launch.h"

static const char *program_name(int argc, char **argv) {
  if (argc < 1 || !argv[0] || !*argv[0]) return "launcher-linux";
  const char *slash = std::strrchr(argv[0], '/');
  return slash ? slash + 1 : argv[0];
}

int main(int argc, char **argv) {
  record_argument_state(argc, argv);
  const Outcome outcome = launch();
  if (!outcome.message.empty()) {
    // The report comes first, as it would have without the failure.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_name(argc, argv), outcome.message.c_str());
  }
  return outcome.status;
}
