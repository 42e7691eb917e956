// Fuzz target for the configuration reader: any bytes as config.json must end
// in a launch configuration or a stop with a message, never a crash, a hang,
// an out-of-bounds access or a leak. The same bytes, as a command-line
// argument, must become modified UTF-8 that the VM takes whole.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.h"
#include "text.h"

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

// One- to three-byte forms in their shortest form, no NUL, and surrogates only
// as a high half followed by a low one, as Java's decoder makes them.
static void expect_modified_utf8(const std::string &text) {
  bool after_high = false;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : 3;
    expect(lead != 0 && (lead < 0x80 || (lead >= 0xC2 && lead < 0xF0)));
    expect(i + length <= text.size());
    unsigned unit = length == 1 ? lead : lead & (length == 2 ? 0x1F : 0x0F);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      expect((next & 0xC0) == 0x80);
      unit = unit << 6 | (next & 0x3F);
    }
    expect(length < 3 || unit >= 0x800);
    const bool high = unit >= 0xD800 && unit < 0xDC00, low = unit >= 0xDC00 && unit < 0xE000;
    expect(low == after_high);
    after_high = high;
    i += length;
  }
  expect(!after_high);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string argument(reinterpret_cast<const char *>(data), size);
  expect_modified_utf8(java_modified_utf8(argument.c_str()));

  const std::string &dir = folder();
  std::FILE *file = std::fopen((dir + "/config.json").c_str(), "wb");
  expect(file != nullptr);
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  char *report_text = nullptr;
  size_t report_size = 0;
  std::FILE *report = open_memstream(&report_text, &report_size);
  bool reported;
  {
    LaunchConfiguration config;
    const Outcome outcome = read_launch_configuration(dir, config);
    reported = config.launch_report;
    report_configuration_file(config, reported ? report : nullptr);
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
  if (reported)
    expect(std::string(report_text, report_size).compare(0, first_line.size(), first_line) == 0);
  else
    expect(report_size == 0);
  std::free(report_text);
  return 0;
}
