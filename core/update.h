#pragma once

#include <picojson.h>

#include <string>

// The platform-free rules of the update check: what config.json's "update"
// says, the order of versions, the signed metadata's entry for this program,
// the once-a-day rule, and the small state files the check keeps.

struct UpdateSettings {
  std::string url;           // the release folder, without a trailing '/'
  std::string target;        // windows-x64, windows-x86
  std::string name;          // the program's package name
  std::string version;       // of this build
  std::string key;           // base64 of a BCRYPT_RSAPUBLIC_BLOB
  std::string upgrade_code;  // the MSI's, with braces
  bool notify = false;       // the console launcher says one line
};

// The settings of a configuration's "update" object; false where there is
// none, or where it lacks a string it needs (the program then starts as it
// would without it).
bool read_update_settings(const picojson::value &config, UpdateSettings &settings);

// Below zero, zero or above zero as `a` is older than, the same as or newer
// than `b`: dotted numbers compared number by number, a missing one counting
// as 0 (1.0 is 1.0.0). A part that is not a number makes the version older
// than any well-formed one, so a broken entry never counts as newer.
int compare_versions(const std::string &a, const std::string &b);

// A release the metadata offers.
struct Release {
  std::string version;
  std::string url;     // relative to the release folder
  std::string sha256;  // 64 lowercase hex digits
  unsigned long long size = 0;
};

// The entry of `target` in update.json's text, for the program `name`. False,
// with `error` saying why, where the text is no such metadata, names another
// program, has no entry for the target, or an entry whose URL leaves the
// release folder (absolute, or with "..") or whose hash or size is malformed.
bool parse_metadata(const std::string &text, const std::string &name, const std::string &target,
                    Release &release, std::string &error);

// Whether a check is due at `now` (seconds since 1970), the last having
// started at `last` (0: never): once a day, and at once where the clock was
// set back before the last check.
bool check_due(long long last, long long now);

// The bytes of standard base64 text (the key blob); false where it is not.
bool decode_base64(const std::string &text, std::string &bytes);

// The kept release's record (ready.json): the version, the MSI's file name
// in the cache, its SHA-256.
std::string ready_record(const Release &release, const std::string &file);
bool read_ready_record(const std::string &text, Release &release, std::string &file);
