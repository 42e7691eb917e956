#include "config.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "messages.h"
#include "report.h"
#include "text.h"

const char *json_type_name(const picojson::value &value) {
  if (value.is<picojson::null>()) return "null";
  if (value.is<bool>()) return "boolean";
  if (value.is<double>()) return "number";
  if (value.is<std::string>()) return "string";
  if (value.is<picojson::array>()) return "array";
  return "object";
}

std::string expand_app_dir(const std::string &text, const std::string &directory) {
  return replace_all(text, "$APPDIR", directory);
}

// Deeper than any configuration goes, and shallow enough that the parser's
// recursion, and the value's own when it is freed, stay far from the stack's end.
static const size_t deepest_nesting = 100;

// The parser's own context bounds the nesting of arrays but not of objects,
// which it follows until the stack runs out; this one counts both, and says
// when it stopped there rather than at a syntax error.
class BoundedContext : public picojson::default_parse_context {
 public:
  BoundedContext(picojson::value *out, size_t depths, bool &too_deep)
      : picojson::default_parse_context(out, depths), too_deep_(too_deep) {}
  bool parse_array_start() { return deeper() && default_parse_context::parse_array_start(); }
  template <typename Iter>
  bool parse_array_item(picojson::input<Iter> &in, size_t) {
    picojson::array &items = out_->get<picojson::array>();
    items.push_back(picojson::value());
    BoundedContext item(&items.back(), depths_, too_deep_);
    return picojson::_parse(item, in);
  }
  bool parse_object_start() {
    if (!deeper() || !default_parse_context::parse_object_start()) return false;
    --depths_;
    return true;
  }
  template <typename Iter>
  bool parse_object_item(picojson::input<Iter> &in, const std::string &key) {
    BoundedContext member(&out_->get<picojson::object>()[key], depths_, too_deep_);
    return picojson::_parse(member, in);
  }

 private:
  bool deeper() {
    if (depths_ == 0) too_deep_ = true;
    return depths_ != 0;
  }
  bool &too_deep_;
};

// As `stream >> value` parses, with the nesting bounded. The parser builds
// doubles only and gives up with an exception on a number beyond the double
// range (1e999); that is a parse error like any other here.
static std::string parse(std::istream &stream, picojson::value &value, bool &too_deep) {
  std::string error;
  try {
    BoundedContext context(&value, deepest_nesting, too_deep);
    picojson::_parse(context, std::istreambuf_iterator<char>(stream.rdbuf()),
                     std::istreambuf_iterator<char>(), &error);
  } catch (const std::overflow_error &) {
    error = message::number_out_of_range();
  }
  if (!error.empty()) stream.setstate(std::ios::failbit);
  return error;
}

// A list of texts: absent or null is none; anything else but an array of
// strings is a mistake, since a path or an argument has no other JSON form.
static Outcome read_string_list(const picojson::object &root, const char *key,
                                std::vector<std::string> &list) {
  const auto found = root.find(key);
  if (found == root.end() || found->second.is<picojson::null>()) return Outcome{};
  if (!found->second.is<picojson::array>())
    return failed(message::not_string_list(key, json_type_name(found->second)));
  for (const picojson::value &item : found->second.get<picojson::array>()) {
    if (!item.is<std::string>()) return failed(message::not_string_list(key, json_type_name(item)));
    list.push_back(item.get<std::string>());
  }
  return Outcome{};
}

// The keys that ask for the java start; each one present and not null asks.
static Outcome read_java_start(const picojson::object &root, LaunchConfiguration &config) {
  for (const char *key :
       {"classPath", "modulePath", "mainModule", "arguments", "defaultArguments"}) {
    const auto found = root.find(key);
    if (found != root.end() && !found->second.is<picojson::null>()) config.java_main = true;
  }
  const auto module = root.find("mainModule");
  if (module != root.end() && !module->second.is<picojson::null>())
    config.main_module = module->second.to_str();
  const struct {
    const char *key;
    std::vector<std::string> *list;
  } lists[] = {{"classPath", &config.class_path},
               {"modulePath", &config.module_path},
               {"arguments", &config.arguments},
               {"defaultArguments", &config.default_arguments}};
  for (const auto &list : lists) {
    Outcome read = read_string_list(root, list.key, *list.list);
    if (!read.ok()) return read;
  }
  return Outcome{};
}

