#include "host_windows.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <shellapi.h>

#include <cstring>
#include <vector>

#include "host.h"
#include "messages.h"

static ArgumentState arguments = {0, nullptr};

// Kept until the process ends: the core reads them during the launch.
static std::vector<std::string> argument_texts;
static std::vector<char *> argument_vector;

void record_command_line(bool java_start_only) {
  int count = 0;
  wchar_t **split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (split) {
    for (int i = 0; i < count; ++i) argument_texts.push_back(to_code_page(split[i], CP_UTF8));
    LocalFree(split);
  }
  for (std::string &text : argument_texts) argument_vector.push_back(&text[0]);
  argument_vector.push_back(nullptr);
  arguments = {static_cast<int>(argument_texts.size()), argument_vector.data()};
  arguments.java_start_only = java_start_only;
}

ArgumentState argument_state() { return arguments; }

char path_list_separator() { return ';'; }

std::string to_code_page(const wchar_t *text, UINT code_page) {
  // A UTF-8 code page takes no default character at all.
  const bool utf8 = code_page == CP_UTF8 || (code_page == CP_ACP && GetACP() == CP_UTF8);
  const int size = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(code_page, 0, text, -1, &result[0], size, utf8 ? nullptr : " ", nullptr);
  result.resize(static_cast<size_t>(size) - 1);
  return result;
}

// Text in the ANSI code page.
static std::string narrow(const wchar_t *text) { return to_code_page(text, CP_ACP); }

static std::string system_reason(DWORD code) {
  wchar_t *text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string reason = length ? narrow(text) : std::string();
  LocalFree(text);
  while (!reason.empty() && std::strchr(" \r\n.", reason.back())) reason.pop_back();
  if (reason.empty()) reason = "system error";
  return reason + " (error " + std::to_string(code) + ")";
}

// The launcher's own path, read once by executable_directory and kept for the
// other services.
static std::wstring launcher_path;

static bool read_module_path(std::wstring &path, std::string &reason) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(GetModuleHandleW(nullptr), buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    reason = length ? "the path is longer than 259 characters" : system_reason(GetLastError());
    return false;
  }
  path.assign(buffer, length);
  return true;
}

// True when `converted` reads back as `text`: no character was replaced by a
// best-fit form or the default character.
static bool converts_without_loss(const std::wstring &text, const std::string &converted) {
  const int size = MultiByteToWideChar(CP_ACP, 0, converted.c_str(), -1, nullptr, 0);
  if (size <= 0) return false;
  std::wstring back(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, converted.c_str(), -1, &back[0], size);
  back.resize(static_cast<size_t>(size) - 1);
  return back == text;
}

// The 8.3 form of an existing path: plain ASCII where the volume keeps short
// names, the path unchanged where it does not.
static std::wstring short_form(const std::wstring &path) {
  const DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (size == 0) return path;
  std::wstring result(size, L'\0');
  const DWORD length = GetShortPathNameW(path.c_str(), &result[0], size);
  if (length == 0 || length >= size) return path;
  result.resize(length);
  return result;
}

Outcome executable_directory(std::string &directory) {
  std::string reason;
  if (!read_module_path(launcher_path, reason))
    return failed(message::executable_directory_unknown(reason));
  const std::wstring::size_type backslash = launcher_path.rfind(L'\\');
  if (backslash == std::wstring::npos)
    return failed(
        message::executable_directory_unknown("no folder in " + narrow(launcher_path.c_str())));
  const std::wstring folder = launcher_path.substr(0, backslash);
  std::string converted = narrow(folder.c_str());
  // A folder named outside the ANSI code page would come out as another,
  // missing folder; its short name names the same one.
  if (!converts_without_loss(folder, converted)) {
    const std::wstring plain = short_form(folder);
    converted = narrow(plain.c_str());
    if (!converts_without_loss(plain, converted))
      return failed(message::folder_not_in_code_page(narrow(folder.c_str())));
  }
  if (converted.size() >= MAX_PATH)
    return failed(message::executable_directory_unknown("the path is longer than 259 bytes"));
  directory = converted;
  return Outcome{};
}

