// Fuzz target for the configuration reader: any bytes as config.json must end
// in a launch configuration or a stop with a message, never a crash, a hang,
// an out-of-bounds access or a leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.h"

static const std::string &folder() {
  static const std::string path = [] {
    const char *shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(shm) + "/config-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0])) std::abort();
    return pattern;
  }();
  return path;
}

static void expect(bool condition) {
  if (!condition) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &dir = folder();
  std::FILE *file = std::fopen((dir + "/config.json").c_str(), "wb");
  expect(file != nullptr);
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  char *report_text = nullptr;
  size_t report_size = 0;
  std::FILE *report = open_memstream(&report_text, &report_size);
  {
    LaunchConfiguration config;
    const Outcome outcome = read_launch_configuration(dir, config, report);
    if (outcome.ok()) {
      expect(config.jar_path.compare(0, dir.size() + 1, dir + "/") == 0);
      expect(config.class_path_option == "-Djava.class.path=" + config.jar_path);
      for (const picojson::value &argument : config.vm_args)
        (void)expand_app_dir(argument.to_str(), dir);
    } else {
      expect(outcome.status == 1 && !outcome.message.empty());
    }
  }
  std::fclose(report);
  const std::string first_line = "config file: " + dir + "/config.json\n";
  expect(std::string(report_text, report_size).compare(0, first_line.size(), first_line) == 0);
  std::free(report_text);
  return 0;
}