// The application folder: `directory` with "appFolder" followed from it, part
// by part, so that its paths read as the launcher's own folder would (a
// class-data archive compares the class path as text).
static Outcome read_app_folder(const picojson::object &root, const std::string &directory,
                               LaunchConfiguration &config) {
  config.app_directory = directory;
  const auto found = root.find("appFolder");
  if (found == root.end() || found->second.is<picojson::null>()) return Outcome{};
  if (!found->second.is<std::string>())
    return failed(
        message::app_folder_not_relative(std::string("a JSON ") + json_type_name(found->second)));
  config.app_folder = found->second.get<std::string>();
  const std::string &relative = config.app_folder;
  if (relative.empty() || relative[0] == '/' || relative[0] == '\\' ||
      relative.find(':') != std::string::npos)
    return failed(message::app_folder_not_relative('"' + relative + '"'));
  std::string::size_type from = 0;
  while (from <= relative.size()) {
    std::string::size_type end = relative.find_first_of("/\\", from);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(from, end - from);
    from = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      config.app_directory += "/" + part;
      continue;
    }
    const std::string::size_type cut = config.app_directory.find_last_of("/\\");
    if (cut == std::string::npos || cut == 0)
      return failed(message::app_folder_above_root(relative, directory));
    config.app_directory.erase(cut);
  }
  return Outcome{};
}

Outcome read_launch_configuration(const std::string &directory, LaunchConfiguration &config) {
  config.file_path = directory + "/config.json";
  errno = 0;
  config.stream.open(config.file_path, std::ios::in);
  const int open_error = errno;
  bool too_deep = false;
  config.parse_error = parse(config.stream, config.value, too_deep);

  // Only a false read from the file switches the report off; a file read too
  // little to tell keeps it, as does any other value.
  if (config.value.is<picojson::object>()) {
    const picojson::object &read = config.value.get<picojson::object>();
    const auto found = read.find("launchReport");
    config.launch_report =
        found == read.end() || !found->second.is<bool>() || found->second.get<bool>();
  }

  if (!config.stream.is_open())
    return failed(message::config_unreadable(
        config.file_path, open_error ? std::strerror(open_error) : "cannot open it"));
  if (too_deep) return failed(message::config_too_deep(config.file_path, deepest_nesting));
  if (config.value.is<picojson::null>())
    return failed(message::config_without_object(config.file_path));
  if (!config.value.is<picojson::object>())
    return failed(message::config_not_object(config.file_path, json_type_name(config.value)));

  picojson::object &root = config.value.get<picojson::object>();
  Outcome folder = read_app_folder(root, directory, config);
  if (!folder.ok()) return folder;
  config.jar_path = config.app_directory + "/" + root["jar"].to_str();
  config.main_class = root["mainClass"].to_str();
  config.class_path_option = "-Djava.class.path=" + config.jar_path;

  // Absent or null means no extra options; anything else but an array is a mistake.
  const picojson::value &vm_args = root["vmArgs"];
  if (vm_args.is<picojson::array>())
    config.vm_args = vm_args.get<picojson::array>();
  else if (!vm_args.is<picojson::null>())
    return failed(message::vm_args_not_array(json_type_name(vm_args)));
  const picojson::value &splash = root["splash"];
  if (splash.is<std::string>())
    config.splash = splash.get<std::string>();
  else if (!splash.is<picojson::null>())
    return failed(message::splash_not_string(json_type_name(splash)));
  return read_java_start(root, config);
}

void report_configuration_file(const LaunchConfiguration &config, std::FILE *report) {
  report_line(report, "config file: " + config.file_path);
  if (!config.parse_error.empty())
    report_line(report, "Couldn't parse json: " + config.parse_error);
}
