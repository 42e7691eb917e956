#include "user_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <regex>

#include "test_support.h"

namespace {

TEST(UserCacheName, PlainNameAndFingerprintOfTheWholePath) {
  struct Case {
    const char *directory;
    const char *name;
  } cases[] = {
      {"/opt/app", "app"},
      {"/opt/app/", "app"},
      {"/home/u/Zo\xc3\xab \xe4\xb8\xad-x.y_z", "Zoxyz"},
      {"C:\\Apps\\Demo", "Demo"},
      {"/", "app"},
      {"/opt/-.-", "app"},
      {"/opt/abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.directory);
    const std::string name = user_cache_name(c.directory);
    EXPECT_TRUE(std::regex_match(name, std::regex(std::string(c.name) + "-[0-9a-f]{16}"))) << name;
    EXPECT_EQ(user_cache_name(c.directory), name);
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

struct FillUserCache : ::testing::Test {
  Environment environment;
  TempDir root;
  std::string app = root.mkdirs("my app");
  std::string cache = root.path() + "/cache/deeper";
  std::string folder = cache + "/java-launcher/" + user_cache_name(app);

  FillUserCache() {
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
        std::vector<std::string>{"-Da=" + home + "/.cache/java-launcher/" + user_cache_name(app)});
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
  for (const char *left : {"", "\0\0\0\0 and more"}) {
    root.write(archive.substr(root.path().size() + 1), std::string(left, left[0] ? 13 : 0));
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

}  // namespace
