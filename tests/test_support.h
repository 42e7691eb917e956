#pragma once

#include <map>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with all it
// holds when the test ends.
class TempDir {
 public:
  explicit TempDir(const std::string &name_hint = "launcher-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // Writes `content` to path()/relative, creating the folders on the way.
  std::string write(const std::string &relative, const std::string &content) const;
  std::string mkdirs(const std::string &relative) const;

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
void make_dirs(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string working_dir;
  std::map<std::string, std::string> env;  // added to the test's own environment
  bool close_stdout = false;
  int working_dir_fd = -1;  // used when working_dir is empty, for folders too deep to name
};

// Runs argv[0] (a path) with argv as its argument vector and waits for it.
RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});