std::string program_name() {
  if (launcher_path.empty()) return "launcher-windows";
  std::string name = narrow(launcher_path.substr(launcher_path.rfind(L'\\') + 1).c_str());
  const std::string::size_type dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

static bool exists(const std::wstring &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The VM library's own imports (the C runtime DLLs a runtime keeps in
// jre\bin) are found there. Resolved at run time: Windows XP before SP1 has
// no SetDllDirectoryW.
static void search_imports_in(const std::wstring &folder) {
  using SetDllDirectory = BOOL(WINAPI *)(const wchar_t *);
  auto set = exported<SetDllDirectory>(GetModuleHandleW(L"kernel32.dll"), "SetDllDirectoryW");
  if (set) set(folder.c_str());
}

// A path from config.json (UTF-8), with Windows' separators.
static std::wstring wide_path(const std::string &text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &result[0], size);
  result.resize(static_cast<size_t>(size) - 1);
  for (wchar_t &c : result)
    if (c == L'/') c = L'\\';
  return result;
}

// The application folder's jre\bin, and there the VM library: the server VM,
// or the client VM where only that is there.
static std::wstring runtime_bin(const std::string &app_folder) {
  std::wstring folder = launcher_path.substr(0, launcher_path.rfind(L'\\'));
  if (!app_folder.empty()) folder += L"\\" + wide_path(app_folder);
  return folder + L"\\jre\\bin";
}

static std::wstring vm_library_path(const std::wstring &bin) {
  const std::wstring path = bin + L"\\server\\jvm.dll";
  // Several 32-bit runtimes ship only the client VM.
  if (!exists(path) && exists(bin + L"\\client\\jvm.dll")) return bin + L"\\client\\jvm.dll";
  return path;
}

// The library is loaded by its full path in the application folder, so the working
// folder and PATH never supply a jvm.dll.
Outcome resolve_vm_entry_point(const std::string &app_folder, CreateJavaVM &entry) {
  const std::wstring bin = runtime_bin(app_folder);
  const std::wstring path = vm_library_path(bin);
  search_imports_in(bin);
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!library) {
    const DWORD code = GetLastError();
    if (code == ERROR_BAD_EXE_FORMAT)
      return failed(message::vm_library_wrong_architecture(
          narrow(path.c_str()), sizeof(void *) == 4 ? "32-bit x86" : "64-bit x86-64"));
    return failed(message::vm_library_not_loaded(narrow(path.c_str()), system_reason(code)));
  }
  entry = exported<CreateJavaVM>(library, "JNI_CreateJavaVM");
  if (!entry)
    return failed(
        message::vm_entry_point_missing(narrow(path.c_str()), system_reason(GetLastError())));
  return Outcome{};
}

// As java does, the VM library first: the splash library may import it, and
// the VM start then gets this same one. Both by their full paths.
bool splash_screen_library(const std::string &app_folder, SplashScreenLibrary &library) {
  const std::wstring bin = runtime_bin(app_folder);
  const std::wstring path = bin + L"\\splashscreen.dll";
  if (!exists(path)) return false;
  search_imports_in(bin);
  if (!LoadLibraryExW(vm_library_path(bin).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
    return false;
  HMODULE splash = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!splash) return false;
  library.init = exported<decltype(library.init)>(splash, "SplashInit");
  library.load_file = exported<decltype(library.load_file)>(splash, "SplashLoadFile");
  library.set_file_jar_name =
      exported<decltype(library.set_file_jar_name)>(splash, "SplashSetFileJarName");
  library.set_scale_factor =
      exported<decltype(library.set_scale_factor)>(splash, "SplashSetScaleFactor");
  library.scaled_name_length =
      exported<decltype(library.scaled_name_length)>(splash, "SplashGetScaledImgNameMaxPstfixLen");
  library.scaled_name = exported<decltype(library.scaled_name)>(splash, "SplashGetScaledImageName");
  return library.init && library.load_file && library.set_file_jar_name;
}

// Text in the ANSI code page, as the VM takes paths, back in UTF-16.
static std::wstring widen(const std::string &text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &result[0], size);
  result.resize(static_cast<size_t>(size) - 1);
  return result;
}

