#include "host_linux.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host.h"
#include "messages.h"

static ArgumentState arguments = {0, nullptr};
// The launcher's folder, as executable_directory found it.
static std::string launcher_folder;

void record_argument_state(int count, char **vector) { arguments = {count, vector}; }

ArgumentState argument_state() { return arguments; }

char path_list_separator() { return ':'; }

bool directory_of(const std::string &path, std::string &directory) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  directory = path.substr(0, slash);
  return true;
}

// readlink neither terminates nor says whether it cut the text short, so a
// result that fills the buffer is read again into a larger one.
static bool read_executable_link(std::string &path, int &error) {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      error = errno;
      return false;
    }
    if (static_cast<size_t>(length) < buffer.size()) {
      path.assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Without /proc the path the program was started by still names the file;
// the working folder is never a stand-in, since whoever controls it would
// choose the VM library.
static bool resolve_start_path(std::string &path, int &error) {
  const char *started_as = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
  if (!started_as) {
    error = ENOENT;
    return false;
  }
  char *resolved = realpath(started_as, nullptr);
  if (!resolved) {
    error = errno;
    return false;
  }
  path = resolved;
  std::free(resolved);
  return true;
}

Outcome executable_directory(std::string &directory) {
  std::string path;
  int link_error = 0;
  int start_error = 0;
  if (!read_executable_link(path, link_error) && !resolve_start_path(path, start_error))
    return failed(message::executable_directory_unknown(
        std::string("/proc/self/exe: ") + std::strerror(link_error) +
        "; start path: " + std::strerror(start_error)));
  if (!directory_of(path, directory))
    return failed(message::executable_directory_unknown("not an absolute path: " + path));
  launcher_folder = directory;
  return Outcome{};
}

static bool missing(const std::string &path) {
  return access(path.c_str(), F_OK) != 0 && errno == ENOENT;
}

static std::string application_directory(const std::string &app_folder) {
  return app_folder.empty() ? launcher_folder : launcher_folder + "/" + app_folder;
}

// The VM library of the runtime in `directory`, loaded; `path` says which file
// was tried last.
static void *load_vm_library(const std::string &directory, std::string &path) {
  path = directory + "/jre/lib/amd64/server/libjvm.so";
  void *library = dlopen(path.c_str(), RTLD_LAZY);
  // Runtimes since Java 9 (and every jlink image) keep the VM one level up.
  if (!library && missing(path)) {
    path = directory + "/jre/lib/server/libjvm.so";
    library = dlopen(path.c_str(), RTLD_LAZY);
  }
  return library;
}

Outcome resolve_vm_entry_point(const std::string &app_folder, CreateJavaVM &entry) {
  std::string path;
  void *library = load_vm_library(application_directory(app_folder), path);
  if (!library) return failed(message::vm_library_not_loaded(path, dlerror()));

  dlerror();
  void *symbol = dlsym(library, "JNI_CreateJavaVM");
  if (!symbol) {
    const char *reason = dlerror();
    return failed(message::vm_entry_point_missing(path, reason ? reason : "the symbol is null"));
  }
  entry = reinterpret_cast<CreateJavaVM>(symbol);
  return Outcome{};
}

template <typename Function>
static void find(void *library, const char *name, Function &function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
}

bool splash_screen_library(const std::string &app_folder, SplashScreenLibrary &library) {
  // The library draws on an X display; without one java shows no splash either.
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  // Some builds of the library need the VM library (by its name, which only a
  // library already loaded answers to), as it is in java, which loads the VM
  // first. The VM start later gets this same one.
  const std::string directory = application_directory(app_folder);
  std::string path;
  if (!load_vm_library(directory, path)) return false;
  void *splash = dlopen((directory + "/jre/lib/libsplashscreen.so").c_str(), RTLD_LAZY);
  if (!splash)
    splash = dlopen((directory + "/jre/lib/amd64/libsplashscreen.so").c_str(), RTLD_LAZY);
  if (!splash) return false;
  find(splash, "SplashInit", library.init);
  find(splash, "SplashLoadFile", library.load_file);
  find(splash, "SplashSetFileJarName", library.set_file_jar_name);
  find(splash, "SplashSetScaleFactor", library.set_scale_factor);
  find(splash, "SplashGetScaledImgNameMaxPstfixLen", library.scaled_name_length);
  find(splash, "SplashGetScaledImageName", library.scaled_name);
  return library.init && library.load_file && library.set_file_jar_name;
}

// The folder of the user's cache that user_cache_directory checked, open for
// the rest of the process: the cache_* services work in it by name, never by a
// path that someone could point elsewhere meanwhile.
static int cache_folder = -1;

// A folder of the cache: this user's own, and no one else's to write in (the
// group and others' bits also stand for any ACL entry's).
static bool private_folder(const struct stat &found) {
  return S_ISDIR(found.st_mode) && found.st_uid == geteuid() && (found.st_mode & 022) == 0;
}

// A folder above the cache's base, whose entries no one but the system and
// this user can rename: a shared folder only where it is sticky (as /tmp).
static bool steady_folder(const struct stat &found) {
  return S_ISDIR(found.st_mode) && (found.st_uid == 0 || found.st_uid == geteuid()) &&
         ((found.st_mode & 022) == 0 || (found.st_mode & S_ISVTX));
}

// Opens the folder `part` of the folder `parent` (closed here), made private
// when missing. Folders from the base on are never reached through a link and
// must be private; above it they are followed as the path says and need only
// be steady. -1 where the folder is not fit for the cache.
static int enter(int parent, const std::string &part, bool below_base, bool base) {
  bool made = mkdirat(parent, part.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    close(parent);
    return -1;
  }
  const int folder = openat(parent, part.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (below_base ? O_NOFOLLOW : 0));
  close(parent);
  struct stat found;
  if (folder < 0) return -1;
  if (fstat(folder, &found) != 0 ||
      !(made || below_base || base ? private_folder(found) : steady_folder(found))) {
    close(folder);
    return -1;
  }
  return folder;
}

bool user_cache_directory(const std::string &name, std::string &folder) {
  const char *cache = std::getenv("XDG_CACHE_HOME");
  const char *home = std::getenv("HOME");
  std::string root;
  // The base directory rules ignore a relative XDG_CACHE_HOME.
  if (cache && cache[0] == '/')
    root = cache;
  else if (home && home[0] == '/')
    root = std::string(home) + "/.cache";
  else
    return false;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  std::vector<std::string> parts;
  for (std::string::size_type from = 1; from < root.size();) {
    std::string::size_type slash = root.find('/', from);
    if (slash == std::string::npos) slash = root.size();
    if (slash > from) parts.push_back(root.substr(from, slash - from));
    from = slash + 1;
  }
  // The base (the last of these) may itself be a link, a cache kept on another
  // disk; what is below it, the launcher's own, never is.
  const size_t base = parts.size();
  parts.push_back("java-launcher");
  parts.push_back(name);
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat top;
  if (fd < 0 || fstat(fd, &top) != 0 || !(base == 0 ? private_folder(top) : steady_folder(top))) {
    if (fd >= 0) close(fd);
    return false;
  }
  for (size_t i = 0; i < parts.size() && fd >= 0; ++i)
    fd = enter(fd, parts[i], i >= base, i + 1 == base);
  if (fd < 0) return false;
  if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    close(fd);
    return false;
  }
  if (cache_folder >= 0) close(cache_folder);
  cache_folder = fd;
  folder = root + "/java-launcher/" + name;
  return true;
}

