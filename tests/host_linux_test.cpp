/*
 * Checks the cutting of a path to its folder on fixed strings, then on the running test binary's
 * own path.
 */
#include "host_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "host.h"

TEST(DirectoryOf, CutsAtTheLastSlash) {
  struct Case {
    const char *path;
    bool found;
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
    // Both "/launcher" and "launcher" list an empty folder, so the returned flag alone tells a
    // root folder from a missing slash.
    EXPECT_EQ(directory_of(c.path, directory), c.found);
    if (c.found) {
      EXPECT_EQ(directory, c.directory);
    }
  }
}

TEST(ExecutableDirectory, IsTheFolderOfTheRunningProgram) {
  char link[4096];
  const ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
  ASSERT_GT(n, 0);
  // readlink writes no terminating NUL, so the length has to come from n.
  const std::string self(link, static_cast<size_t>(n));
  std::string directory;
  ASSERT_TRUE(executable_directory(directory).ok());
  EXPECT_EQ(directory, self.substr(0, self.rfind('/')));
}
