#pragma once

#include <jni.h>
#include <picojson.h>

#include <cstdio>
#include <string>

#include "outcome.h"
#include "program.h"

// What a host may learn of the VM's life (a service reports its state by it).
struct VmHooks {
  // Once the VM is up, before main runs; the VM stays until start_vm returns
  // or the program ends the process.
  void (*created)(JavaVM *vm) = nullptr;
  // The VM's exit hook: called with the status when the program ends the VM
  // by System.exit, after its shutdown hooks; the process ends right after.
  void(JNICALL *exit)(jint status) = nullptr;
};

// Creates the Java VM of the runtime in `app_folder` (see
// resolve_vm_entry_point) with the start's options around one option per VM
// argument (each "$APPDIR" in it standing for `directory`, and a "vmArg" line
// reported as each is filled; a null `report` prints none), runs the program's
// main with the start's arguments and destroys the VM, which waits for the
// program's non-daemon threads. The option texts stay valid until then.
Outcome start_vm(const ProgramStart &start, const picojson::array &vm_args,
                 const std::string &directory, const std::string &app_folder, std::FILE *report,
                 const VmHooks &hooks = VmHooks{});
