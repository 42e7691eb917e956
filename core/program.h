#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "host.h"

// How java's launcher helper is asked for the main class (its LaunchMode).
enum class LaunchMode { static_main = 0, main_class = 1, main_module = 3 };

// What the VM is given around the configured VM options, and what it runs.
struct ProgramStart {
  std::vector<std::string> leading_options;   // before the configured VM options
  std::vector<std::string> trailing_options;  // after them, so that they win
  // static_main: the class named as FindClass takes it, whose static main
  // gets the arguments. Otherwise java's launcher helper loads it as java
  // does and chooses its main method; `what` is then what java's command line
  // names (app.Main, or app/app.Main for a module).
  LaunchMode mode = LaunchMode::static_main;
  std::string what;
  std::vector<std::string> arguments;   // the bytes of each argument of main
  std::string class_path, module_path;  // the java start's, as the VM gets them
};

// `entries`, each below `directory`, joined by `separator`.
std::string path_list(const std::vector<std::string> &entries, const std::string &directory,
                      char separator);

// The start the configuration asks for. Without the java start's keys: the
// class path of "jar" and the whole command line, program path first, as the
// launcher always did. With them, what `java [-cp ...] [--module-path ...]
// CLASS|-m MODULE[/CLASS] ARGS` gives: java.class.path, sun.java.command and
// jdk.module.main as java sets them, and as arguments "arguments" followed by
// the user's, or by "defaultArguments" where the user gives none.
ProgramStart program_start(const LaunchConfiguration &config, const std::string &directory,
                           const ArgumentState &command_line, char separator);

// The report's lines on the start: "jar" and "mainClass" as ever; for the
// java start "classPath" and "modulePath" as the VM gets them (where given)
// and "mainClass" or "mainModule".
void report_start(const LaunchConfiguration &config, const ProgramStart &start, std::FILE *report);
