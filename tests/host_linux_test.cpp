/*
 * Tests how the launcher finds its own folder and handles its cache files on Linux. The cache
 * calls take bare file names, so they depend on the folder that an earlier successful
 * user_cache_directory call settled on. The long test moves that folder away and puts a link in
 * its place, then checks that each call still acts on the moved folder.
 */
#include "host_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host.h"
#include "test_support.h"

TEST(DirectoryOf, CutsAtTheLastSlash) {
  struct Case {
    const char *path;
    bool found;
    // Compared only when found is true; "/launcher" gives an empty text, not "/".
    const char *directory;
  } cases[] = {
      {"/opt/app/launcher", true, "/opt/app"},
      {"/launcher", true, ""},
      {"/opt/my app/\xc3\xa9%d/launcher", true, "/opt/my app/\xc3\xa9%d"},
      {"launcher", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    std::string directory;
    EXPECT_EQ(directory_of(c.path, directory), c.found);
    if (c.found) {
      EXPECT_EQ(directory, c.directory);
    }
  }
}

TEST(ExecutableDirectory, IsTheFolderOfTheRunningProgram) {
  char link[4096];
  // readlink adds no terminating NUL, so the text is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
  ASSERT_GT(n, 0);
  const std::string self(link, static_cast<size_t>(n));
  std::string directory;
  ASSERT_TRUE(executable_directory(directory).ok());
  EXPECT_EQ(directory, self.substr(0, self.rfind('/')));
}

// Once checked, the cache folder is the one the launcher works in, whatever
// then becomes of its path: a link put there in its place leads its files
// nowhere else.
TEST(UserCacheDirectory, FilesStayInTheFolderCheckedWhenItsPathIsSwapped) {
  TempDir root;
  const std::string base = root.path() + "/cache", docs = root.mkdirs("docs");
  root.write("docs/app-1111111111111111.jsa", "mine");
  const char *saved = std::getenv("XDG_CACHE_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards that
  // pointer only tells whether the variable was set.
  const std::string kept = saved ? saved : "";
  setenv("XDG_CACHE_HOME", base.c_str(), 1);
  std::string folder;
  const bool found = user_cache_directory("app-0123456789abcdef", folder);
  // Restored before the first ASSERT, which would leave the test at once and let the changed
  // variable reach later tests.
  if (saved)
    setenv("XDG_CACHE_HOME", kept.c_str(), 1);
  else
    unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(found);
  EXPECT_EQ(folder, base + "/java-launcher/app-0123456789abcdef");
  const std::string moved = root.path() + "/moved";
  ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(docs.c_str(), folder.c_str()), 0);

  EXPECT_TRUE(make_cache_file("app-2222222222222222.jsa.01020304.tmp"));
  EXPECT_FALSE(make_cache_file("app-2222222222222222.jsa.01020304.tmp")) << "made once only";
  EXPECT_TRUE(
      rename_cache_file("app-2222222222222222.jsa.01020304.tmp", "app-1111111111111111.jsa"));
  std::vector<std::string> names;
  for (const FolderEntry &entry : cache_files()) names.push_back(entry.name);
  EXPECT_EQ(names, std::vector<std::string>{"app-1111111111111111.jsa"});
  // The file was created but never written to, so there are no four bytes to read.
  unsigned char head[4];
  EXPECT_FALSE(read_cache_head("app-1111111111111111.jsa", head, sizeof head)) << "empty";
  EXPECT_TRUE(remove_cache_file("app-1111111111111111.jsa"));
  EXPECT_TRUE(remove_cache_file("app-1111111111111111.jsa")) << "nothing of the name is left";
  EXPECT_TRUE(cache_files().empty());
  EXPECT_EQ(read_file(docs + "/app-1111111111111111.jsa"), "mine");

  // Names that would lead out of the folder are none of its files.
  EXPECT_FALSE(make_cache_file("../escaped"));
  EXPECT_FALSE(remove_cache_file("../docs/app-1111111111111111.jsa"));
  // The moved folder lies directly under root, so "../escaped" would land here.
  struct stat found_file;
  EXPECT_NE(stat((root.path() + "/escaped").c_str(), &found_file), 0);
  EXPECT_EQ(read_file(docs + "/app-1111111111111111.jsa"), "mine");
}
