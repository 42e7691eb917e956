// A stand-in Java VM library for end-to-end tests: it exports JNI_CreateJavaVM
// and hands back function tables that write each call, with its arguments, to
// the file named by STANDIN_LOG. STANDIN_FAIL makes one step fail:
//   create=<code>  JNI_CreateJavaVM returns <code>
//   string-class   FindClass("java/lang/String") finds nothing
//   new-string     NewStringUTF gives null
//   main-class     FindClass(<main class>) finds nothing
// It has no java launcher helper (sun/launcher/LauncherHelper), as a VM
// before JDK 7 had none: a launch that asks for one falls back to FindClass.
//   main-method    GetStaticMethodID finds nothing
//   throw          main ends with an exception
//   exit=<status>  main ends the process with that status
//   serve          main runs until the process ends (a server, a service)
// A service gets its environment from the service manager, so the VM options
// -Dstandin.log=, -Dstandin.fail= and -Dstandin.hook= may stand for those
// settings. java.lang.System's exit(int), called on a thread attached by
// AttachCurrentThread, runs the one "shutdown hook" (it writes "status <n>"
// to the file -Dstandin.hook names), then the exit hook given by the "exit"
// option, then ends the process.
// Built with STANDIN_NEEDS_RUNTIME it imports a DLL of its own, as real VM
// libraries import the C runtime kept beside them.
#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "standin_log.h"

#ifdef STANDIN_NEEDS_RUNTIME
extern "C" __declspec(dllimport) const char *standin_runtime_name();
#endif

