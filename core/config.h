#pragma once

#include <picojson.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "outcome.h"

// What the launch takes from config.json. The stream stays open until the
// launch routine ends; the texts outlive the VM that uses them.
struct LaunchConfiguration {
  std::string file_path;
  std::ifstream stream;
  // "appFolder": the application folder relative to the launcher's own, for a
  // further command kept in a folder below it. Empty without the key. The
  // application folder (the launcher's own without the key) gives $APPDIR, the
  // program's paths and the runtime.
  std::string app_folder;
  std::string app_directory;
  picojson::value value;
  std::string parse_error;    // empty when the whole file parsed
  bool launch_report = true;  // false only for "launchReport": false
  std::string jar_path;
  std::string main_class;
  std::string class_path_option;
  picojson::array vm_args;
  // "splash": the image shown before the VM starts, "$APPDIR" not yet
  // replaced; empty without the key. It does not ask for the java start.
  std::string splash;

  // Set when the file holds any of the keys below: the launcher then starts
  // the program as the java command does (see program.h) instead of handing
  // "mainClass" its own path first.
  bool java_main = false;
  std::vector<std::string> class_path;         // "classPath": folder-relative entries
  std::vector<std::string> module_path;        // "modulePath": likewise
  std::string main_module;                     // "mainModule": MODULE[/CLASS], as java -m takes it
  std::vector<std::string> arguments;          // "arguments": before the user's, always
  std::vector<std::string> default_arguments;  // "defaultArguments": when the user gives none
};

// Reads directory + "/config.json" into `config`. A parse error alone does not
// stop the launch: what was read before it counts. A configuration without an
// object or with a "vmArgs" that is not an array, or a list key of the java
// start that is not an array of strings, or an "appFolder" that is not a
// relative path to a folder, or a "splash" that is not a string, does stop it.
Outcome read_launch_configuration(const std::string &directory, LaunchConfiguration &config);

// The report's lines on the file read: "config file" and, after a parse
// error, "Couldn't parse json". Nothing when `report` is null.
void report_configuration_file(const LaunchConfiguration &config, std::FILE *report);

// `text` with every "$APPDIR" replaced by `directory`, so that a VM option can
// name a file of the application wherever its folder was put.
std::string expand_app_dir(const std::string &text, const std::string &directory);

// "null", "boolean", "number", "string", "array" or "object".
const char *json_type_name(const picojson::value &value);
