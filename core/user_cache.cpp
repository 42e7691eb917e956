#include "user_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "host.h"
#include "text.h"

static const std::string placeholder = "$USERCACHE";
static const std::string archive_at_exit = "-XX:ArchiveClassesAtExit=";
static const std::string shared_archive = "-XX:SharedArchiveFile=";

static unsigned long long fnv1a(const std::string &text,
                                unsigned long long hash = 14695981039346656037ull) {
  for (const unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

static std::string hex(unsigned long long value, int digits) {
  char text[17];
  std::snprintf(text, sizeof text, "%0*llx", digits, value);
  return text;
}

static bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string user_cache_name(const std::string &directory) {
  const std::string::size_type end = directory.find_last_not_of("/\\");
  const std::string::size_type start =
      end == std::string::npos ? 0 : directory.find_last_of("/\\", end);
  std::string name;
  if (end != std::string::npos)
    for (std::string::size_type i = start == std::string::npos ? 0 : start + 1;
         i <= end && name.size() < 32; ++i)
      if (plain(directory[i])) name += directory[i];
  if (name.empty()) name = "app";
  return name + "-" + hex(fnv1a(directory), 16);
}

std::string expand_user_cache(const std::string &text, const std::string &folder) {
  return replace_all(text, placeholder, folder);
}

static std::string::size_type name_start(const std::string &path) {
  const std::string::size_type separator = path.find_last_of("/\\");
  return separator == std::string::npos ? 0 : separator + 1;
}

// Where the extension of the file name in `path` starts: its size where it has none.
static std::string::size_type stem_length(const std::string &path) {
  const std::string::size_type dot = path.rfind('.');
  return dot == std::string::npos || dot <= name_start(path) ? path.size() : dot;
}

std::string fingerprinted_archive(const std::string &path, unsigned long long fingerprint) {
  const std::string::size_type dot = stem_length(path);
  return path.substr(0, dot) + "-" + hex(fingerprint, 16) + path.substr(dot);
}

// What an archive of the program's classes holds and the VM checks: every jar
// of the folder (outside the runtime) and the runtime's class library, each by
// name, size and time. Another of either makes another archive.
static void stamp_jars(const std::string &folder, const std::string &relative, int depth,
                       std::vector<std::string> &stamps) {
  for (const FolderEntry &entry : list_folder(folder)) {
    const std::string name = relative + "/" + entry.name;
    if (entry.folder) {
      if (depth < 16 && !(depth == 0 && entry.name == "jre"))
        stamp_jars(folder + "/" + entry.name, name, depth + 1, stamps);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jar") == 0) {
      stamps.push_back(name + " " + std::to_string(entry.size) + " " +
                       std::to_string(entry.modified));
    }
  }
}

static unsigned long long program_fingerprint(const std::string &directory) {
  std::vector<std::string> stamps;
  stamp_jars(directory, "", 0, stamps);
  for (const FolderEntry &entry : list_folder(directory + "/jre/lib"))
    if (entry.name == "modules")
      stamps.push_back("jre/lib/modules " + std::to_string(entry.size) + " " +
                       std::to_string(entry.modified));
  std::sort(stamps.begin(), stamps.end());
  unsigned long long hash = fnv1a("");
  for (const std::string &stamp : stamps) hash = fnv1a(stamp + "\n", hash);
  return hash;
}

static bool starts_with(const std::string &text, const std::string &start) {
  return text.compare(0, start.size(), start) == 0;
}

static bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether the file `name` of the cache is a whole dynamic archive, as far as
// its first bytes tell: the VM writes the header, which starts with the magic
// number, last. A run stopped while it wrote (JDK 19's
// -XX:+AutoCreateSharedArchive writes in place) leaves a file without one,
// which that VM would neither use nor write anew: it would warn at every start
// and leave even the runtime's own archive unused.
static bool whole_archive(const std::string &name) {
  unsigned char head[4] = {0, 0, 0, 0};
  // 0xf00baba8, in the byte order of x86.
  return read_cache_head(name, head, sizeof head) && head[0] == 0xa8 && head[1] == 0xab &&
         head[2] == 0x0b && head[3] == 0xf0;
}

// The archive this run writes, under its own name until the VM has ended.
static std::string partial_archive;
static std::string finished_archive;

// Runs at the process's exit, after the VM's: both when the program's main
// returned and the VM was destroyed, and when it called System.exit, which
// leaves through the C library's exit once the VM has written the archive.
static void give_the_archive_its_place() {
  if (!(whole_archive(partial_archive) && rename_cache_file(partial_archive, finished_archive)))
    remove_cache_file(partial_archive);
}

static bool hex_digits(const std::string &text, std::string::size_type at,
                       std::string::size_type count) {
  if (text.size() < at + count) return false;
  for (std::string::size_type i = at; i < at + count; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

// Whether `entry` is a name that the launcher gives the archives of the option
// naming `name`: an archive of some fingerprint, or the file a run wrote it in
// ("<archive>.<8 hex digits>.tmp"). Whatever else a folder holds is not its own.
static bool archive_name(const std::string &entry, const std::string &name, bool &partial) {
  const std::string pattern = fingerprinted_archive(name, 0);
  const std::string::size_type at = pattern.size() - (name.size() - stem_length(name)) - 16;
  const std::string after = pattern.substr(at + 16);
  if (entry.compare(0, at, pattern, 0, at) != 0 || !hex_digits(entry, at, 16) ||
      entry.compare(at + 16, after.size(), after) != 0)
    return false;
  const std::string rest = entry.substr(at + 16 + after.size());
  partial = !rest.empty();
  return rest.empty() ||
         (rest.size() == 13 && rest[0] == '.' && hex_digits(rest, 1, 8) && ends_with(rest, ".tmp"));
}

// Older archives of the same name (another class path or runtime), and what
// first runs left half-written when they were stopped: a run writes its
// archive in seconds, so one untouched for an hour is no other run's. Only
// plain files of the launcher's own naming go.
static void clear_stale_archives(const std::string &name, const std::string &keep) {
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const long long hour = 3600LL * 1000000000LL;
  for (const FolderEntry &entry : cache_files()) {
    bool partial = false;
    if (entry.folder || entry.name == keep || !archive_name(entry.name, name, partial)) continue;
    if (!partial || now - entry.modified > hour) remove_cache_file(entry.name);
  }
}

// The archive of this class path and runtime for the archive `name` that an
// option gives. Where it is still to be written, the archives of other jars or
// runtimes go, as do temporary files that stopped runs left.
static std::string archive_of_this_program(const std::string &name, const std::string &directory,
                                           bool &written) {
  const std::string archive = fingerprinted_archive(name, program_fingerprint(directory));
  written = whole_archive(archive);
  if (written) return archive;
  // Whatever holds the name and is no file (a link, a folder) stays, and the
  // VM, which would follow it, is not told of it.
  if (!remove_cache_file(archive)) return std::string();
  clear_stale_archives(name, archive);
  return archive;
}

// For a runtime that cannot write the archive itself where it is missing: the
// option that uses the archive once it is written, or that has the VM write
// it under a name of this run's own; nothing where no file can be made.
static std::string write_once_then_use(const std::string &name, const std::string &folder,
                                       char separator, const std::string &directory) {
  bool written = false;
  const std::string archive = archive_of_this_program(name, directory, written);
  if (archive.empty()) return std::string();
  if (written) return shared_archive + folder + separator + archive;

  std::random_device device;
  const unsigned long long salt =
      device() ^
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string partial = archive + "." + hex(salt & 0xffffffffull, 8) + ".tmp";
  if (!make_cache_file(partial)) return std::string();
  // The VM writes one archive, that of its last such option.
  if (partial_archive.empty())
    std::atexit(give_the_archive_its_place);
  else
    remove_cache_file(partial_archive);
  partial_archive = partial;
  finished_archive = archive;
  return archive_at_exit + folder + separator + partial;
}

// The name in the cache folder of an archive option's `path`: a file right in
// that folder. Empty for any other path, which the launcher cannot keep to the
// folder it checked.
static std::string name_in_cache(const std::string &path, const std::string &folder) {
  if (path.size() < folder.size() + 2 || path.compare(0, folder.size(), folder) != 0 ||
      (path[folder.size()] != '/' && path[folder.size()] != '\\'))
    return std::string();
  const std::string name = path.substr(folder.size() + 1);
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
    return std::string();
  return name;
}

void fill_user_cache(picojson::array &vm_args, const std::string &directory) {
  bool named = false;
  for (const picojson::value &arg : vm_args)
    named = named || arg.to_str().find(placeholder) != std::string::npos;
  if (!named) return;

  std::string folder;
  const bool have_folder = user_cache_directory(user_cache_name(directory), folder);
  picojson::array filled;
  bool left_out = false;  // an archive option of the cache that is not used
  for (const picojson::value &arg : vm_args) {
    std::string text = arg.to_str();
    const bool names_cache = text.find(placeholder) != std::string::npos;
    if (!names_cache) {
      if (have_folder || text != "-XX:+AutoCreateSharedArchive") filled.push_back(arg);
      continue;
    }
    if (!have_folder) continue;
    text = expand_user_cache(text, folder);
    // The file name of an archive in the cache carries the fingerprint of the
    // program, so that another program never tries the archive of an older one
    // (the VM would find out only after mapping it, and write no new one).
    // An archive elsewhere than right in the folder is not used: the
    // launcher could not keep its files to the folder it checked.
    const bool at_exit = starts_with(text, archive_at_exit);
    if (at_exit || starts_with(text, shared_archive)) {
      const std::string path = text.substr((at_exit ? archive_at_exit : shared_archive).size());
      const std::string name = name_in_cache(path, folder);
      bool written = false;
      if (name.empty()) {
        text.clear();
      } else if (at_exit) {
        text = write_once_then_use(name, folder, path[folder.size()], directory);
      } else {
        const std::string archive = archive_of_this_program(name, directory, written);
        text = archive.empty() ? archive : shared_archive + folder + path[folder.size()] + archive;
      }
      left_out = left_out || (!at_exit && text.empty());
    }
    if (!text.empty()) filled.emplace_back(text);
  }
  // The VM refuses to start with -XX:+AutoCreateSharedArchive and no archive
  // named, as where there is no folder.
  bool named_archive = false;
  for (const picojson::value &arg : filled)
    named_archive = named_archive || starts_with(arg.to_str(), shared_archive);
  if (left_out && !named_archive)
    filled.erase(std::remove_if(filled.begin(), filled.end(),
                                [](const picojson::value &arg) {
                                  return arg.to_str() == "-XX:+AutoCreateSharedArchive";
                                }),
                 filled.end());
  vm_args.swap(filled);
}
