#include "launch.h"

#include <cstdio>
#include <string>

#include "config.h"
#include "host.h"
#include "vm.h"

Outcome launch() {
  std::string directory;
  Outcome found = executable_directory(directory);
  if (!found.ok()) return found;

  LaunchConfiguration config;
  Outcome read = read_launch_configuration(directory, config, stdout);
  if (!read.ok()) return read;

  std::printf("jar: %s\n", config.jar_path.c_str());
  std::printf("mainClass: %s\n", config.main_class.c_str());

  return start_vm(config.class_path_option, config.vm_args, config.main_class, directory, stdout);
}
