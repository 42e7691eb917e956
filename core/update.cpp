/*
 * Decides what the update check may act on, working only on text and times that callers pass in.
 * read_update_settings yields the name and target by which parse_metadata picks a Release, and
 * compare_versions orders that release against the running build. ready_record and
 * read_ready_record carry a kept release from one run to another. Functions that return false may
 * have filled their output partly, so callers use it only after true.
 */
#include "update.h"

#include <cstdlib>
#include <vector>

// False for a missing key, a value that is no string, and an empty string alike. The first two
// leave `value` as it was; an empty string overwrites it.
static bool string_field(const picojson::object &object, const char *key, std::string &value) {
  const auto found = object.find(key);
  if (found == object.end() || !found->second.is<std::string>()) return false;
  value = found->second.get<std::string>();
  return !value.empty();
}

bool read_update_settings(const picojson::value &config, UpdateSettings &settings) {
  if (!config.is<picojson::object>()) return false;
  const picojson::object &root = config.get<picojson::object>();
  const auto found = root.find("update");
  if (found == root.end() || !found->second.is<picojson::object>()) return false;
  const picojson::object &update = found->second.get<picojson::object>();
  if (!string_field(update, "url", settings.url) ||
      !string_field(update, "target", settings.target) ||
      !string_field(update, "name", settings.name) ||
      !string_field(update, "version", settings.version) ||
      !string_field(update, "key", settings.key))
    return false;
  // The result is ignored because this key is optional: without it upgrade_code stays empty and
  // the settings still count.
  string_field(update, "upgradeCode", settings.upgrade_code);
  while (!settings.url.empty() && settings.url.back() == '/') settings.url.pop_back();
  const auto notify = update.find("notify");
  // Only the JSON boolean true switches it on; the string "true" or the number 1 leaves it off.
  settings.notify =
      notify != update.end() && notify->second.is<bool>() && notify->second.get<bool>();
  return true;
}

