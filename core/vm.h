#pragma once

#include <picojson.h>

#include <cstdio>
#include <string>

#include "outcome.h"

// Creates the Java VM with the class path option and one option per VM
// argument (each "$APPDIR" in it standing for `directory`, and a "vmArg" line
// reported as each is filled; a null `report` prints none), runs the main
// class's static main with the process arguments and destroys the VM, which
// waits for the program's non-daemon threads. The option texts stay valid
// until then.
Outcome start_vm(const std::string &class_path_option, const picojson::array &vm_args,
                 const std::string &main_class, const std::string &directory, std::FILE *report);
