/*
 * Joins fixed wording with the paths, JSON type names, reasons or codes that callers pass, and
 * returns the finished text. Nothing here prints, keeps state or tests for the failure itself: the
 * caller has already decided that it happened, as config.cpp does before it wraps a text in
 * failed(). Values go in as given, without added quotes or escapes, and no text ends in a newline.
 */
#include "messages.h"

namespace message {

std::string executable_directory_unknown(const std::string &reason) {
  return "cannot find the folder that holds the launcher: " + reason;
}

std::string folder_not_in_code_page(const std::string &shown) {
  return "the name of the folder that holds the launcher (" + shown +
         ") cannot be expressed in the ANSI code page and it has no short name; "
         "put the application in a folder with plain names";
}

std::string config_unreadable(const std::string &path, const std::string &reason) {
  return "cannot read the configuration file " + path + ": " + reason;
}

// Chosen when the parsed value is null, so an empty file and one that holds only the word null
// both get this text; other non-objects get config_not_object.
std::string config_without_object(const std::string &path) {
  return "the configuration file " + path + " holds no JSON object";
}

std::string config_not_object(const std::string &path, const std::string &json_type) {
  return "the configuration file " + path + " holds a JSON " + json_type +
         " where an object is expected";
}

std::string config_too_deep(const std::string &path, size_t levels) {
  return "the configuration file " + path + " nests arrays and objects deeper than " +
         std::to_string(levels) + " levels";
}

std::string vm_args_not_array(const std::string &json_type) {
  return "\"vmArgs\" in the configuration must be an array of VM options, not a JSON " + json_type;
}

std::string not_string_list(const std::string &key, const std::string &json_type) {
  return "\"" + key + "\" in the configuration must be an array of strings; it holds a JSON " +
         json_type;
}

std::string splash_not_string(const std::string &json_type) {
  return "\"splash\" in the configuration must be the path of an image; it holds a JSON " +
         json_type;
}

// `given` must bring its own quotes or article, because it ends the sentence as it stands:
// read_app_folder passes "a JSON number" for a wrong type but "/opt" in quotes for a wrong path.
std::string app_folder_not_relative(const std::string &given) {
  return "\"appFolder\" in the configuration must be a relative path to the application "
         "folder; it holds " +
         given;
}

std::string app_folder_above_root(const std::string &relative, const std::string &directory) {
  return "\"appFolder\" in the configuration (" + relative + ") leads above the root from " +
         directory;
}

std::string vm_library_not_loaded(const std::string &path, const std::string &reason) {
  return "cannot load the Java VM library " + path + ": " + reason;
}

std::string vm_library_wrong_architecture(const std::string &path, const std::string &wanted) {
  return "cannot load the Java VM library " + path + ": the runtime in the jre folder is not a " +
         wanted + " Java runtime";
}

std::string vm_entry_point_missing(const std::string &path, const std::string &reason) {
  return "the Java VM library " + path + " does not export JNI_CreateJavaVM: " + reason;
}

// Returns string literals, so the caller has nothing to free; a code without a case still gets a
// text and never a null pointer.
static const char *jni_code_meaning(jint code) {
  switch (code) {
    case JNI_ERR:
      return "unknown error";
    case JNI_EDETACHED:
      return "thread detached from the VM";
    case JNI_EVERSION:
      // The version is literal text, so it must change together with the JNI version the launch
      // asks for.
      return "JNI version 1.6 is not supported by this VM";
    case JNI_ENOMEM:
      return "not enough memory";
    case JNI_EEXIST:
      return "a VM already exists";
    case JNI_EINVAL:
      return "invalid arguments, such as a VM option the VM does not recognise";
    default:
      return "unknown error code";
  }
}

// Keeps the number beside its meaning, so that a code from the default case can still be told
// apart: JNI_ENOMEM gives "returned -4 (not enough memory)".
std::string vm_not_created(jint code) {
  return "the Java VM could not be created: JNI_CreateJavaVM returned " + std::to_string(code) +
         " (" + jni_code_meaning(code) + ")";
}

std::string arguments_not_built() {
  return "cannot pass the command-line arguments to the Java VM";
}

std::string main_class_not_found(const std::string &name) {
  std::string text = "main class " + name + " not found";
  // JNI looks classes up with slashes, so app.Main fails where app/Main is found; a dot in the
  // name therefore adds the hint.
  if (name.find('.') != std::string::npos)
    text += " (the configuration names classes with '/' separators, as in app/Main)";
  return text;
}

std::string main_method_not_found(const std::string &name) {
  return "class " + name + " has no static method main with descriptor ([Ljava/lang/String;)V";
}

std::string main_not_loaded(const std::string &what) {
  return "the runtime's launcher helper could not load the main class of " + what;
}

// parse() in config.cpp stores this as its error when the parser throws overflow_error, as for
// 1e999, so it reads as the end of a "Couldn't parse json: " line.
std::string number_out_of_range() { return "number out of range"; }

}  // namespace message
