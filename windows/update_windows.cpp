// The update check of an installed copy (config.json's "update"): a detached
// child of the launcher fetches the release folder's signed update.json,
// verifies it with the system's own cryptography and keeps a newer MSI in the
// user's cache; the next start offers it. The child keeps the program's own
// process free of the check's threads, DLLs and memory, and outlives a short
// program, so a download is not cut off when the program ends.
//
// The DLLs of the check (winhttp, bcrypt, msi, comctl32, user32) are loaded by
// their system paths only when needed: the launcher's imports stay the
// kernel's and the C runtime's, and a start without a check loads nothing.
#include "update_windows.h"

#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <commctrl.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "config.h"
#include "host.h"
#include "host_windows.h"
#include "update.h"
#include "user_cache.h"

namespace {

const wchar_t check_flag[] = L"--jarwick-update-check";
const wchar_t install_flag[] = L"--jarwick-update-install";
// Set only in the environment of the launcher's own children, so that the
// hidden flags never act on a program's own arguments.
const wchar_t child_marker[] = L"JARWICK_UPDATE_CHILD";
const unsigned long long log_limit = 32 * 1024;
const unsigned long long metadata_limit = 256 * 1024;
const int receive_timeout = 30000;
// However the network behaves, a check ends: a slow download is taken up
// again by the next day's check.
const DWORD check_limit = 20 * 60 * 1000;

UpdateMode mode = UpdateMode::none;
HANDLE starter = nullptr;  // the thread that starts the check

std::wstring wide(const std::string &text, UINT code_page = CP_ACP) {
  const int size = MultiByteToWideChar(code_page, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(code_page, 0, text.c_str(), -1, &result[0], size);
  result.resize(static_cast<size_t>(size) - 1);
  return result;
}

HMODULE system_library(const wchar_t *name) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  return LoadLibraryW((std::wstring(folder) + L"\\" + name).c_str());
}

// The files of one program's check, in its folder of the user's cache.
struct Files {
  std::wstring folder;
  std::wstring path(const wchar_t *name) const { return folder + L"\\" + name; }
};

bool read_file(const std::wstring &path, std::string &text, unsigned long long limit) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  text.clear();
  char buffer[4096];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got > 0) {
    text.append(buffer, got);
    if (text.size() > limit) {
      ok = false;
      break;
    }
  }
  CloseHandle(file);
  return ok;
}