// The entry `name` of the cache folder where it is a plain file there.
static bool plain_cache_file(const std::string &name, struct stat &found) {
  return cache_folder >= 0 && name.find('/') == std::string::npos &&
         fstatat(cache_folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(found.st_mode);
}

std::vector<FolderEntry> cache_files() {
  std::vector<FolderEntry> entries;
  const int fd =
      cache_folder >= 0 ? openat(cache_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) return entries;
  DIR *listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return entries;
  }
  while (const dirent *entry = readdir(listing)) {
    struct stat file;
    if (plain_cache_file(entry->d_name, file))
      entries.push_back({entry->d_name, false, static_cast<unsigned long long>(file.st_size),
                         file.st_mtim.tv_sec * 1000000000LL + file.st_mtim.tv_nsec});
  }
  closedir(listing);
  return entries;
}

bool read_cache_head(const std::string &name, unsigned char *head, size_t size) {
  if (cache_folder < 0 || name.find('/') != std::string::npos) return false;
  const int fd = openat(cache_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat found;
  size_t got = 0;
  if (fstat(fd, &found) == 0 && S_ISREG(found.st_mode))
    while (got < size) {
      const ssize_t n = read(fd, head + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  close(fd);
  return got == size;
}

bool make_cache_file(const std::string &name) {
  if (cache_folder < 0 || name.find('/') != std::string::npos) return false;
  const int fd = openat(cache_folder, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool remove_cache_file(const std::string &name) {
  struct stat found;
  if (plain_cache_file(name, found)) return unlinkat(cache_folder, name.c_str(), 0) == 0;
  return cache_folder >= 0 && name.find('/') == std::string::npos &&
         fstatat(cache_folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool rename_cache_file(const std::string &from, const std::string &to) {
  struct stat found;
  return plain_cache_file(from, found) && to.find('/') == std::string::npos &&
         renameat(cache_folder, from.c_str(), cache_folder, to.c_str()) == 0;
}

std::vector<FolderEntry> list_folder(const std::string &folder) {
  std::vector<FolderEntry> entries;
  DIR *listing = opendir(folder.c_str());
  if (!listing) return entries;
  while (const dirent *entry = readdir(listing)) {
    const std::string name = entry->d_name;
    const std::string path = folder + "/" + name;
    struct stat file;
    if (name == "." || name == ".." || lstat(path.c_str(), &file) != 0) continue;
    // A link counts as what it leads to, but never as a folder: a link to a
    // folder above would lead round for ever.
    const bool folder_itself = S_ISDIR(file.st_mode);
    if (S_ISLNK(file.st_mode) && stat(path.c_str(), &file) != 0) continue;
    entries.push_back({name, folder_itself, static_cast<unsigned long long>(file.st_size),
                       file.st_mtim.tv_sec * 1000000000LL + file.st_mtim.tv_nsec});
  }
  closedir(listing);
  return entries;
}
