#include "vm.h"

#include <jni.h>

#include <vector>

#include "config.h"
#include "host.h"
#include "messages.h"
#include "report.h"
#include "text.h"

static bool java_arguments(JNIEnv *env, const std::vector<std::string> &arguments,
                           jobjectArray &array) {
  jclass string_class = env->FindClass("java/lang/String");
  if (!string_class) return false;
  array = env->NewObjectArray(static_cast<jsize>(arguments.size()), string_class, nullptr);
  if (!array) return false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // NewStringUTF reads modified UTF-8, not the UTF-8 of the command line.
    jstring text = env->NewStringUTF(java_modified_utf8(arguments[i].c_str()).c_str());
    if (!text) return false;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), text);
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

// How main ended: an exception left pending goes, as the thread leaves the
// VM, to the program's uncaught-exception handler, which reports it as for any
// other thread; java gives status 1 then.
static Outcome ended(JavaVM *vm, JNIEnv *env) {
  if (env->ExceptionCheck()) {
    vm->DetachCurrentThread();
    return Outcome{1, ""};
  }
  return Outcome{};
}

static Outcome run_main(JavaVM *vm, JNIEnv *env, const std::string &main_class,
                        const std::vector<std::string> &arguments) {
  jobjectArray array = nullptr;
  if (!java_arguments(env, arguments, array)) return described(env, message::arguments_not_built());
  jclass main = env->FindClass(main_class.c_str());
  if (!main) return described(env, message::main_class_not_found(main_class));
  jmethodID method = env->GetStaticMethodID(main, "main", "([Ljava/lang/String;)V");
  if (!method) return described(env, message::main_method_not_found(main_class));
  env->CallStaticVoidMethod(main, method, array);
  return ended(vm, env);
}

// A static boolean of java's launcher helper, or `otherwise` where this
// runtime's helper has no such field (before JDK 21).
static bool helper_flag(JNIEnv *env, jclass helper, const char *name, bool otherwise) {
  jfieldID field = env->GetStaticFieldID(helper, name, "Z");
  if (!field) {
    env->ExceptionClear();
    return otherwise;
  }
  return env->GetStaticBooleanField(helper, field) == JNI_TRUE;
}

// The class FindClass takes for a class name that java's command line gives.
static std::string internal_name(const std::string &what) {
  std::string name = what.substr(what.find('/') == std::string::npos ? 0 : what.find('/') + 1);
  for (char &c : name)
    if (c == '.') c = '/';
  return name;
}

// What the java command does once its VM is up: the runtime's own launcher
// helper loads the main class (and reports a missing class or main method in
// java's words, ending the process), and says which main method it chose,
// static or not, with or without the arguments (JDK 21 and later).
static Outcome run_as_java(JavaVM *vm, JNIEnv *env, const ProgramStart &start) {
  jclass helper = env->FindClass("sun/launcher/LauncherHelper");
  jmethodID check = helper ? env->GetStaticMethodID(helper, "checkAndLoadMain",
                                                    "(ZILjava/lang/String;)Ljava/lang/Class;")
                           : nullptr;
  if (!check) {
    // A runtime without java's helper: the class's static main, as before.
    env->ExceptionClear();
    return run_main(vm, env, internal_name(start.what), start.arguments);
  }
  jstring what = env->NewStringUTF(java_modified_utf8(start.what.c_str()).c_str());
  if (!what) return described(env, message::main_not_loaded(start.what));
  jclass main = static_cast<jclass>(
      env->CallStaticObjectMethod(helper, check, JNI_TRUE, static_cast<jint>(start.mode), what));
  if (!main || env->ExceptionCheck()) return described(env, message::main_not_loaded(start.what));

  jobjectArray array = nullptr;
  if (!java_arguments(env, start.arguments, array))
    return described(env, message::arguments_not_built());
  const bool static_main = helper_flag(env, helper, "isStaticMain", true);
  const bool no_arguments = helper_flag(env, helper, "noArgMain", false);
  const char *signature = no_arguments ? "()V" : "([Ljava/lang/String;)V";
  if (static_main) {
    jmethodID method = env->GetStaticMethodID(main, "main", signature);
    if (!method) return described(env, message::main_not_loaded(start.what));
    if (no_arguments)
      env->CallStaticVoidMethod(main, method);
    else
      env->CallStaticVoidMethod(main, method, array);
  } else {
    // An instance main: on an object made by the class's constructor
    // without parameters, which the helper checked is there.
    jmethodID constructor = env->GetMethodID(main, "<init>", "()V");
    if (!constructor) return described(env, message::main_not_loaded(start.what));
    jobject object = env->NewObject(main, constructor);
    if (!object) return ended(vm, env);
    jmethodID method = env->GetMethodID(main, "main", signature);
    if (!method) return described(env, message::main_not_loaded(start.what));
    if (no_arguments)
      env->CallVoidMethod(object, method);
    else
      env->CallVoidMethod(object, method, array);
  }
  return ended(vm, env);
}

Outcome start_vm(const ProgramStart &start, const picojson::array &vm_args,
                 const std::string &directory, const std::string &app_folder, std::FILE *report,
                 const VmHooks &hooks) {
  // Every option has storage of its own; reserving up front keeps each text
  // where the VM was told it is.
  std::vector<std::string> texts;
  texts.reserve(vm_args.size());
  std::vector<JavaVMOption> options;
  options.reserve(start.leading_options.size() + vm_args.size() + start.trailing_options.size() +
                  1);
  auto add = [&options](const std::string &text) {
    options.push_back(JavaVMOption{const_cast<char *>(text.c_str()), nullptr});
  };
  for (const std::string &option : start.leading_options) add(option);
  for (size_t i = 0; i < vm_args.size(); ++i) {
    texts.push_back(expand_app_dir(vm_args[i].to_str(), directory));
    add(texts.back());
    report_line(report, "vmArg " + std::to_string(i) + ": " + texts.back());
  }
  for (const std::string &option : start.trailing_options) add(option);
  // The invocation interface's "exit" option names the VM's exit hook.
  static char exit_option[] = "exit";
  if (hooks.exit)
    options.push_back(JavaVMOption{exit_option, reinterpret_cast<void *>(hooks.exit)});

  JavaVMInitArgs init;
  init.version = JNI_VERSION_1_6;
  init.nOptions = static_cast<jint>(options.size());
  init.options = options.data();
  init.ignoreUnrecognized = JNI_FALSE;
  JavaVM *vm = nullptr;
  JNIEnv *env = nullptr;

  CreateJavaVM create = nullptr;
  Outcome resolved = resolve_vm_entry_point(app_folder, create);
  if (!resolved.ok()) return resolved;
  const jint created = create(&vm, reinterpret_cast<void **>(&env), &init);
  if (created != JNI_OK || !vm || !env)
    return failed(message::vm_not_created(created != JNI_OK ? created : JNI_ERR));
  if (hooks.created) hooks.created(vm);

  Outcome ran = start.mode == LaunchMode::static_main
                    ? run_main(vm, env, start.what, start.arguments)
                    : run_as_java(vm, env, start);
  vm->DestroyJavaVM();
  return ran;
}
