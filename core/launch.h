#pragma once

#include "outcome.h"
#include "vm.h"

// Runs one launch from the launcher's folder to the end of the Java program,
// printing the launch report on standard output unless the configuration
// switches it off; `hooks` tell the host of the VM's life.
Outcome launch(const VmHooks &hooks = VmHooks{});