static bool is_folder(const std::wstring &path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folders of the user's cache that user_cache_directory checked, held open
// without leave to delete or rename them until the process ends, so that the
// path the VM opens stays the one checked; the cache_* services work in the
// last of them.
static std::vector<HANDLE> cache_chain;
static std::wstring cache_path;
static std::string cache_text;  // the same in the ANSI code page, its short form if need be

// The SIDs that may own or write to a folder of the cache: the user's own,
// and SYSTEM and Administrators, which can take any file anyway (and own the
// profile of a service that runs as LocalSystem).
struct Trusted {
  std::vector<BYTE> user;
  BYTE system[SECURITY_MAX_SID_SIZE], administrators[SECURITY_MAX_SID_SIZE];
};

static bool token_user(HANDLE token, std::vector<BYTE> &sid) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> data(size ? size : 1);
  if (!size || !GetTokenInformation(token, TokenUser, data.data(), size, &size)) return false;
  PSID found = reinterpret_cast<TOKEN_USER *>(data.data())->User.Sid;
  sid.assign(static_cast<BYTE *>(found), static_cast<BYTE *>(found) + GetLengthSid(found));
  return true;
}

static bool trusted_sids(Trusted &trusted) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const bool read = token_user(token, trusted.user);
  CloseHandle(token);
  DWORD size = SECURITY_MAX_SID_SIZE;
  DWORD admins = SECURITY_MAX_SID_SIZE;
  return read && CreateWellKnownSid(WinLocalSystemSid, nullptr, trusted.system, &size) &&
         CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, trusted.administrators, &admins);
}

static bool trusted_writer(const Trusted &trusted, PSID sid) {
  return EqualSid(sid, const_cast<BYTE *>(trusted.user.data())) ||
         EqualSid(sid, const_cast<BYTE *>(trusted.system)) ||
         EqualSid(sid, const_cast<BYTE *>(trusted.administrators));
}

// A folder of the cache, opened by `handle`: a folder itself (no reparse
// point), owned by the user (or SYSTEM or Administrators), and whose access list lets no one else
// write, make or remove anything in it or change who may.
static bool private_folder(HANDLE handle, const Trusted &trusted) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information) ||
      !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const DWORD writes = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | FILE_WRITE_EA |
                       FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                       GENERIC_ALL;
  // No access list at all lets everyone do everything.
  bool mine = owner && dacl && trusted_writer(trusted, owner);
  for (DWORD i = 0; mine && i < dacl->AceCount; ++i) {
    ACE_HEADER *header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void **>(&header))) {
      mine = false;
    } else if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
      // An entry only for what is made in the folder grants nothing on it.
      if (!(header->AceFlags & INHERIT_ONLY_ACE) && (ace->Mask & writes))
        mine = trusted_writer(trusted, const_cast<DWORD *>(&ace->SidStart));
    } else if (header->AceType != ACCESS_DENIED_ACE_TYPE) {
      mine = false;
    }
  }
  LocalFree(descriptor);
  return mine;
}

// Opens the folder at `path`, itself and never what a reparse point there
// leads to, to check it and to hold it.
static HANDLE open_folder(const std::wstring &path) {
  return CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A new folder of the cache: the user's, even elevated (whose new files
// Administrators would own), and only the user, SYSTEM and Administrators may
// use it, whatever the folder it is made in lets others do.
static bool make_private_folder(const std::wstring &path, const Trusted &trusted) {
  BYTE list[512];
  SECURITY_DESCRIPTOR descriptor;
  PACL acl = reinterpret_cast<PACL>(list);
  const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  if (!InitializeAcl(acl, sizeof list, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS,
                             const_cast<BYTE *>(trusted.user.data())) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS,
                             const_cast<BYTE *>(trusted.system)) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS,
                             const_cast<BYTE *>(trusted.administrators)) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&descriptor, const_cast<BYTE *>(trusted.user.data()), FALSE) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return false;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
  return CreateDirectoryW(path.c_str(), &attributes) != 0;
}

