#pragma once

#include <jni.h>

#include <cstddef>
#include <string>

// The wording of every failure the launcher reports. Each names what failed
// and, where there is one, the reason the system or the VM gave.
namespace message {

std::string executable_directory_unknown(const std::string &reason);
std::string folder_not_in_code_page(const std::string &shown);
std::string config_unreadable(const std::string &path, const std::string &reason);
std::string config_without_object(const std::string &path);
std::string config_not_object(const std::string &path, const std::string &json_type);
std::string config_too_deep(const std::string &path, size_t levels);
std::string vm_args_not_array(const std::string &json_type);
std::string not_string_list(const std::string &key, const std::string &json_type);
std::string splash_not_string(const std::string &json_type);
std::string app_folder_not_relative(const std::string &given);
std::string app_folder_above_root(const std::string &relative, const std::string &directory);
std::string vm_library_not_loaded(const std::string &path, const std::string &reason);
std::string vm_library_wrong_architecture(const std::string &path, const std::string &wanted);
std::string vm_entry_point_missing(const std::string &path, const std::string &reason);
std::string vm_not_created(jint code);
std::string arguments_not_built();
std::string main_class_not_found(const std::string &name);
std::string main_method_not_found(const std::string &name);
std::string main_not_loaded(const std::string &what);

// Parse error text for a number too large for a double, which the JSON parser
// cannot hold.
std::string number_out_of_range();

}  // namespace message
