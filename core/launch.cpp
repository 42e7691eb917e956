#include "launch.h"

#include <cstdio>
#include <string>

#include "config.h"
#include "host.h"
#include "report.h"
#include "user_cache.h"
#include "vm.h"

Outcome launch() {
  std::string directory;
  Outcome found = executable_directory(directory);
  if (!found.ok()) return found;

  LaunchConfiguration config;
  Outcome read = read_launch_configuration(directory, config);
  // The file says whether there is a report, so even its first line waits
  // until the file is read. Failures are shown whatever it says.
  std::FILE *report = config.launch_report ? stdout : nullptr;
  report_configuration_file(config, report);
  if (!read.ok()) return read;

  report_line(report, "jar: " + config.jar_path);
  report_line(report, "mainClass: " + config.main_class);
  fill_user_cache(config.vm_args, directory);

  return start_vm(config.class_path_option, config.vm_args, config.main_class, directory, report);
}
