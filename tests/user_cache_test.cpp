#include "user_cache.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <regex>

#include "test_support.h"

namespace {

TEST(UserCacheName, PlainNameAndFingerprintOfTheWholePath) {
  // The fingerprint is the 64-bit FNV-1a of the whole path as given, worked out apart.
  struct Case {
    const char *directory;
    const char *name;
  } cases[] = {
      {"/opt/app", "app-c2f0e0705ab20713"},
      {"/opt/app/", "app-f1549aea1c824af4"},
      {"/home/u/Zo\xc3\xab \xe4\xb8\xad-x.y_z", "Zoxyz-bc98e9c0b7df09e1"},
      {"C:\\Apps\\Demo", "Demo-d9da4dd5840d8cbf"},
      {"/", "app-af63a24c860189fe"},
      {"/opt/-.-", "app-7519db6f0c5ff85a"},
      {"my app", "myapp-5219b7db23dfc298"},
      {"/opt/abcdefghijklmnopqrstuvwxyz0123456789",
       "abcdefghijklmnopqrstuvwxyz012345-443fdad7866eabb8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(user_cache_name(c.directory), c.name);
  }
  // Two copies of a program never share a folder.
  EXPECT_NE(user_cache_name("/home/a/app"), user_cache_name("/home/b/app"));
  EXPECT_NE(user_cache_name("/opt/app"), user_cache_name("/opt/App"));
}

TEST(ExpandUserCache, EveryExactOccurrence) {
  const std::pair<const char *, const char *> cases[] = {
      {"-XX:SharedArchiveFile=$USERCACHE/app.jsa", "-XX:SharedArchiveFile=/c/d/app.jsa"},
      {"$USERCACHE$USERCACHE", "/c/d/c/d"},
      {"-Da=$APPDIR:$USERCACHE", "-Da=$APPDIR:/c/d"},
      {"$USERCACH $usercache $ USERCACHE", "$USERCACH $usercache $ USERCACHE"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(expand_user_cache(c.first, "/c/d"), c.second) << c.first;
}

TEST(FingerprintedArchive, BeforeTheExtensionOfTheName) {
  const std::pair<const char *, const char *> cases[] = {
      {"/c/app.jsa", "/c/app-00000000000000ff.jsa"},
      {"/c.d/app", "/c.d/app-00000000000000ff"},
      {"C:\\c.d\\app.x.jsa", "C:\\c.d\\app.x-00000000000000ff.jsa"},
      {"/c/.jsa", "/c/.jsa-00000000000000ff"},
  };
  for (const auto &c : cases) EXPECT_EQ(fingerprinted_archive(c.first, 0xff), c.second) << c.first;
}

// XDG_CACHE_HOME and HOME as a case sets them, put back afterwards.
class Environment {
 public:
  Environment() {
    for (const char *name : {"XDG_CACHE_HOME", "HOME"}) {
      const char *value = std::getenv(name);
      saved_.emplace_back(name, value ? std::make_unique<std::string>(value) : nullptr);
    }
  }
  ~Environment() {
    for (const auto &entry : saved_) set(entry.first, entry.second.get());
  }
  static void set(const char *name, const std::string *value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }

 private:
  std::vector<std::pair<const char *, std::unique_ptr<std::string>>> saved_;
};

std::vector<std::string> texts(const picojson::array &values) {
  std::vector<std::string> result;
  for (const auto &value : values) result.push_back(value.to_str());
  return result;
}

picojson::array options(std::initializer_list<picojson::value> values) { return values; }

bool exists(const std::string &path) {
  struct stat found;
  return stat(path.c_str(), &found) == 0;
}

// The folder a case works in, put back afterwards.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string &folder) {
    char here[4096];
    if (getcwd(here, sizeof here)) saved_ = here;
    EXPECT_EQ(chdir(folder.c_str()), 0) << folder;
  }
  ~WorkingFolder() {
    if (!saved_.empty() && chdir(saved_.c_str()) != 0) ADD_FAILURE() << "back to " << saved_;
  }

 private:
  std::string saved_;
};

// The program's folder is named as the table of names has it, relative to the
// case's own folder, so that its cache folder's name is the same text at every run.
struct FillUserCache : ::testing::Test {
  Environment environment;
  TempDir root;
  WorkingFolder working{root.path()};
  std::string app = "my app";
  std::string cache = root.path() + "/cache/deeper";
  std::string folder = cache + "/java-launcher/myapp-5219b7db23dfc298";

  FillUserCache() {
    root.mkdirs(app);
    Environment::set("XDG_CACHE_HOME", &cache);
    Environment::set("HOME", nullptr);
  }

  std::vector<std::string> fill(picojson::array vm_args) {
    fill_user_cache(vm_args, app);
    return texts(vm_args);
  }
};

TEST_F(FillUserCache, OptionsWithoutItAreLeftAsTheyAreAndNothingIsMade) {
  const auto vm_args = options({picojson::value("-Xmx1g"), picojson::value(512.0),
                                picojson::value("-XX:+AutoCreateSharedArchive")});
  picojson::array filled = vm_args;
  fill_user_cache(filled, app);
  EXPECT_EQ(texts(filled), texts(vm_args));
  EXPECT_TRUE(filled[1].is<double>());
  EXPECT_FALSE(exists(root.path() + "/cache"));
}

TEST_F(FillUserCache, ExpandedToAPrivateFolderMadeWhenMissing) {
  EXPECT_EQ(fill({picojson::value("-XX:+AutoCreateSharedArchive"),
                  picojson::value("-Dcache=$USERCACHE:$USERCACHE"), picojson::value(512.0)}),
            (std::vector<std::string>{"-XX:+AutoCreateSharedArchive",
                                      "-Dcache=" + folder + ":" + folder, "512"}));
  struct stat made;
  ASSERT_EQ(stat(folder.c_str(), &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 0777, 0700u);

  // Without XDG_CACHE_HOME, or with a relative one, the folder is in the home's .cache.
  const std::string home = root.mkdirs("home");
  const std::string relative = "relative";
  for (const std::string *given : {static_cast<const std::string *>(nullptr), &relative}) {
    Environment::set("XDG_CACHE_HOME", given);
    Environment::set("HOME", &home);
    EXPECT_EQ(
        fill({picojson::value("-Da=$USERCACHE")}),
        std::vector<std::string>{"-Da=" + home + "/.cache/java-launcher/myapp-5219b7db23dfc298"});
  }
}

TEST_F(FillUserCache, WithoutAFolderTheOptionsThatNeedItAreLeftOut) {
  const std::string file = root.write("file", "x");
  const std::string under_file = file + "/cache";
  const std::string relative = "relative";
  struct Case {
    const char *label;
    const std::string *cache;
    const std::string *home;
  } cases[] = {
      {"no home", nullptr, nullptr},
      {"a cache that cannot be made", &under_file, nullptr},
      {"a relative cache and a home that cannot hold one", &relative, &file},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Environment::set("XDG_CACHE_HOME", c.cache);
    Environment::set("HOME", c.home);
    EXPECT_EQ(fill({picojson::value("-Xmx1g"), picojson::value("-XX:+AutoCreateSharedArchive"),
                    picojson::value("-XX:SharedArchiveFile=$USERCACHE/app.jsa"),
                    picojson::value("-XX:ArchiveClassesAtExit=$USERCACHE/app.jsa"),
                    picojson::value(512.0)}),
              (std::vector<std::string>{"-Xmx1g", "512"}));
  }
}

void set_age(const std::string &path, int seconds) {
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  utimes(path.c_str(), times);
}

TEST_F(FillUserCache, ArchiveWrittenOnceThenUsedAndWrittenAnewForOtherJars) {
  root.write("my app/app.jar", "jar");
  root.write("my app/lib/more.jar", "more");
  root.write("my app/jre/lib/modules", "modules");
  const picojson::array vm_args = {picojson::value("-XX:ArchiveClassesAtExit=$USERCACHE/app.jsa")};
  const std::string whole = "\xa8\xab\x0b\xf0 an archive";
  const std::regex training("-XX:ArchiveClassesAtExit=(" + folder +
                            "/app-[0-9a-f]{16}\\.jsa)\\.[0-9a-f]{8}\\.tmp");

  // First: the VM writes under a name of this run's own, made here so that a
  // folder the VM could not write to is found before it starts.
  std::vector<std::string> first = fill(vm_args);
  std::smatch match;
  ASSERT_TRUE(first.size() == 1 && std::regex_match(first[0], match, training)) << first[0];
  const std::string archive = match[1];
  EXPECT_TRUE(exists(first[0].substr(first[0].find('=') + 1)));

  // What a run stopped while it wrote leaves, without the header the VM writes
  // last, is no archive: it goes, and is written again.
  for (const std::string &left : {std::string(), std::string("\0\0\0\0 and more", 13)}) {
    SCOPED_TRACE(left.size());
    root.write(archive.substr(root.path().size() + 1), left);
    EXPECT_TRUE(std::regex_match(fill(vm_args)[0], training));
    EXPECT_FALSE(exists(archive));
  }

  // Once it has its place, later runs use it.
  root.write(archive.substr(root.path().size() + 1), whole);
  EXPECT_EQ(fill(vm_args), std::vector<std::string>{"-XX:SharedArchiveFile=" + archive});

  // What stopped runs left: an hour old goes, a young one is another run's.
  const std::string stale =
      root.write(archive.substr(root.path().size() + 1) + ".0a0b0c0d.tmp", "");
  const std::string young =
      root.write(archive.substr(root.path().size() + 1) + ".01020304.tmp", "");
  set_age(stale, 2 * 3600);
  // Each of these is another program: the archive is written anew under
  // another name, and the one of the jars that are gone goes.
  // The same name for the VM's own writing of a missing archive (JDK 19 and later).
  EXPECT_EQ(fill({picojson::value("-XX:SharedArchiveFile=$USERCACHE/app.jsa")}),
            std::vector<std::string>{"-XX:SharedArchiveFile=" + archive});
  const std::pair<const char *, const char *> changes[] = {
      {"my app/lib/more.jar", "more, and more"},
      {"my app/jre/lib/modules", "other modules"},
      {"my app/lib/new/added.jar", "added"},
  };
  std::string before = archive;
  for (const auto &change : changes) {
    SCOPED_TRACE(change.first);
    root.write(change.first, change.second);
    const std::vector<std::string> again = fill(vm_args);
    ASSERT_TRUE(again.size() == 1 && std::regex_match(again[0], match, training)) << again[0];
    EXPECT_NE(match[1], before);
    EXPECT_FALSE(exists(before));
    before = match[1];
    root.write(before.substr(root.path().size() + 1), whole);
    // The VM's own first-run writing gets the same name.
    EXPECT_EQ(fill({picojson::value("-XX:SharedArchiveFile=$USERCACHE/app.jsa")}),
              std::vector<std::string>{"-XX:SharedArchiveFile=" + before});
  }
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(exists(young));
  // A jar in the runtime's folder is the runtime's own, which the class library stands for.
  root.write("my app/jre/lib/jrt-fs.jar", "x");
  EXPECT_EQ(fill(vm_args), std::vector<std::string>{"-XX:SharedArchiveFile=" + before});
}

// What `folder` holds, below it too: each file with its content, each link
// with where it leads, each folder as such.
std::map<std::string, std::string> snapshot(const std::string &folder) {
  std::map<std::string, std::string> found;
  DIR *listing = opendir(folder.c_str());
  if (!listing) return found;
  while (const dirent *entry = readdir(listing)) {
    const std::string name = entry->d_name, path = folder + "/" + name;
    struct stat file;
    if (name == "." || name == ".." || lstat(path.c_str(), &file) != 0) continue;
    if (S_ISLNK(file.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      found[name] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(file.st_mode)) {
      found[name] = "folder";
      for (const auto &inner : snapshot(path)) found[name + "/" + inner.first] = inner.second;
    } else {
      found[name] = read_file(path);
    }
  }
  closedir(listing);
  return found;
}

const char *const whole_archive_bytes = "\xa8\xab\x0b\xf0 a planted archive";

// A cache that someone else could change, or that leads elsewhere, and what it
// would hand the VM: each case lays out the base folder `base` (the one
// XDG_CACHE_HOME names, private unless the case says otherwise) and a "docs"
// folder of the user's own files beside it. The program then starts untrained,
// and nothing in docs or planted in the cache is removed, written or used.
struct ForeignCache : FillUserCache {
  const picojson::array archive_options = {
      picojson::value("-Xmx1g"), picojson::value("-XX:+AutoCreateSharedArchive"),
      picojson::value("-XX:SharedArchiveFile=$USERCACHE/app.jsa"),
      picojson::value("-XX:ArchiveClassesAtExit=$USERCACHE/app.jsa")};

  // The archive's file name for this program, as a cache of our own gives it.
  std::string archive_name() {
    TempDir own;
    const std::string base = own.path() + "/cache";
    Environment::set("XDG_CACHE_HOME", &base);
    const std::string option =
        fill({picojson::value("-XX:SharedArchiveFile=$USERCACHE/app.jsa")})[0];
    return option.substr(option.rfind('/') + 1);
  }

  struct Layout {
    std::string base, launcher, folder, docs;  // the cache folder: base/java-launcher/<name>
  };
  using Plant = std::function<void(const Layout &)>;

  // Runs each case in a folder of its own.
  void expect_unused(const std::vector<std::pair<const char *, Plant>> &cases) {
    const std::string archive = archive_name_cached = archive_name();
    for (const auto &c : cases) {
      SCOPED_TRACE(c.first);
      TempDir here;
      Layout at;
      at.base = here.path() + "/cache";
      at.launcher = at.base + "/java-launcher";
      at.folder = at.launcher + "/myapp-5219b7db23dfc298";
      at.docs = here.mkdirs("docs");
      for (const char *doc : {"app-notes.txt", "app-2024.odt"})
        here.write("docs/" + std::string(doc), "mine");
      here.write("docs/" + archive, whole_archive_bytes);
      here.write("docs/" + archive + ".0a0b0c0d.tmp", "");
      set_age(at.docs + "/" + archive + ".0a0b0c0d.tmp", 2 * 3600);
      ASSERT_EQ(mkdir(at.base.c_str(), 0700), 0);
      Environment::set("XDG_CACHE_HOME", &at.base);
      Environment::set("HOME", nullptr);
      c.second(at);
      const auto docs_before = snapshot(at.docs);
      const auto cache_before = snapshot(at.base);
      EXPECT_EQ(fill(archive_options), std::vector<std::string>{"-Xmx1g"});
      EXPECT_EQ(snapshot(at.docs), docs_before);
      EXPECT_EQ(snapshot(at.base), cache_before);
    }
  }

  // The cache folder `path` made with `mode`, a planted archive in it.
  void planted_folder(const Layout &at, const std::string &path, mode_t mode) {
    make_dirs(at.folder);
    chmod(at.launcher.c_str(), 0700);
    chmod(at.folder.c_str(), 0700);
    write_planted(at);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  void write_planted(const Layout &at) {
    const std::string &archive = archive_name_cached;
    std::FILE *file = std::fopen((at.folder + "/" + archive).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs(whole_archive_bytes, file);
    std::fclose(file);
  }
  std::string archive_name_cached;
};

TEST_F(ForeignCache, FoldersOthersCanWriteOrLinksAreNotUsed) {
  expect_unused({
      {"the cache folder writable by its group",
       [&](const Layout &at) { planted_folder(at, at.folder, 0770); }},
      {"java-launcher writable by others",
       [&](const Layout &at) { planted_folder(at, at.launcher, 0707); }},
      {"the base writable by its group",
       [&](const Layout &at) { planted_folder(at, at.base, 0770); }},
      {"a link at java-launcher to the user's docs",
       [&](const Layout &at) { ASSERT_EQ(symlink(at.docs.c_str(), at.launcher.c_str()), 0); }},
      {"a link at the cache folder to the user's docs",
       [&](const Layout &at) {
         ASSERT_EQ(mkdir(at.launcher.c_str(), 0700), 0);
         ASSERT_EQ(symlink(at.docs.c_str(), at.folder.c_str()), 0);
       }},
      {"a folder above the base that others may write to, not sticky",
       [&](const Layout &at) {
         const std::string shared = at.docs + "/../shared";
         ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
         ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
         const std::string base = shared + "/cache";
         ASSERT_EQ(rename(at.base.c_str(), base.c_str()), 0);
         Environment::set("XDG_CACHE_HOME", &base);
       }},
  });
}

// Folders of another user: as root the test gives them away; the attacker made
// the cache folder first and put an archive there, or root runs with a user's
// HOME.
TEST_F(ForeignCache, FoldersOfAnotherUserAreNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  const uid_t other = 65534;
  const auto give = [&](const std::string &path) {
    ASSERT_EQ(chown(path.c_str(), other, other), 0);
  };
  expect_unused({
      {"the cache folder made first by another user",
       [&](const Layout &at) {
         planted_folder(at, at.folder, 0700);
         give(at.folder);
         give(at.folder + "/" + archive_name_cached);
       }},
      {"java-launcher of another user",
       [&](const Layout &at) {
         planted_folder(at, at.launcher, 0700);
         give(at.launcher);
       }},
      {"root with another user's HOME",
       [&](const Layout &at) {
         planted_folder(at, at.folder, 0700);
         for (const std::string &path : {at.base, at.launcher, at.folder}) give(path);
         const std::string home = at.docs + "/../home";
         ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
         give(home);
         ASSERT_EQ(rename(at.base.c_str(), (home + "/.cache").c_str()), 0);
         Environment::set("XDG_CACHE_HOME", nullptr);
         Environment::set("HOME", &home);
       }},
  });
}

// Where the cache is the user's own, some shapes of it still serve: a base that
// is a link to a private folder, and a base below a sticky shared folder.
TEST_F(ForeignCache, APrivateCacheReachedAsUsersKeepItIsUsed) {
  const std::string archive = archive_name();
  TempDir here;
  const std::string real = here.mkdirs("elsewhere"), linked = here.path() + "/linked";
  chmod(real.c_str(), 0700);
  ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
  const std::string sticky = here.mkdirs("sticky");
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  for (const std::string &base : {linked, sticky + "/cache"}) {
    SCOPED_TRACE(base);
    Environment::set("XDG_CACHE_HOME", &base);
    EXPECT_EQ(fill({picojson::value("-XX:SharedArchiveFile=$USERCACHE/app.jsa")}),
              std::vector<std::string>{"-XX:SharedArchiveFile=" + base +
                                       "/java-launcher/myapp-5219b7db23dfc298/" + archive});
  }
}

// A first run clears the archives of other jars from the folder: only plain
// files of its own naming go, an hour-old partial one too; a link at the
// archive's own name stays, and the VM is not told of it.
TEST_F(FillUserCache, OnlyPlainFilesOfItsOwnNamingAreRemoved) {
  const picojson::array vm_args = {picojson::value("-XX:SharedArchiveFile=$USERCACHE/app.jsa")};
  const std::vector<std::string> first = fill(vm_args);
  const std::string archive = first[0].substr(first[0].rfind('/') + 1);
  const std::string docs = root.mkdirs("docs");
  root.write("docs/target", "mine");
  const std::string in = folder.substr(root.path().size() + 1) + "/";
  for (const char *kept : {"app-notes.txt", "app-2024.odt", "app-0123456789abcdef.jsa.bak",
                           "app-0123456789ABCDEF.jsa", "other-0123456789abcdef.jsa",
                           "app-0123456789abcdef.jsa.0a0b0c0d.tmp.old", "app-0123456789abcde.jsa"})
    root.write(in + kept, "kept");
  for (const char *gone : {"app-0123456789abcdef.jsa", "app-fedcba9876543210.jsa.0a0b0c0d.tmp"})
    set_age(root.write(in + gone, "gone"), 2 * 3600);
  root.mkdirs(in + "app-1111111111111111.jsa");
  ASSERT_EQ(symlink((docs + "/target").c_str(), (folder + "/app-2222222222222222.jsa").c_str()), 0);
  auto expected = snapshot(folder);
  expected.erase("app-0123456789abcdef.jsa");
  expected.erase("app-fedcba9876543210.jsa.0a0b0c0d.tmp");

  EXPECT_EQ(fill(vm_args), first);
  EXPECT_EQ(snapshot(folder), expected);
  EXPECT_EQ(read_file(docs + "/target"), "mine");

  // A link at the archive's own name: nothing follows it, and no option names it.
  ASSERT_EQ(symlink((docs + "/target").c_str(), (folder + "/" + archive).c_str()), 0);
  expected = snapshot(folder);
  EXPECT_EQ(fill({picojson::value("-Xmx1g"), picojson::value("-XX:+AutoCreateSharedArchive"),
                  vm_args[0], picojson::value("-XX:ArchiveClassesAtExit=$USERCACHE/app.jsa")}),
            std::vector<std::string>{"-Xmx1g"});
  EXPECT_EQ(snapshot(folder), expected);
  EXPECT_EQ(read_file(docs + "/target"), "mine");
}

// An archive option must name a file right in the folder, which the launcher
// keeps to; another path is left out as where there is no cache.
TEST_F(FillUserCache, AnArchiveElsewhereThanInTheFolderIsLeftOut) {
  for (const char *path : {"$USERCACHE/sub/app.jsa", "$USERCACHE/../app.jsa", "$USERCACHE",
                           "$USERCACHE/", "/tmp/$USERCACHE/app.jsa"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fill({picojson::value("-Xmx1g"), picojson::value("-XX:+AutoCreateSharedArchive"),
                    picojson::value(std::string("-XX:SharedArchiveFile=") + path),
                    picojson::value(std::string("-XX:ArchiveClassesAtExit=") + path)}),
              std::vector<std::string>{"-Xmx1g"});
  }
  // The VM's own writing needs the archive option it is left without; beside
  // an archive it is named, it stays.
  const std::string elsewhere = root.path() + "/elsewhere.jsa";
  EXPECT_EQ(fill({picojson::value("-XX:+AutoCreateSharedArchive"),
                  picojson::value("-XX:SharedArchiveFile=$USERCACHE/sub/app.jsa"),
                  picojson::value("-XX:SharedArchiveFile=" + elsewhere)}),
            (std::vector<std::string>{"-XX:+AutoCreateSharedArchive",
                                      "-XX:SharedArchiveFile=" + elsewhere}));
}

}  // namespace
