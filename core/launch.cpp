#include "launch.h"

#include <cstdio>
#include <string>

#include "config.h"
#include "host.h"
#include "program.h"
#include "report.h"
#include "splash.h"
#include "user_cache.h"
#include "vm.h"

Outcome launch(const VmHooks &hooks) {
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

  std::vector<std::string> update_properties;
  if (prepare_update(config, update_properties)) return Outcome{};
  fill_user_cache(config.vm_args, config.app_directory);
  ProgramStart start =
      program_start(config, config.app_directory, argument_state(), path_list_separator());
  start.leading_options.insert(start.leading_options.end(), update_properties.begin(),
                               update_properties.end());
  report_start(config, start, report);
  show_splash(config);

  return start_vm(start, config.vm_args, config.app_directory, config.app_folder, report, hooks);
}
