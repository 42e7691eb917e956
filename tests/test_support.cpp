/*
 * Gives tests temporary folders, small file helpers and a way to run a program. run spawns the
 * child, sends its output to files in a TempDir of its own, waits, and reads them back into a
 * RunResult. That folder goes when run returns, so the captured text lives on only in the result.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

TempDir::TempDir(const std::string &name_hint) {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name_hint + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the test process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void make_dirs(const std::string &path) { std::filesystem::create_directories(path); }

std::string TempDir::mkdirs(const std::string &relative) const {
  const std::string full = path_ + "/" + relative;
  make_dirs(full);
  return full;
}

std::string TempDir::write(const std::string &relative, const std::string &content) const {
  const std::string full = path_ + "/" + relative;
  make_dirs(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A final newline adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &options) {
  // Output goes to files, not pipes, so a chatty child never blocks on a full pipe.
  TempDir capture("launcher-capture");
  const std::string out_path = capture.path() + "/out", err_path = capture.path() + "/err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.close_stdout)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  else if (options.working_dir_fd >= 0)
    posix_spawn_file_actions_addfchdir_np(&actions, options.working_dir_fd);

  std::vector<std::string> env_texts;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that options.env sets again are dropped, so the child never sees both the
    // old and the new value of one name.
    if (!options.env.count(name)) env_texts.push_back(entry);
  }
  for (const auto &[name, value] : options.env) env_texts.push_back(name + "=" + value);
  std::vector<char *> env_ptrs;
  // These pointers lead into the strings, so env_texts must be complete by now: a later push_back
  // could move them.
  for (auto &text : env_texts) env_ptrs.push_back(text.data());
  env_ptrs.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char *> arg_ptrs;
  for (auto &text : args) arg_ptrs.push_back(text.data());
  arg_ptrs.push_back(nullptr);

  pid_t pid;
  RunResult result;
  const int spawned =
      posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself; status keeps its -1 here.
  if (spawned != 0) {
    result.err = "spawn failed: " + std::string(strerror(spawned));
    return result;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // With close_stdout no such file was made, and read_file then gives an empty string.
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}
