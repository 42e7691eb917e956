// The launcher as a Windows service: it runs the program under the service
// control manager, reports it running once the VM is up, stops it on the
// manager's request by System.exit(0), so that its shutdown hooks run, and
// reports it stopped as the process's last act, with the program's status as
// the service's exit code (non-zero: a failure, for the recovery actions).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_windows.h"
#include "launch.h"

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status = {};
CRITICAL_SECTION status_lock;
JavaVM *running_vm = nullptr;  // from the VM's start until the service ends
jint final_status = 0;         // what the service ends with
std::wstring service_name;

// Reports the state; once stopped, nothing more.
void report(DWORD state, jint exit_status = 0) {
  EnterCriticalSection(&status_lock);
  if (status.dwCurrentState != SERVICE_STOPPED || state == SERVICE_START_PENDING) {
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    // The program's shutdown hooks may take a while.
    status.dwWaitHint = pending ? 30000 : 0;
    if (state == SERVICE_STOPPED) running_vm = nullptr;
    SetServiceStatus(status_handle, &status);
  }
  LeaveCriticalSection(&status_lock);
}

void vm_created(JavaVM *vm) {
  EnterCriticalSection(&status_lock);
  running_vm = vm;
  LeaveCriticalSection(&status_lock);
  report(SERVICE_RUNNING);
}

// The report of the service stopped is the process's last act: whoever waits
// for it (an uninstall, which then removes the exe, the VM and config.json that
// the process holds open) finds the files free. The last of the exit handlers
// (main registers it first), it runs after the others (the user cache's
// archive put in place), and ends the process without the DLLs' detach, which
// the VM, shut down already, does not need and which would keep the files.
void report_stopped_and_end() {
  if (!status_handle) return;  // not a service: the C library's exit goes on
  std::fflush(nullptr);
  report(SERVICE_STOPPED, final_status);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(final_status));
}

// The VM is gone, or ending: no stop goes to it any more, and the process ends
// through the C library's exit.
[[noreturn]] void end_service(jint exit_status) {
  EnterCriticalSection(&status_lock);
  running_vm = nullptr;
  final_status = exit_status;
  LeaveCriticalSection(&status_lock);
  std::exit(exit_status);
}

// The program ends the VM by System.exit (on a stop, or of its own accord),
// after its shutdown hooks; the VM's exit hook is to end the process.
void JNICALL vm_exit(jint exit_status) { end_service(exit_status); }

// Ends the program as a user's System.exit(0) would, on a thread of its own
// attached to the VM: the control handler returns at once, and the program's
// shutdown hooks take as long as they need.
DWORD WINAPI stop_program(void *vm_pointer) {
  auto *vm = static_cast<JavaVM *>(vm_pointer);
  JNIEnv *env = nullptr;
  if (vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != JNI_OK) return 1;
  jclass system = env->FindClass("java/lang/System");
  jmethodID exit = system ? env->GetStaticMethodID(system, "exit", "(I)V") : nullptr;
  if (exit) env->CallStaticVoidMethod(system, exit, 0);
  // System.exit does not return; an exception on the way does.
  if (env->ExceptionCheck()) env->ExceptionClear();
  vm->DetachCurrentThread();
  return 1;
}

DWORD WINAPI control(DWORD code, DWORD, void *, void *) {
  if (code == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (code != SERVICE_CONTROL_STOP && code != SERVICE_CONTROL_SHUTDOWN)
    return ERROR_CALL_NOT_IMPLEMENTED;
  EnterCriticalSection(&status_lock);
  JavaVM *vm = status.dwCurrentState == SERVICE_RUNNING ? running_vm : nullptr;
  LeaveCriticalSection(&status_lock);
  if (!vm) return NO_ERROR;
  report(SERVICE_STOP_PENDING);
  HANDLE thread = CreateThread(nullptr, 0, stop_program, vm, 0, nullptr);
  if (thread) CloseHandle(thread);
  return NO_ERROR;
}

// A service has no console: a failure goes to the event log, under the
// service's name.
void log_failure(const std::string &message) {
  HANDLE source = RegisterEventSourceW(nullptr, service_name.c_str());
  if (!source) return;
  const std::string text = program_name() + ": " + message;
  const char *strings[] = {text.c_str()};
  ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// The service manager starts a service in the system folder, which a program
// that writes beside itself cannot use: it works in %ProgramData%\NAME (the
// MSI makes it; made here should it be gone).
void enter_data_folder() {
  wchar_t data[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || service_name.empty()) return;
  const std::wstring folder = std::wstring(data) + L"\\" + service_name;
  CreateDirectoryW(folder.c_str(), nullptr);
  SetCurrentDirectoryW(folder.c_str());
}

void WINAPI service_main(DWORD count, wchar_t **names) {
  service_name = count > 0 && names[0] ? names[0] : L"";
  status_handle = RegisterServiceCtrlHandlerExW(service_name.c_str(), control, nullptr);
  if (!status_handle) return;
  report(SERVICE_START_PENDING);
  enter_data_folder();
  VmHooks hooks;
  hooks.created = vm_created;
  hooks.exit = vm_exit;
  const Outcome outcome = launch(hooks);
  if (!outcome.message.empty()) log_failure(outcome.message);
  end_service(outcome.status);
}

}  // namespace

int main() {
  InitializeCriticalSection(&status_lock);
  std::atexit(report_stopped_and_end);
  // The service's arguments (the command line the service was installed
  // with) reach main as the GUI launcher hands them on.
  record_command_line(true);
  // The name is the one the manager knows the service by; it starts only one.
  wchar_t any_name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{any_name, service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return static_cast<int>(status.dwServiceSpecificExitCode);
  if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
  // Started from a console, not by the service manager: the program runs
  // there, as under the console launcher, so that it can be tried out.
  const Outcome outcome = launch();
  if (!outcome.message.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_name().c_str(), outcome.message.c_str());
  }
  return outcome.status;
}