// Whether this user may make files in `folder`: a file made there and gone
// again when closed.
static bool writable(const std::wstring &folder) {
  const std::wstring probe = folder + L"\\.probe-" + std::to_wstring(GetCurrentProcessId());
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

static void release(std::vector<HANDLE> &handles) {
  for (HANDLE handle : handles) CloseHandle(handle);
  handles.clear();
}

bool user_cache_directory(const std::string &name, std::string &folder) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring path(buffer, length);
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  const std::wstring leaf = widen(name);
  if (leaf.empty() || leaf.find_first_of(L"\\/:") != std::wstring::npos || !is_folder(path))
    return false;
  Trusted trusted;
  if (!trusted_sids(trusted)) return false;
  std::vector<HANDLE> chain;
  HANDLE base = open_folder(path);
  if (base != INVALID_HANDLE_VALUE) chain.push_back(base);
  if (base == INVALID_HANDLE_VALUE || !private_folder(base, trusted)) {
    release(chain);
    return false;
  }
  for (const std::wstring &part : {std::wstring(L"java-launcher"), leaf}) {
    path += L"\\" + part;
    if (!make_private_folder(path, trusted) && GetLastError() != ERROR_ALREADY_EXISTS) {
      release(chain);
      return false;
    }
    HANDLE handle = open_folder(path);
    if (handle != INVALID_HANDLE_VALUE) chain.push_back(handle);
    if (handle == INVALID_HANDLE_VALUE || !private_folder(handle, trusted)) {
      release(chain);
      return false;
    }
  }
  if (!writable(path)) {
    release(chain);
    return false;
  }
  // As for the launcher's folder: a user name outside the ANSI code page is
  // named by its short form, which the VM can open.
  std::string converted = narrow(path.c_str());
  if (!converts_without_loss(path, converted)) {
    const std::wstring plain = short_form(path);
    converted = narrow(plain.c_str());
    if (!converts_without_loss(plain, converted)) converted.clear();
  }
  if (converted.empty() || converted.size() >= MAX_PATH) {
    release(chain);
    return false;
  }
  release(cache_chain);
  cache_chain = chain;
  cache_path = path;
  cache_text = converted;
  folder = converted;
  return true;
}

// The path of the entry `name` of the cache folder; empty where there is no
// folder or the name would lead out of it.
static std::wstring cache_entry(const std::string &name) {
  const std::wstring leaf = widen(name);
  if (cache_chain.empty() || leaf.empty() || leaf.find_first_of(L"\\/:") != std::wstring::npos)
    return std::wstring();
  return cache_path + L"\\" + leaf;
}

// Whether the entry at `path` is a plain file: no folder, no reparse point.
static bool plain_file(const std::wstring &path) {
  const DWORD attributes =
      path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

std::vector<FolderEntry> cache_files() {
  std::vector<FolderEntry> files;
  if (cache_chain.empty()) return files;
  for (const FolderEntry &entry : list_folder(cache_text))
    if (!entry.folder && plain_file(cache_entry(entry.name))) files.push_back(entry);
  return files;
}

bool read_cache_head(const std::string &name, unsigned char *head, size_t size) {
  const std::wstring path = cache_entry(name);
  if (path.empty()) return false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  DWORD got = 0;
  const bool plain =
      GetFileInformationByHandle(file, &information) &&
      !(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  const bool read =
      plain && ReadFile(file, head, static_cast<DWORD>(size), &got, nullptr) && got == size;
  CloseHandle(file);
  return read;
}

bool make_cache_file(const std::string &name) {
  const std::wstring path = cache_entry(name);
  if (path.empty()) return false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool remove_cache_file(const std::string &name) {
  const std::wstring path = cache_entry(name);
  if (plain_file(path)) return DeleteFileW(path.c_str()) != 0;
  return !path.empty() && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
         (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND);
}

bool rename_cache_file(const std::string &from, const std::string &to) {
  const std::wstring source = cache_entry(from), target = cache_entry(to);
  return plain_file(source) && !target.empty() &&
         MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::vector<FolderEntry> list_folder(const std::string &folder) {
  std::vector<FolderEntry> entries;
  std::wstring pattern = widen(folder);
  if (pattern.empty()) return entries;
  if (pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((pattern + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // FILETIME counts 100 ns steps from 1601.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(found.ftLastWriteTime.dwHighDateTime) << 32) |
        found.ftLastWriteTime.dwLowDateTime;
    const bool folder_itself = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                               !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    entries.push_back(
        {narrow(name.c_str()), folder_itself,
         (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow,
         static_cast<long long>(ticks - 116444736000000000ULL) * 100});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return entries;
}