namespace {

struct Handle {
  std::string name;
};

Handle string_class{"java/lang/String"};
Handle system_class{"java/lang/System"};
Handle main_class{""};
Handle string_array{"String[]"};
std::vector<std::string> array_elements;
std::deque<Handle> strings;  // keeps each handle where it was made
bool exception_pending = false;

JavaVMOption *given_options = nullptr;
std::vector<std::string> option_copies;

std::string log_path, fail_mode, hook_path;  // from the VM options, else the environment
void(JNICALL *exit_hook)(jint) = nullptr;

JNINativeInterface_ env_table;
JNIInvokeInterface_ vm_table;
JNIEnv_ env;
JavaVM_ vm;

std::string failure() {
  if (!fail_mode.empty()) return fail_mode;
  const char *fail = std::getenv("STANDIN_FAIL");
  return fail ? fail : "";
}

bool failing(const char *step) { return failure() == step; }

void log(const char *format, ...) {
  va_list args;
  va_start(args, format);
  standin::append_line(log_path.empty() ? std::getenv("STANDIN_LOG") : log_path.c_str(), format,
                       args);
  va_end(args);
}

bool on_initial_thread() {
#ifdef _WIN32
  return true;  // not observable from here on Windows
#else
  return syscall(SYS_gettid) == getpid();
#endif
}

jclass JNICALL FindClass(JNIEnv *, const char *name) {
  log("FindClass %s", name);
  if (std::strcmp(name, "java/lang/String") == 0) {
    if (failing("string-class")) return exception_pending = true, nullptr;
    return reinterpret_cast<jclass>(&string_class);
  }
  if (std::strcmp(name, "java/lang/System") == 0) return reinterpret_cast<jclass>(&system_class);
  if (std::strcmp(name, "sun/launcher/LauncherHelper") == 0)
    return exception_pending = true, nullptr;
  if (failing("main-class")) return exception_pending = true, nullptr;
  main_class.name = name;
  return reinterpret_cast<jclass>(&main_class);
}

jobjectArray JNICALL NewObjectArray(JNIEnv *, jsize length, jclass element, jobject initial) {
  log("NewObjectArray length=%d class=%s initial=%s", static_cast<int>(length),
      reinterpret_cast<Handle *>(element)->name.c_str(), initial ? "object" : "null");
  array_elements.assign(static_cast<size_t>(length), "<null>");
  return reinterpret_cast<jobjectArray>(&string_array);
}

jstring JNICALL NewStringUTF(JNIEnv *, const char *text) {
  log("NewStringUTF %s", text);
  if (failing("new-string")) return exception_pending = true, nullptr;
  strings.push_back(Handle{text});
  return reinterpret_cast<jstring>(&strings.back());
}

void JNICALL SetObjectArrayElement(JNIEnv *, jobjectArray array, jsize index, jobject value) {
  log("SetObjectArrayElement %s index=%d", reinterpret_cast<Handle *>(array)->name.c_str(),
      static_cast<int>(index));
  array_elements.at(static_cast<size_t>(index)) = reinterpret_cast<Handle *>(value)->name;
}

jmethodID JNICALL GetStaticMethodID(JNIEnv *, jclass cls, const char *name, const char *signature) {
  log("GetStaticMethodID %s %s %s", reinterpret_cast<Handle *>(cls)->name.c_str(), name, signature);
  if (failing("main-method")) return exception_pending = true, nullptr;
  static int method;
  return reinterpret_cast<jmethodID>(&method);
}

// What System.exit does: the shutdown hooks, the exit hook, the end.
[[noreturn]] void system_exit(jint status) {
  log("System.exit %d", static_cast<int>(status));
  if (!hook_path.empty()) {
    if (std::FILE *file = std::fopen(hook_path.c_str(), "wb")) {
      std::fprintf(file, "status %d\n", static_cast<int>(status));
      std::fclose(file);
    }
  }
  if (exit_hook) {
    log("exit hook %d", static_cast<int>(status));
    exit_hook(status);
  }
  std::exit(status);
}

void JNICALL CallStaticVoidMethodV(JNIEnv *, jclass cls, jmethodID, va_list args) {
  if (cls == reinterpret_cast<jclass>(&system_class)) system_exit(va_arg(args, jint));
  jobject argument = va_arg(args, jobject);
  log("CallStaticVoidMethod %s args=%s length=%d", reinterpret_cast<Handle *>(cls)->name.c_str(),
      reinterpret_cast<Handle *>(argument)->name.c_str(), static_cast<int>(array_elements.size()));
  for (size_t i = 0; i < array_elements.size(); ++i)
    log("arg %d: %s", static_cast<int>(i), array_elements[i].c_str());
  const std::string fail = failure();
  if (fail.rfind("exit=", 0) == 0) {
    if (exit_hook) exit_hook(std::atoi(fail.c_str() + 5));
    std::exit(std::atoi(fail.c_str() + 5));
  }
  if (fail == "throw") exception_pending = true;
  if (fail == "serve") {
    log("serving");
    for (;;) {
#ifdef _WIN32
      Sleep(1000);
#else
      pause();
#endif
    }
  }
}

// The variadic form, which C callers reach directly.
void JNICALL CallStaticVoidMethod(JNIEnv *env, jclass cls, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  CallStaticVoidMethodV(env, cls, method, args);
  va_end(args);
}

jboolean JNICALL ExceptionCheck(JNIEnv *) { return exception_pending ? JNI_TRUE : JNI_FALSE; }

void JNICALL ExceptionDescribe(JNIEnv *) {
  log("ExceptionDescribe");
  std::fprintf(stderr, "Exception in thread \"main\" standin.Failure\n");
}

void JNICALL ExceptionClear(JNIEnv *) {
  log("ExceptionClear");
  exception_pending = false;
}

jint JNICALL DetachCurrentThread(JavaVM *) {
  log("DetachCurrentThread pending=%s", exception_pending ? "yes" : "no");
  if (exception_pending) std::fprintf(stderr, "Exception in thread \"main\" standin.Thrown\n");
  exception_pending = false;
  return JNI_OK;
}

jint JNICALL AttachCurrentThread(JavaVM *, void **penv, void *) {
  log("AttachCurrentThread");
  *penv = &env;
  return JNI_OK;
}

jint JNICALL DestroyJavaVM(JavaVM *) {
  bool intact = true;
  for (size_t i = 0; i < option_copies.size(); ++i)
    intact = intact && option_copies[i] == given_options[i].optionString;
  log("DestroyJavaVM options-intact=%s", intact ? "yes" : "no");
  return JNI_OK;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM **pvm, void **penv, void *args) {
  auto *init = static_cast<JavaVMInitArgs *>(args);
  for (jint i = 0; i < init->nOptions; ++i) {
    const std::string option = init->options[i].optionString;
    for (auto setting : {std::make_pair("-Dstandin.log=", &log_path),
                         std::make_pair("-Dstandin.fail=", &fail_mode),
                         std::make_pair("-Dstandin.hook=", &hook_path)})
      if (option.rfind(setting.first, 0) == 0)
        *setting.second = option.substr(std::strlen(setting.first));
    if (option == "exit")
      exit_hook = reinterpret_cast<void(JNICALL *)(jint)>(init->options[i].extraInfo);
  }
  log("JNI_CreateJavaVM version=%#x nOptions=%d ignoreUnrecognized=%d initial-thread=%s",
      static_cast<unsigned>(init->version), static_cast<int>(init->nOptions),
      static_cast<int>(init->ignoreUnrecognized), on_initial_thread() ? "yes" : "no");
  std::set<const char *> storage;
  for (jint i = 0; i < init->nOptions; ++i) {
    const JavaVMOption &option = init->options[i];
    log("option %d: %s%s", static_cast<int>(i), option.optionString,
        option.extraInfo ? " (extraInfo set)" : "");
    storage.insert(option.optionString);
    option_copies.push_back(option.optionString);
  }
  const bool distinct = storage.size() == option_copies.size();
  given_options = init->options;
#ifdef STANDIN_NEEDS_RUNTIME
  log("imports %s", standin_runtime_name());
#endif
  if (!distinct) log("options share storage");

  const std::string fail = failure();
  if (fail.rfind("create=", 0) == 0) return std::atoi(fail.c_str() + 7);

  env_table.FindClass = FindClass;
  env_table.NewObjectArray = NewObjectArray;
  env_table.NewStringUTF = NewStringUTF;
  env_table.SetObjectArrayElement = SetObjectArrayElement;
  env_table.GetStaticMethodID = GetStaticMethodID;
  env_table.CallStaticVoidMethodV = CallStaticVoidMethodV;
  env_table.CallStaticVoidMethod = CallStaticVoidMethod;
  env_table.ExceptionCheck = ExceptionCheck;
  env_table.ExceptionDescribe = ExceptionDescribe;
  env_table.ExceptionClear = ExceptionClear;
  vm_table.DestroyJavaVM = DestroyJavaVM;
  vm_table.DetachCurrentThread = DetachCurrentThread;
  vm_table.AttachCurrentThread = AttachCurrentThread;
  env.functions = &env_table;
  vm.functions = &vm_table;
  *pvm = &vm;
  *penv = &env;
  return JNI_OK;
}