// Written under a name of its own and renamed over the old one: a reader
// never sees half a record.
bool write_file(const std::wstring &path, const std::string &text) {
  const std::wstring partial = path + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  CloseHandle(file);
  if (ok && MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  DeleteFileW(partial.c_str());
  return false;
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

long long read_time(const std::wstring &path) {
  std::string text;
  if (!read_file(path, text, 64)) return 0;
  return std::atoll(text.c_str());
}

// The log of what went wrong or was found, bounded: past its limit it becomes
// the one older log and a new one starts.
void log_line(const Files &files, const std::string &line) {
  const std::wstring path = files.path(L"update.log");
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
      ((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) > log_limit)
    MoveFileExW(path.c_str(), files.path(L"update.log.old").c_str(), MOVEFILE_REPLACE_EXISTING);
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char stamp[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", std::gmtime(&t));
  const std::string text = stamp + line.substr(0, 1000) + "\r\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

bool update_files(const LaunchConfiguration &config, Files &files) {
  std::string folder;
  if (!user_cache_directory(user_cache_name(config.app_directory), folder)) return false;
  files.folder = wide(folder) + L"\\update";
  if (!CreateDirectoryW(files.folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return false;
  return true;
}

// --- The system's cryptography (bcrypt) ------------------------------------

struct Crypto {
  using Open = NTSTATUS(WINAPI *)(BCRYPT_ALG_HANDLE *, LPCWSTR, LPCWSTR, ULONG);
  using Close = NTSTATUS(WINAPI *)(BCRYPT_ALG_HANDLE, ULONG);
  using Import = NTSTATUS(WINAPI *)(BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR,
                                    BCRYPT_KEY_HANDLE *, PUCHAR, ULONG, ULONG);
  using DestroyKey = NTSTATUS(WINAPI *)(BCRYPT_KEY_HANDLE);
  using Verify = NTSTATUS(WINAPI *)(BCRYPT_KEY_HANDLE, VOID *, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
  using CreateHash = NTSTATUS(WINAPI *)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE *, PUCHAR, ULONG,
                                        PUCHAR, ULONG, ULONG);
  using HashData = NTSTATUS(WINAPI *)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
  using FinishHash = NTSTATUS(WINAPI *)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
  using DestroyHash = NTSTATUS(WINAPI *)(BCRYPT_HASH_HANDLE);

  HMODULE module = system_library(L"bcrypt.dll");
  Open open = exported<Open>(module, "BCryptOpenAlgorithmProvider");
  Close close = exported<Close>(module, "BCryptCloseAlgorithmProvider");
  Import import = exported<Import>(module, "BCryptImportKeyPair");
  DestroyKey destroy_key = exported<DestroyKey>(module, "BCryptDestroyKey");
  Verify verify = exported<Verify>(module, "BCryptVerifySignature");
  CreateHash create_hash = exported<CreateHash>(module, "BCryptCreateHash");
  HashData hash_data = exported<HashData>(module, "BCryptHashData");
  FinishHash finish_hash = exported<FinishHash>(module, "BCryptFinishHash");
  DestroyHash destroy_hash = exported<DestroyHash>(module, "BCryptDestroyHash");

  bool usable() const {
    return open && close && import && destroy_key && verify && create_hash && hash_data &&
           finish_hash && destroy_hash;
  }
};

// SHA-256 in pieces: begin, add, end.
class Sha256 {
 public:
  explicit Sha256(const Crypto &crypto) : crypto_(crypto) {
    if (crypto.open(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return;
    if (crypto.create_hash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0) != 0) hash_ = nullptr;
  }
  ~Sha256() {
    if (hash_) crypto_.destroy_hash(hash_);
    if (algorithm_) crypto_.close(algorithm_, 0);
  }
  bool ok() const { return hash_ != nullptr; }
  void add(const void *data, size_t size) {
    if (hash_)
      crypto_.hash_data(hash_, static_cast<PUCHAR>(const_cast<void *>(data)),
                        static_cast<ULONG>(size), 0);
  }
  std::string digest() {
    unsigned char bytes[32];
    if (!hash_ || crypto_.finish_hash(hash_, bytes, sizeof bytes, 0) != 0) return std::string();
    return std::string(reinterpret_cast<char *>(bytes), sizeof bytes);
  }

 private:
  const Crypto &crypto_;
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Whether `signature` is the update key's RSA PKCS#1 v1.5 signature of `data`
// with SHA-256.
bool signed_by(const Crypto &crypto, const std::string &key_blob, const std::string &data,
               const std::string &signature, std::string &error) {
  std::string blob;
  if (!decode_base64(key_blob, blob)) {
    error = "the update key in config.json is not base64";
    return false;
  }
  Sha256 sha(crypto);
  sha.add(data.data(), data.size());
  std::string digest = sha.digest();
  if (digest.empty()) {
    error = "the system cannot hash with SHA-256";
    return false;
  }
  BCRYPT_ALG_HANDLE rsa = nullptr;
  if (crypto.open(&rsa, BCRYPT_RSA_ALGORITHM, nullptr, 0) != 0) {
    error = "the system has no RSA";
    return false;
  }
  BCRYPT_KEY_HANDLE key = nullptr;
  NTSTATUS status =
      crypto.import(rsa, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, reinterpret_cast<PUCHAR>(&blob[0]),
                    static_cast<ULONG>(blob.size()), 0);
  if (status != 0) {
    crypto.close(rsa, 0);
    error = "the system cannot import the update key (status " + std::to_string(status) + ")";
    return false;
  }
  BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM};
  std::string copy = signature;
  status = crypto.verify(key, &padding, reinterpret_cast<PUCHAR>(&digest[0]),
                         static_cast<ULONG>(digest.size()), reinterpret_cast<PUCHAR>(&copy[0]),
                         static_cast<ULONG>(copy.size()), BCRYPT_PAD_PKCS1);
  crypto.destroy_key(key);
  crypto.close(rsa, 0);
  if (status != 0) error = "the signature of update.json is not the update key's";
  return status == 0;
}

// --- The system's HTTP stack (WinHTTP) --------------------------------------

struct Http {
  using Open = HINTERNET(WINAPI *)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
  using Crack = BOOL(WINAPI *)(LPCWSTR, DWORD, DWORD, LPURL_COMPONENTS);
  using Connect = HINTERNET(WINAPI *)(HINTERNET, LPCWSTR, INTERNET_PORT, DWORD);
  using OpenRequest = HINTERNET(WINAPI *)(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR *,
                                          DWORD);
  using Send = BOOL(WINAPI *)(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR);
  using Receive = BOOL(WINAPI *)(HINTERNET, LPVOID);
  using Query = BOOL(WINAPI *)(HINTERNET, DWORD, LPCWSTR, LPVOID, LPDWORD, LPDWORD);
  using Read = BOOL(WINAPI *)(HINTERNET, LPVOID, DWORD, LPDWORD);
  using CloseHandle = BOOL(WINAPI *)(HINTERNET);
  using Timeouts = BOOL(WINAPI *)(HINTERNET, int, int, int, int);
  using ProxyConfig = BOOL(WINAPI *)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG *);
  using SetOption = BOOL(WINAPI *)(HINTERNET, DWORD, LPVOID, DWORD);

  HMODULE module = system_library(L"winhttp.dll");
  Open open = exported<Open>(module, "WinHttpOpen");
  Crack crack = exported<Crack>(module, "WinHttpCrackUrl");
  Connect connect = exported<Connect>(module, "WinHttpConnect");
  OpenRequest open_request = exported<OpenRequest>(module, "WinHttpOpenRequest");
  Send send = exported<Send>(module, "WinHttpSendRequest");
  Receive receive = exported<Receive>(module, "WinHttpReceiveResponse");
  Query query = exported<Query>(module, "WinHttpQueryHeaders");
  Read read = exported<Read>(module, "WinHttpReadData");
  CloseHandle close = exported<CloseHandle>(module, "WinHttpCloseHandle");
  Timeouts timeouts = exported<Timeouts>(module, "WinHttpSetTimeouts");
  ProxyConfig proxy_config = exported<ProxyConfig>(module, "WinHttpGetIEProxyConfigForCurrentUser");
  SetOption set_option = exported<SetOption>(module, "WinHttpSetOption");
  HINTERNET session = nullptr;

  bool start() {
    if (!(open && crack && connect && open_request && send && receive && query && read && close &&
          timeouts))
      return false;
    // The user's own proxy (Internet Options), else the machine's WinHTTP one.
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user = {};
    if (proxy_config && proxy_config(&user) && user.lpszProxy)
      session = open(L"jarwick-update", WINHTTP_ACCESS_TYPE_NAMED_PROXY, user.lpszProxy,
                     user.lpszProxyBypass ? user.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0);
    else
      session = open(L"jarwick-update", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, 0);
    for (LPWSTR text : {user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass})
      if (text) GlobalFree(text);
    if (!session) return false;
    // A server that stalls ends the check, never the program.
    timeouts(session, 15000, 15000, 30000, receive_timeout);
    return true;
  }
  ~Http() {
    if (session) close(session);
  }
};

bool loopback(const std::wstring &host) {
  return host == L"localhost" || host == L"[::1]" || host == L"::1" || host.rfind(L"127.", 0) == 0;
}

// GETs `url`, handing each piece to `sink` (false stops); at most `limit` bytes.
template <typename Sink>
bool http_get(Http &http, const std::string &url, unsigned long long limit, Sink sink,
              std::string &error) {
  const std::wstring address = wide(url, CP_UTF8);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256], path[2048];
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!http.crack(address.c_str(), 0, 0, &parts)) {
    error = "cannot read the address " + url;
    return false;
  }
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!https && !loopback(host)) {
    error = "plain http is taken only from this machine's own address: " + url;
    return false;
  }
  HINTERNET connection = http.connect(http.session, host, parts.nPort, 0);
  HINTERNET request =
      connection ? http.open_request(connection, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0)
                 : nullptr;
  if (request && http.set_option) {
    // Wine's WinHTTP waits for the answer's headers without the receive
    // timeout of WinHttpSetTimeouts; this one it keeps.
    DWORD timeout = receive_timeout;
    http.set_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &timeout, sizeof timeout);
  }
  bool ok = request && http.send(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) &&
            http.receive(request, nullptr);
  if (!ok) {
    error = "cannot fetch " + url + " (error " + std::to_string(GetLastError()) + ")";
  } else {
    DWORD status = 0, size = sizeof status;
    http.query(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
               &size, nullptr);
    if (status != 200) {
      error = "the server answered " + std::to_string(status) + " for " + url;
      ok = false;
    }
  }
  unsigned long long total = 0;
  char buffer[16384];
  while (ok) {
    DWORD got = 0;
    if (!http.read(request, buffer, sizeof buffer, &got)) {
      error =
          "the transfer of " + url + " broke off (error " + std::to_string(GetLastError()) + ")";
      ok = false;
    } else if (got == 0) {
      break;
    } else if ((total += got) > limit) {
      error = url + " is larger than expected";
      ok = false;
    } else if (!sink(buffer, got)) {
      error = "cannot write what " + url + " brought (is the disk full?)";
      ok = false;
    }
  }
  if (request) http.close(request);
  if (connection) http.close(connection);
  return ok;
}

bool fetch_text(Http &http, const std::string &url, unsigned long long limit, std::string &text,
                std::string &error) {
  text.clear();
  return http_get(
      http, url, limit,
      [&](const char *data, DWORD size) {
        text.append(data, size);
        return true;
      },
      error);
}

// --- The check ---------------------------------------------------------------

std::string kept_name(const UpdateSettings &settings, const std::string &version) {
  return settings.name + "-" + version + ".msi";
}

// Whether this folder was installed by the program's MSI (its upgrade code
// has an installed product), rather than unpacked from the zip.
bool installed_by_msi(const UpdateSettings &settings) {
  using Enum = UINT(WINAPI *)(LPCWSTR, DWORD, DWORD, LPWSTR);
  HMODULE msi = system_library(L"msi.dll");
  auto related = exported<Enum>(msi, "MsiEnumRelatedProductsW");
  if (!related || settings.upgrade_code.empty()) return false;
  wchar_t product[39];
  return related(wide(settings.upgrade_code).c_str(), 0, 0, product) == ERROR_SUCCESS;
}

// Removes the kept MSIs and partial downloads other than `keep`.
void remove_other_downloads(const Files &files, const std::string &keep) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(files.path(L"*.msi*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (wide(keep) != found.cFileName) DeleteFileW(files.path(found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// --- Authenticode (crypt32, wintrust) ----------------------------------------

// The SHA-1 thumbprint of the certificate that signed `path` (an exe or an
// MSI), or "" where it carries no signature the system reads.
std::string signer(const std::wstring &path) {
  using Query = BOOL(WINAPI *)(DWORD, const void *, DWORD, DWORD, DWORD, DWORD *, DWORD *, DWORD *,
                               HCERTSTORE *, HCRYPTMSG *, const void **);
  using Param = BOOL(WINAPI *)(HCRYPTMSG, DWORD, DWORD, void *, DWORD *);
  using Find =
      PCCERT_CONTEXT(WINAPI *)(HCERTSTORE, DWORD, DWORD, DWORD, const void *, PCCERT_CONTEXT);
  using Property = BOOL(WINAPI *)(PCCERT_CONTEXT, DWORD, void *, DWORD *);
  using FreeCertificate = BOOL(WINAPI *)(PCCERT_CONTEXT);
  using CloseStore = BOOL(WINAPI *)(HCERTSTORE, DWORD);
  using CloseMessage = BOOL(WINAPI *)(HCRYPTMSG);
  HMODULE crypt32 = system_library(L"crypt32.dll");
  auto query = exported<Query>(crypt32, "CryptQueryObject");
  auto param = exported<Param>(crypt32, "CryptMsgGetParam");
  auto find = exported<Find>(crypt32, "CertFindCertificateInStore");
  auto property = exported<Property>(crypt32, "CertGetCertificateContextProperty");
  auto free_certificate = exported<FreeCertificate>(crypt32, "CertFreeCertificateContext");
  auto close_store = exported<CloseStore>(crypt32, "CertCloseStore");
  auto close_message = exported<CloseMessage>(crypt32, "CryptMsgClose");
  if (!query || !param || !find || !property || !free_certificate || !close_store || !close_message)
    return std::string();
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  if (!query(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
             CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message,
             nullptr))
    return std::string();
  std::string thumbprint;
  DWORD size = 0;
  if (param(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) && size > 0) {
    std::vector<unsigned char> info(size);
    if (param(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size)) {
      PCCERT_CONTEXT certificate = find(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                        CERT_FIND_SUBJECT_CERT, info.data(), nullptr);
      unsigned char hash[20];
      DWORD length = sizeof hash;
      if (certificate && property(certificate, CERT_SHA1_HASH_PROP_ID, hash, &length))
        thumbprint = hex(std::string(reinterpret_cast<char *>(hash), length));
      if (certificate) free_certificate(certificate);
    }
  }
  close_message(message);
  close_store(store, 0);
  return thumbprint;
}

// Whether Windows trusts the signature of `path` (WinVerifyTrust, without a
// revocation check, which would go to the network from a program's start).
bool trusted(const std::wstring &path) {
  using Verify = LONG(WINAPI *)(HWND, GUID *, void *);
  auto verify = exported<Verify>(system_library(L"wintrust.dll"), "WinVerifyTrust");
  if (!verify) return false;
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return status == 0;
}

std::wstring own_path();

// Where the running launcher is signed, the MSI must be signed by the same
// certificate, and trusted where the launcher is.
bool same_signer(const std::wstring &msi, std::string &error) {
  const std::wstring self = own_path();
  const std::string ours = signer(self);
  if (ours.empty()) return true;
  if (signer(msi) != ours) {
    error = "the MSI is not signed by the certificate that signed this launcher (" + ours + ")";
    return false;
  }
  if (trusted(self) && !trusted(msi)) {
    error = "Windows does not trust the MSI's signature";
    return false;
  }
  return true;
}

// Downloads the release's MSI to a name of its own, checks its size and
// SHA-256, and only then gives it its kept name.
bool download(Http &http, const Crypto &crypto, const UpdateSettings &settings,
              const Release &release, const Files &files, std::string &error) {
  const std::string name = kept_name(settings, release.version);
  const std::wstring kept = files.path(wide(name).c_str());
  const std::wstring partial = kept + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot write in the user's cache (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  Sha256 sha(crypto);
  unsigned long long size = 0;
  bool ok = http_get(
      http, settings.url + "/" + release.url, release.size,
      [&](const char *data, DWORD got) {
        DWORD written = 0;
        sha.add(data, got);
        size += got;
        return WriteFile(file, data, got, &written, nullptr) && written == got;
      },
      error);
  CloseHandle(file);
  if (ok && size != release.size) {
    error = "the MSI has " + std::to_string(size) + " bytes, not the " +
            std::to_string(release.size) + " of update.json";
    ok = false;
  }
  if (ok && hex(sha.digest()) != release.sha256) {
    error = "the MSI's SHA-256 is not the one update.json names";
    ok = false;
  }
  if (ok && !same_signer(partial, error)) ok = false;
  if (ok && !MoveFileExW(partial.c_str(), kept.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = "cannot keep the MSI in the user's cache";
    ok = false;
  }
  if (!ok) DeleteFileW(partial.c_str());
  return ok;
}

DWORD WINAPI end_check(void *) {
  Sleep(check_limit);
  ExitProcess(0);
}

bool file_matches(const Crypto &crypto, const std::wstring &path, const Release &release);

int run_check() {
  std::string directory;
  LaunchConfiguration config;
  UpdateSettings settings;
  Files files;
  if (!executable_directory(directory).ok() || !read_launch_configuration(directory, config).ok() ||
      !read_update_settings(config.value, settings) || !update_files(config, files))
    return 0;
  // One check of a program at a time, for this user.
  const std::wstring lock = L"Local\\jarwick-update-" + wide(user_cache_name(config.app_directory));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, lock.c_str());
  if (!mutex) return 0;
  const DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    log_line(files, "another check of this program runs; this one leaves it to that");
    return 0;
  }
  if (!check_due(read_time(files.path(L"last-check")), now())) return 0;
  write_file(files.path(L"last-check"), std::to_string(now()) + "\n");
  HANDLE watchdog = CreateThread(nullptr, 0, end_check, nullptr, 0, nullptr);
  if (watchdog) CloseHandle(watchdog);

  Http http;
  Crypto crypto;
  std::string metadata, signature, error;
  Release release;
  if (!crypto.usable() || !http.start()) {
    log_line(files, "the system's HTTP or cryptography is not there");
  } else if (!fetch_text(http, settings.url + "/update.json", metadata_limit, metadata, error) ||
             !fetch_text(http, settings.url + "/update.json.sig", 4096, signature, error) ||
             !signed_by(crypto, settings.key, metadata, signature, error) ||
             !parse_metadata(metadata, settings.name, settings.target, release, error)) {
    log_line(files, "check failed: " + error);
  } else if (compare_versions(release.version, settings.version) <= 0) {
    log_line(files, "up to date: " + settings.version + " (the release folder has " +
                        release.version + ")");
  } else {
    Release ready;
    std::string file, text;
    const std::string name = kept_name(settings, release.version);
    const bool zip = !installed_by_msi(settings);
    // Kept already: the same release, its MSI still whole (a user may have
    // removed or changed the cache's files).
    if (read_file(files.path(L"ready.json"), text, 4096) && read_ready_record(text, ready, file) &&
        ready.version == release.version && ready.sha256 == release.sha256 &&
        (file == "-" ? zip : file_matches(crypto, files.path(wide(file).c_str()), release))) {
      log_line(files, release.version + " is kept already");
    } else if (zip) {
      // Not replaced in place: told of the release, with the page to get it.
      write_file(files.path(L"ready.json"), ready_record(release, "-"));
      remove_other_downloads(files, "");
      log_line(files, release.version + " is released (a folder from the zip: not downloaded)");
    } else if (!download(http, crypto, settings, release, files, error)) {
      log_line(files, "download of " + release.version + " failed: " + error);
    } else {
      write_file(files.path(L"ready.json"), ready_record(release, name));
      remove_other_downloads(files, name);
      log_line(files, release.version + " downloaded and verified: " + name);
    }
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}

// Starts this launcher again as a detached child with `flag` and `extra`.
bool start_child(const std::wstring &executable, const std::wstring &flag,
                 const std::wstring &extra) {
  std::wstring line = L"\"" + executable + L"\" " + flag + extra;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process = {};
  // The child's environment is this one's with the marker: a block of its
  // own, since the VM may read this process's environment meanwhile.
  std::wstring environment;
  if (wchar_t *block = GetEnvironmentStringsW()) {
    for (const wchar_t *entry = block; *entry; entry += wcslen(entry) + 1)
      if (std::wstring(entry).rfind(std::wstring(child_marker) + L"=", 0) != 0)
        environment.append(entry).push_back(L'\0');
    FreeEnvironmentStringsW(block);
  }
  environment.append(child_marker).append(L"=1").push_back(L'\0');
  environment.push_back(L'\0');
  const BOOL started = CreateProcessW(
      executable.c_str(), &line[0], nullptr, nullptr, FALSE,
      DETACHED_PROCESS | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
      &environment[0], nullptr, &startup, &process);
  if (!started) return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

std::wstring own_path();

DWORD WINAPI start_check(void *) {
  start_child(own_path(), check_flag, L"");
  return 0;
}

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

// --- The question at start ---------------------------------------------------

enum class Answer { install, later, skip };

// The answer of the variable that only the tests set, else the user's in the
// system's own dialog.
Answer ask(const UpdateSettings &settings, const Release &release, bool zip, const Files &files) {
  wchar_t given[16];
  const DWORD length = GetEnvironmentVariableW(L"JARWICK_UPDATE_ANSWER", given, 16);
  if (length > 0 && length < 16) {
    const std::wstring answer(given, length);
    if (answer == L"install") return Answer::install;
    if (answer == L"skip") return Answer::skip;
    return Answer::later;
  }
  const std::wstring name = wide(settings.name, CP_UTF8), version = wide(release.version, CP_UTF8);
  const std::wstring question =
      zip ? L"Version " + version + L" of " + name + L" is available. Open its download page?"
          : L"Version " + version + L" of " + name + L" is ready. Install it now?";
  // The task dialog is comctl32's version 6, which a process gets through an
  // activation context that asks for it; the launcher's own manifest does not.
  const std::wstring manifest = files.path(L"common-controls.manifest");
  write_file(manifest,
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
             "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
             "<dependency><dependentAssembly><assemblyIdentity type=\"win32\" "
             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
             "processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>"
             "</dependentAssembly></dependency></assembly>\r\n");
  ACTCTXW context = {};
  context.cbSize = sizeof context;
  context.lpSource = manifest.c_str();
  HANDLE activation = CreateActCtxW(&context);
  ULONG_PTR cookie = 0;
  if (activation != INVALID_HANDLE_VALUE) ActivateActCtx(activation, &cookie);
  using Dialog = HRESULT(WINAPI *)(const TASKDIALOGCONFIG *, int *, int *, BOOL *);
  auto dialog = exported<Dialog>(system_library(L"comctl32.dll"), "TaskDialogIndirect");
  Answer answer = Answer::later;
  if (dialog) {
    const TASKDIALOG_BUTTON buttons[] = {
        {1000, zip ? L"Open the download page" : L"Install and restart"},
        {1001, L"Later"},
        {1002, L"Skip this version"}};
    TASKDIALOGCONFIG config = {};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_USE_COMMAND_LINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.pszWindowTitle = name.c_str();
    config.pszMainInstruction = question.c_str();
    config.pButtons = buttons;
    config.cButtons = 3;
    config.nDefaultButton = 1000;
    int pressed = 0;
    if (SUCCEEDED(dialog(&config, &pressed, nullptr, nullptr)))
      answer = pressed == 1000 ? Answer::install : pressed == 1002 ? Answer::skip : Answer::later;
  } else {
    using MessageBox = int(WINAPI *)(HWND, LPCWSTR, LPCWSTR, UINT);
    auto show = exported<MessageBox>(system_library(L"user32.dll"), "MessageBoxW");
    const std::wstring text = question + L"\n\nYes: " +
                              (zip ? L"open the page" : L"install and restart") +
                              L"; No: later; Cancel: skip this version";
    const int pressed =
        show ? show(nullptr, text.c_str(), name.c_str(), MB_YESNOCANCEL | MB_ICONINFORMATION) : 0;
    answer = pressed == IDYES      ? Answer::install
             : pressed == IDCANCEL ? Answer::skip
                                   : Answer::later;
  }
  if (activation != INVALID_HANDLE_VALUE) {
    if (cookie) DeactivateActCtx(0, cookie);
    ReleaseActCtx(activation);
  }
  return answer;
}

bool file_matches(const Crypto &crypto, const std::wstring &path, const Release &release) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  Sha256 sha(crypto);
  unsigned long long size = 0;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    sha.add(buffer, got);
    size += got;
  }
  CloseHandle(file);
  return size == release.size && hex(sha.digest()) == release.sha256;
}

// The upgrade itself runs in a copy of the launcher in the user's cache:
// Windows Installer replaces the installed launcher, which must not be running
// then. The copy waits for this process to end, runs msiexec on the kept MSI
// and starts the installed program again.
bool start_upgrade(const Files &files, const std::wstring &msi) {
  const std::wstring self = own_path();
  const std::wstring copy = files.path(L"upgrade.exe");
  if (!CopyFileW(self.c_str(), copy.c_str(), FALSE)) return false;
  const std::wstring extra =
      L" " + std::to_wstring(GetCurrentProcessId()) + L" \"" + msi + L"\" \"" + self + L"\"";
  return start_child(copy, install_flag, extra);
}

int run_install(int count, wchar_t **words) {
  if (count != 5) return 1;
  const DWORD parent = static_cast<DWORD>(std::wcstoul(words[2], nullptr, 10));
  HANDLE waiting = OpenProcess(SYNCHRONIZE, FALSE, parent);
  if (waiting) {
    WaitForSingleObject(waiting, 60000);
    CloseHandle(waiting);
  }
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  const std::wstring msiexec = std::wstring(folder) + L"\\msiexec.exe";
  std::wstring line = L"\"" + msiexec + L"\" /i \"" + words[3] + L"\" /passive /norestart";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(msiexec.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return 1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // 3010: done, a restart of Windows finishes it.
  if (status != 0 && status != ERROR_SUCCESS_REBOOT_REQUIRED) {
    // Not offered again at the next start, which would fail the same way; the
    // next day's check fetches it anew.
    const std::wstring self = own_path();
    const Files files = {self.substr(0, self.rfind(L'\\'))};
    log_line(files, "Windows Installer ended with status " + std::to_string(status));
    DeleteFileW(files.path(L"ready.json").c_str());
    remove_other_downloads(files, "");
  }
  // Started again whatever Windows Installer said: the old version where it
  // failed or was cancelled, the new one where it succeeded.
  const std::wstring program = words[4];
  std::wstring again = L"\"" + program + L"\"";
  PROCESS_INFORMATION started = {};
  STARTUPINFOW plain = {};
  plain.cb = sizeof plain;
  SetEnvironmentVariableW(child_marker, nullptr);
  if (CreateProcessW(program.c_str(), &again[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &plain, &started)) {
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
  }
  return static_cast<int>(status);
}

// JARWICK_UPDATE=off: no check, no question, no properties, for a user or a
// machine that updates its programs otherwise.
bool switched_off() {
  wchar_t value[8];
  const DWORD length = GetEnvironmentVariableW(L"JARWICK_UPDATE", value, 8);
  return length > 0 && length < 8 && lstrcmpiW(value, L"off") == 0;
}

}  // namespace

void record_update_mode(UpdateMode chosen) { mode = chosen; }

bool run_update_child(int &status) {
  wchar_t marker[4];
  if (GetEnvironmentVariableW(child_marker, marker, 4) == 0) return false;
  int count = 0;
  wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words) return false;
  bool child = false;
  if (count == 2 && std::wstring(words[1]) == check_flag) {
    SetEnvironmentVariableW(child_marker, nullptr);
    status = run_check();
    child = true;
  } else if (count >= 2 && std::wstring(words[1]) == install_flag) {
    status = run_install(count, words);
    child = true;
  }
  LocalFree(words);
  return child;
}

bool prepare_update(const LaunchConfiguration &config, std::vector<std::string> &properties) {
  UpdateSettings settings;
  Files files;
  if (mode == UpdateMode::none || switched_off() || !read_update_settings(config.value, settings) ||
      !update_files(config, files))
    return false;
  Release ready;
  std::string file, text;
  if (read_file(files.path(L"ready.json"), text, 4096) && read_ready_record(text, ready, file)) {
    const std::wstring kept = files.path(wide(file).c_str());
    const bool zip = file == "-";
    if (compare_versions(ready.version, settings.version) <= 0) {
      // Installed already (or older than this copy): nothing left to offer.
      DeleteFileW(files.path(L"ready.json").c_str());
      remove_other_downloads(files, "");
      DeleteFileW(files.path(L"upgrade.exe").c_str());
    } else if (zip || GetFileAttributesW(kept.c_str()) != INVALID_FILE_ATTRIBUTES) {
      properties.push_back("-Djarwick.update.available=" + ready.version);
      if (!zip) properties.push_back("-Djarwick.update.msi=" + to_code_page(kept.c_str(), CP_ACP));
      std::string skipped;
      read_file(files.path(L"skip"), skipped, 256);
      if (mode == UpdateMode::ask && skipped != ready.version) {
        const Answer answer = ask(settings, ready, zip, files);
        if (answer == Answer::skip) write_file(files.path(L"skip"), ready.version);
        if (answer == Answer::install && zip) {
          ShellExecuteW(nullptr, L"open", wide(settings.url + "/", CP_UTF8).c_str(), nullptr,
                        nullptr, SW_SHOWNORMAL);
        } else if (answer == Answer::install) {
          Crypto crypto;
          if (!crypto.usable() || !file_matches(crypto, kept, ready)) {
            log_line(files,
                     "the kept MSI of " + ready.version + " is changed; it is fetched again");
            DeleteFileW(files.path(L"ready.json").c_str());
            remove_other_downloads(files, "");
          } else if (start_upgrade(files, kept)) {
            return true;
          } else {
            log_line(files, "cannot start the upgrade (error " + std::to_string(GetLastError()) +
                                "); the program starts as it is");
          }
        }
      } else if (mode == UpdateMode::notify && settings.notify &&
                 check_due(read_time(files.path(L"notified")), now())) {
        write_file(files.path(L"notified"), std::to_string(now()) + "\n");
        if (zip)
          std::fprintf(stderr, "%s: version %s is released; download it from %s/\n",
                       settings.name.c_str(), ready.version.c_str(), settings.url.c_str());
        else
          std::fprintf(stderr, "%s: version %s is ready; install it with: msiexec /i \"%s\"\n",
                       settings.name.c_str(), ready.version.c_str(),
                       to_code_page(kept.c_str(), CP_ACP).c_str());
        std::fflush(stderr);
      }
    }
  }
  if (check_due(read_time(files.path(L"last-check")), now())) {
    // Started by a thread of its own that ends once the child is: the VM's
    // start goes on meanwhile, and the check adds no wait to it.
    starter = CreateThread(nullptr, 0, start_check, nullptr, 0, nullptr);
    if (!starter) start_check(nullptr);
  }
  return false;
}

void wait_for_update_start() {
  // Long done in any real program: a VM takes longer to start than a process.
  if (starter) WaitForSingleObject(starter, 10000);
}
