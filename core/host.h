#pragma once

#include <jni.h>

#include <string>

#include "outcome.h"

// The services every host supplies to the launch core.

// The process-wide argument count and vector, recorded by the entry before the
// launch starts and never changed afterwards.
struct ArgumentState {
  int count;
  char **vector;
};

using CreateJavaVM = jint(JNICALL *)(JavaVM **vm, void **env, void *args);

// The directory that holds the running launcher, without a trailing separator.
// Asked once, before the other services; the host keeps what it found.
Outcome executable_directory(std::string &directory);

ArgumentState argument_state();

// The character that separates the entries of a path list such as the class
// path (':' or ';').
char path_list_separator();

// Loads the VM library of the runtime in the application folder, `app_folder`
// relative to the launcher's folder as the host found it for
// executable_directory (empty: that folder itself), and finds its
// JNI_CreateJavaVM. The library stays loaded until the process ends.
Outcome resolve_vm_entry_point(const std::string &app_folder, CreateJavaVM &entry);
