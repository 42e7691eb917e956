#pragma once

#include <jni.h>

#include <cstddef>
#include <string>
#include <vector>

#include "outcome.h"

struct LaunchConfiguration;

// The services every host supplies to the launch core.

// The process-wide argument count and vector, recorded by the entry before the
// launch starts and never changed afterwards.
struct ArgumentState {
  int count;
  char **vector;
  // The arguments reach main only with the java start, as javaw hands them
  // on; the launcher's own start gives main an empty array (the GUI launcher).
  bool java_start_only = false;
};

using CreateJavaVM = jint(JNICALL *)(JavaVM **vm, void **env, void *args);

// The functions of the runtime's own splash-screen library that java's
// launcher calls; the later ones are null in runtimes without HiDPI splash
// images (before JDK 9).
struct SplashScreenLibrary {
  int (*init)() = nullptr;
  int (*load_file)(const char *file) = nullptr;
  void (*set_file_jar_name)(const char *file, const char *jar) = nullptr;
  void (*set_scale_factor)(float scale) = nullptr;
  int (*scaled_name_length)(const char *file) = nullptr;
  jboolean (*scaled_name)(const char *jar, const char *file, float *scale, char *name,
                          size_t size) = nullptr;
};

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

// Loads the splash-screen library of the runtime in `app_folder` (as
// resolve_vm_entry_point takes it), with the VM library, which it needs and
// the VM's AWT later finds loaded, and finds its functions. False where no
// splash can show (no X display on Linux), the library is missing or lacks a
// function; nothing is loaded then without a display.
bool splash_screen_library(const std::string &app_folder, SplashScreenLibrary &library);

// A file or folder in a folder, as list_folder found it.
struct FolderEntry {
  std::string name;
  bool folder;
  unsigned long long size;
  long long modified;  // the last write, in nanoseconds since 1970
};

// The folder `name` of the user's own cache (XDG_CACHE_HOME or ~/.cache on
// Linux, %LOCALAPPDATA% on Windows), made when missing, in the text the VM
// takes paths in. Only a cache that is the user's own counts: the base folder,
// "java-launcher" and `name` in it (and any folder made on the way) owned by
// the user the launcher runs as and writable by no one else, none below the
// base reached through a link, and the folders above the base changeable by no
// one but the system and this user. False where there is no such folder or this
// user cannot write to it. The host keeps the folder it checked open: the
// cache_* services below work in it, whatever becomes of its path.
bool user_cache_directory(const std::string &name, std::string &folder);

// The plain files of that folder (no links, no folders), as list_folder gives
// them; none before user_cache_directory found a folder.
std::vector<FolderEntry> cache_files();

// The first `size` bytes of the plain file `name` in that folder; false where
// it is no plain file there or is shorter.
bool read_cache_head(const std::string &name, unsigned char *head, size_t size);

// Makes the empty file `name` in that folder, private to the user; false where
// something of that name is there already or it cannot be made.
bool make_cache_file(const std::string &name);

// Removes `name` from that folder where it is a plain file there. False where
// something else of that name stays (a link, a folder), or the file does.
bool remove_cache_file(const std::string &name);

// Renames the file `from` in that folder to `to` there in one step, replacing
// a file of that name.
bool rename_cache_file(const std::string &from, const std::string &to);

// What `folder` holds, without "." and ".."; a link as the file it leads to, never
// as a folder; nothing where the folder cannot be read.
std::vector<FolderEntry> list_folder(const std::string &folder);

// Before the VM starts, where the configuration has "update" (see update.h):
// the system properties that tell the program of a verified newer release
// kept in the user's cache, and the check started beside the program where
// one is due; it never delays the start or adds to its output. True where
// the user chose to install the kept release now: the launch then ends, and
// the upgrade starts the program again.
bool prepare_update(const LaunchConfiguration &config, std::vector<std::string> &properties);