// The numbers of a dotted version; false where a part is not a number.
static bool version_numbers(const std::string &text, std::vector<unsigned long long> &numbers) {
  std::string::size_type from = 0;
  while (true) {
    const std::string::size_type dot = text.find('.', from);
    const std::string part = text.substr(from, dot == std::string::npos ? dot : dot - from);
    // Eighteen digits stay below the 64-bit limit of about 1.8e19, so strtoull cannot overflow.
    // Empty text, "1." and "1..2" each produce an empty part and fail here.
    if (part.empty() || part.size() > 18 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return false;
    numbers.push_back(std::strtoull(part.c_str(), nullptr, 10));
    if (dot == std::string::npos) return true;
    from = dot + 1;
  }
}

int compare_versions(const std::string &a, const std::string &b) {
  std::vector<unsigned long long> left, right;
  const bool a_ok = version_numbers(a, left), b_ok = version_numbers(b, right);
  // Two malformed versions compare as equal; "1.x" against "1.0" gives 0 - 1, so -1. The numbers
  // gathered before the bad part are not looked at.
  if (!a_ok || !b_ok) return (a_ok ? 1 : 0) - (b_ok ? 1 : 0);
  for (std::size_t i = 0; i < left.size() || i < right.size(); ++i) {
    // Padding with 0 makes 1.2 against 1.2.1 end in 0 against 1, so older. Comparing numbers, not
    // text, puts 1.10 above 1.9.
    const unsigned long long x = i < left.size() ? left[i] : 0, y = i < right.size() ? right[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Takes only a plain relative path with '/' between its parts. Refusing ':' rules out both a
// scheme and a drive letter.
static bool inside_folder(const std::string &url) {
  if (url.empty() || url[0] == '/' || url[0] == '\\' || url.find(':') != std::string::npos ||
      url.find_first_of("?#\\ ") != std::string::npos)
    return false;
  std::string::size_type from = 0;
  // The bound includes url.size() so that a trailing slash is caught: "a/" leads to a last, empty
  // part at index 2, which is refused.
  while (from <= url.size()) {
    std::string::size_type end = url.find('/', from);
    if (end == std::string::npos) end = url.size();
    const std::string part = url.substr(from, end - from);
    if (part.empty() || part == "." || part == "..") return false;
    from = end + 1;
  }
  return true;
}

bool parse_metadata(const std::string &text, const std::string &name, const std::string &target,
                    Release &release, std::string &error) {
  picojson::value value;
  const std::string parse_error = picojson::parse(value, text);
  if (!parse_error.empty() || !value.is<picojson::object>()) {
    error = "the metadata is no JSON object";
    return false;
  }
  const picojson::object &root = value.get<picojson::object>();
  std::string named;
  // A missing name leaves `named` empty, and the message then shows empty parentheses.
  if (!string_field(root, "name", named) || named != name) {
    error = "the metadata is that of another program (" + named + ")";
    return false;
  }
  const auto targets = root.find("targets");
  if (targets == root.end() || !targets->second.is<picojson::object>()) {
    error = "the metadata has no targets";
    return false;
  }
  const picojson::object &all = targets->second.get<picojson::object>();
  const auto entry = all.find(target);
  if (entry == all.end() || !entry->second.is<picojson::object>()) {
    error = "the metadata has no release for " + target;
    return false;
  }
  const picojson::object &fields = entry->second.get<picojson::object>();
  const auto size = fields.find("size");
  if (!string_field(fields, "version", release.version) ||
      !string_field(fields, "url", release.url) ||
      !string_field(fields, "sha256", release.sha256) || size == fields.end() ||
      !size->second.is<double>()) {
    error = "the release for " + target + " lacks its version, url, sha256 or size";
    return false;
  }
  const double bytes = size->second.get<double>();
  // The range is tested first, since converting a double too large for long long is undefined. The
  // round trip then refuses fractions: 1.5 becomes 1 and differs. Up to 1e12, a double holds each
  // whole number exactly.
  if (bytes < 1 || bytes > 1e12 || bytes != static_cast<double>(static_cast<long long>(bytes))) {
    error = "the release's size is no count of bytes";
    return false;
  }
  release.size = static_cast<unsigned long long>(bytes);
  if (release.sha256.size() != 64 ||
      release.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    error = "the release's sha256 is not 64 lowercase hex digits";
    return false;
  }
  if (!inside_folder(release.url)) {
    error = "the release's url leaves the release folder: " + release.url;
    return false;
  }
  return true;
}

bool check_due(long long last, long long now) {
  const long long day = 24 * 60 * 60;
  // With `last` at 1000, a check is due from 87400 on, and also at 999, where the clock has gone
  // back.
  return last <= 0 || now < last || now - last >= day;
}

std::string ready_record(const Release &release, const std::string &file) {
  picojson::object record;
  record["version"] = picojson::value(release.version);
  record["file"] = picojson::value(file);
  record["sha256"] = picojson::value(release.sha256);
  // JSON numbers are doubles here; a size that passed parse_metadata survives the conversion
  // unchanged.
  record["size"] = picojson::value(static_cast<double>(release.size));
  return picojson::value(record).serialize() + "\n";
}

// Reads back what ready_record wrote. The record holds no url, so release.url keeps its earlier
// value.
bool read_ready_record(const std::string &text, Release &release, std::string &file) {
  picojson::value value;
  if (!picojson::parse(value, text).empty() || !value.is<picojson::object>()) return false;
  const picojson::object &record = value.get<picojson::object>();
  const auto size = record.find("size");
  if (!string_field(record, "version", release.version) || !string_field(record, "file", file) ||
      !string_field(record, "sha256", release.sha256) || size == record.end() ||
      !size->second.is<double>())
    return false;
  release.size = static_cast<unsigned long long>(size->second.get<double>());
  // The kept file's name is the check's own: never a path elsewhere.
  return file.find_first_of("/\\:") == std::string::npos && file != "." && file != "..";
}

// Each character adds six bits to `value`, and a byte is taken off the top once eight are waiting.
// In "TWFu", T is 19 and W is 22, so value is 1238 with 12 bits; shifted right by 4 it gives 77,
// the letter M. Empty text is valid and gives no bytes.
bool decode_base64(const std::string &text, std::string &bytes) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return false;
  bytes.clear();
  unsigned value = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places; the test on `padding` below refuses a digit
      // after it, as in "TQ=A".
      if (i + 2 < text.size()) return false;
      ++padding;
      continue;
    }
    const std::string::size_type digit = alphabet.find(c);
    if (digit == std::string::npos || padding) return false;
    // Bits already used are shifted out at the top of the unsigned value, which is well defined,
    // and the 0xFF mask hides those still there. After padding, the 2 or 4 bits left over are
    // dropped.
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return true;
}
