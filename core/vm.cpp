#include "vm.h"

#include <jni.h>

#include <vector>

#include "config.h"
#include "host.h"
#include "messages.h"
#include "report.h"
#include "text.h"

static bool java_arguments(JNIEnv *env, jobjectArray &array) {
  const ArgumentState arguments = argument_state();
  jclass string_class = env->FindClass("java/lang/String");
  if (!string_class) return false;
  array = env->NewObjectArray(arguments.count, string_class, nullptr);
  if (!array) return false;
  for (int i = 0; i < arguments.count; ++i) {
    // NewStringUTF reads modified UTF-8, not the UTF-8 of the command line.
    jstring text = env->NewStringUTF(java_modified_utf8(arguments.vector[i]).c_str());
    if (!text) return false;
    env->SetObjectArrayElement(array, i, text);
  }
  return true;
}

// Shows the VM's own account of what went wrong, as the java command does.
static Outcome described(JNIEnv *env, std::string message) {
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
  return failed(std::move(message));
}

static Outcome run_main(JavaVM *vm, JNIEnv *env, const std::string &main_class) {
  jobjectArray arguments = nullptr;
  if (!java_arguments(env, arguments)) return described(env, message::arguments_not_built());
  jclass main = env->FindClass(main_class.c_str());
  if (!main) return described(env, message::main_class_not_found(main_class));
  jmethodID method = env->GetStaticMethodID(main, "main", "([Ljava/lang/String;)V");
  if (!method) return described(env, message::main_method_not_found(main_class));
  env->CallStaticVoidMethod(main, method, arguments);
  if (env->ExceptionCheck()) {
    // Leaving the VM with the exception pending hands it to the program's
    // uncaught-exception handler, which reports it as for any other thread.
    vm->DetachCurrentThread();
    return Outcome{1, ""};
  }
  return Outcome{};
}

Outcome start_vm(const std::string &class_path_option, const picojson::array &vm_args,
                 const std::string &main_class, const std::string &directory, std::FILE *report) {
  // Every option has storage of its own; reserving up front keeps each text
  // where the VM was told it is.
  std::vector<std::string> texts;
  texts.reserve(vm_args.size());
  std::vector<JavaVMOption> options(1 + vm_args.size());
  options[0].optionString = const_cast<char *>(class_path_option.c_str());
  options[0].extraInfo = nullptr;
  for (size_t i = 0; i < vm_args.size(); ++i) {
    texts.push_back(expand_app_dir(vm_args[i].to_str(), directory));
    options[1 + i].optionString = const_cast<char *>(texts.back().c_str());
    options[1 + i].extraInfo = nullptr;
    report_line(report, "vmArg " + std::to_string(i) + ": " + texts.back());
  }

  JavaVMInitArgs init;
  init.version = JNI_VERSION_1_6;
  init.nOptions = static_cast<jint>(options.size());
  init.options = options.data();
  init.ignoreUnrecognized = JNI_FALSE;
  JavaVM *vm = nullptr;
  JNIEnv *env = nullptr;

  CreateJavaVM create = nullptr;
  Outcome resolved = resolve_vm_entry_point(create);
  if (!resolved.ok()) return resolved;
  const jint created = create(&vm, reinterpret_cast<void **>(&env), &init);
  if (created != JNI_OK || !vm || !env)
    return failed(message::vm_not_created(created != JNI_OK ? created : JNI_ERR));

  Outcome ran = run_main(vm, env, main_class);
  vm->DestroyJavaVM();
  return ran;
}
