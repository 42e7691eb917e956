/*
 * Turns a launch configuration and a command line into what the VM is started with, then reports
 * it. program_start takes one of two paths on java_main: a short one that hands over the main
 * class and the raw command line, or one that imitates the java command's options and properties.
 * report_start branches on the same flag, so it must get the configuration that the start was
 * built from.
 */
#include "program.h"

#include "report.h"

std::string path_list(const std::vector<std::string> &entries, const std::string &directory,
                      char separator) {
  std::string list;
  for (const std::string &entry : entries) {
    // Testing the list and not an index puts a separator only between entries: a.jar and b.jar
    // below /opt/app with ':' give /opt/app/a.jar:/opt/app/b.jar.
    if (!list.empty()) list += separator;
    list += directory + "/" + entry;
  }
  return list;
}

ProgramStart program_start(const LaunchConfiguration &config, const std::string &directory,
                           const ArgumentState &command_line, char separator) {
  ProgramStart start;
  if (!config.java_main) {
    start.leading_options.push_back(config.class_path_option);
    start.what = config.main_class;
    // Index 0, the program path, goes along here, while the java start below skips it.
    if (!command_line.java_start_only)
      for (int i = 0; i < command_line.count; ++i)
        start.arguments.push_back(command_line.vector[i]);
    return start;
  }

  // java -cp sets the property; java -m without -cp leaves it out.
  start.class_path = path_list(config.class_path, directory, separator);
  start.module_path = path_list(config.module_path, directory, separator);
  if (!config.class_path.empty())
    start.leading_options.push_back("-Djava.class.path=" + start.class_path);
  if (!config.module_path.empty())
    start.leading_options.push_back("--module-path=" + start.module_path);

  // The configuration's arguments may name the folder's files as VM options do,
  // wherever the folder was put; the user's reach main as typed.
  for (const std::string &argument : config.arguments)
    start.arguments.push_back(expand_app_dir(argument, directory));
  // A count of 1 is the program path alone, so the default arguments step in; one user argument is
  // enough to drop them all.
  if (command_line.count > 1)
    start.arguments.insert(start.arguments.end(), command_line.vector + 1,
                           command_line.vector + command_line.count);
  else
    for (const std::string &argument : config.default_arguments)
      start.arguments.push_back(expand_app_dir(argument, directory));

  if (config.main_module.empty()) {
    start.mode = LaunchMode::main_class;
    start.what = config.main_class;
  } else {
    start.mode = LaunchMode::main_module;
    // For app/app.Main this stays whole, while the property below gets app; without a slash, find
    // gives npos and substr keeps the full name.
    start.what = config.main_module;
    // The module system resolves the main module as its root.
    start.trailing_options.push_back("-Djdk.module.main=" +
                                     config.main_module.substr(0, config.main_module.find('/')));
  }
  // Built last, as it needs the finished argument list: app.Main with a and b gives "app.Main a
  // b".
  std::string command = start.what;
  for (const std::string &argument : start.arguments) command += " " + argument;
  start.trailing_options.push_back("-Dsun.java.command=" + command);
  return start;
}

void report_start(const LaunchConfiguration &config, const ProgramStart &start, std::FILE *report) {
  if (!config.java_main) {
    report_line(report, "jar: " + config.jar_path);
    report_line(report, "mainClass: " + config.main_class);
    return;
  }
  if (!config.class_path.empty()) report_line(report, "classPath: " + start.class_path);
  if (!config.module_path.empty()) report_line(report, "modulePath: " + start.module_path);
  report_line(report, (start.mode == LaunchMode::main_module ? "mainModule: " : "mainClass: ") +
                          start.what);
}
