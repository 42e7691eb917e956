/*
 * Tests the parts of the update check that turn text into decisions: which version is newer, what
 * a release's metadata says, when a check is due, and what the settings and the record of a ready
 * installer hold. A Release is filled from the metadata entry of one program and target, and its
 * version, hash and size must survive being written to a record and read back. The cases work on
 * texts and numbers given here, and the refusals matter as much as the accepted input.
 */
#include "update.h"

#include <gtest/gtest.h>

namespace {

TEST(CompareVersions, NumberByNumber) {
  struct Case {
    const char *a, *b;
    // 1 when a is newer, -1 when it is older, 0 when neither is.
    int order;
  } cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0", "1.0.0", 0},
      {"1.0.1", "1.0.0", 1},
      {"1.0.9", "1.0.10", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.2", "1.10", -1},
      {"255.255.65535", "255.255.65534", 1},
      // A malformed version is older than any good one, and never newer.
      {"1.0.0-beta", "0.0.1", -1},
      {"", "1.0.0", -1},
      {"1..0", "1.0", -1},
      {"x", "y", 0},
      {"1.0.0 ", "1.0.0", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Both directions are checked, since a malformed version must lose from either side. Only the
    // sign counts: for 1.0.9 against 1.0.10 the last numbers decide, 9 < 10, although as text "9"
    // sorts after "1".
    const int forward = compare_versions(c.a, c.b), backward = compare_versions(c.b, c.a);
    EXPECT_EQ((forward > 0) - (forward < 0), c.order);
    EXPECT_EQ((backward > 0) - (backward < 0), -c.order);
  }
}

// The two targets differ in version, url, hash and size, and the x86 entry comes first, so taking
// the wrong entry or simply the first one shows up.
const char good[] = R"({"name": "demo", "targets": {
  "windows-x86": {"version": "1.0.1", "url": "windows-x86/demo-1.0.1.msi",
                  "sha256": "00000000000000000000000000000000000000000000000000000000000000aa",
                  "size": 1234},
  "windows-x64": {"version": "1.0.2", "url": "windows-x64/demo-1.0.2.msi",
                  "sha256": "e4d31c20c6ce3d06c91976badd19dc890179dd7975fad41689784ec7d1c87e2f",
                  "size": 666112}}})";

TEST(ParseMetadata, TheTargetsOwnEntry) {
  Release release;
  std::string error;
  ASSERT_TRUE(parse_metadata(good, "demo", "windows-x64", release, error)) << error;
  EXPECT_EQ(release.version, "1.0.2");
  EXPECT_EQ(release.url, "windows-x64/demo-1.0.2.msi");
  EXPECT_EQ(release.sha256, "e4d31c20c6ce3d06c91976badd19dc890179dd7975fad41689784ec7d1c87e2f");
  EXPECT_EQ(release.size, 666112u);
  // The same Release is filled again, so values from the x64 entry must be overwritten.
  ASSERT_TRUE(parse_metadata(good, "demo", "windows-x86", release, error)) << error;
  EXPECT_EQ(release.version, "1.0.1");
}

TEST(ParseMetadata, RefusesWhatIsNotThisProgramsRelease) {
  const std::string hash = "e4d31c20c6ce3d06c91976badd19dc890179dd7975fad41689784ec7d1c87e2f";
  // Builds a document that is sound except for the part under test. The size goes in without
  // quotes, so the caller picks its JSON type: "\"3\"" becomes a string and is refused as lacking,
  // while 0, 1.5 and -3 are numbers refused for their value. Four backslashes in a url here are
  // two in the JSON text and one once parsed.
  auto entry = [&](const std::string &url, const std::string &sha, const std::string &size) {
    return R"({"name": "demo", "targets": {"windows-x64": {"version": "1.0.2", "url": ")" + url +
           R"(", "sha256": ")" + sha + R"(", "size": )" + size + "}}}";
  };
  struct Case {
    std::string text, error;
  } cases[] = {
      {"not json", "no JSON object"},
      {"[1]", "no JSON object"},
      {R"({"name": "other", "targets": {}})", "another program (other)"},
      {R"({"name": "demo"})", "has no targets"},
      {R"({"name": "demo", "targets": {"windows-x86": {}}})", "no release for windows-x64"},
      {R"({"name": "demo", "targets": {"windows-x64": {"version": "1.0.2"}}})", "lacks"},
      {entry("https://elsewhere.example/x.msi", hash, "1"), "leaves the release folder"},
      {entry("/x.msi", hash, "1"), "leaves the release folder"},
      {entry("windows-x64/../../x.msi", hash, "1"), "leaves the release folder"},
      {entry("windows-x64\\\\x.msi", hash, "1"), "leaves the release folder"},
      {entry("a//x.msi", hash, "1"), "leaves the release folder"},
      {entry("x.msi?y", hash, "1"), "leaves the release folder"},
      {entry("x.msi", hash.substr(1), "1"), "sha256"},
      {entry("x.msi", "E4" + hash.substr(2), "1"), "sha256"},
      {entry("x.msi", hash, "0"), "size"},
      {entry("x.msi", hash, "1.5"), "size"},
      {entry("x.msi", hash, "-3"), "size"},
      {entry("x.msi", hash, "\"3\""), "lacks"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Release release;
    std::string error;
    EXPECT_FALSE(parse_metadata(c.text, "demo", "windows-x64", release, error));
    // Each case gives only a fragment of the message, enough to show that the refusal came for the
    // expected reason.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(CheckDue, OnceADayAndAtOnceAfterTheClockWentBack) {
  // Times are in seconds: after a check at 1800000000, one at 1800086399 is too early and one at
  // 1800086400 is due.
  const long long day = 86400, last = 1800000000;
  EXPECT_TRUE(check_due(0, last));
  EXPECT_FALSE(check_due(last, last));
  EXPECT_FALSE(check_due(last, last + day - 1));
  EXPECT_TRUE(check_due(last, last + day));
  // A last check that lies in the future counts as due; otherwise a clock set back would hold off
  // checks until it had caught up.
  EXPECT_TRUE(check_due(last, last - 1));
}

TEST(ReadyRecord, ReadsWhatItWroteAndOnlyAPlainFileName) {
  Release release;
  release.version = "1.0.1";
  release.sha256 = std::string(64, 'a');
  release.size = 666112;
  Release read;
  std::string file;
  ASSERT_TRUE(read_ready_record(ready_record(release, "demo-1.0.1.msi"), read, file));
  EXPECT_EQ(file, "demo-1.0.1.msi");
  EXPECT_EQ(read.version, "1.0.1");
  EXPECT_EQ(read.sha256, release.sha256);
  EXPECT_EQ(read.size, 666112u);
  // Joined to a folder, each of these could name something outside it: by a backslash, a drive
  // prefix, a slash or the parent folder. The refusal is expected on reading, whatever the record
  // was given.
  for (const char *name : {"..\\x.msi", "C:x.msi", "a/x.msi", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_ready_record(ready_record(release, name), read, file));
  }
  // The closing brace is missing, as in a record cut short.
  EXPECT_FALSE(read_ready_record("{\"version\": \"1.0.1\"", read, file));
}

TEST(UpdateSettings, FromConfigurationsUpdateObject) {
  // picojson::parse returns its error text, so empty means success.
  picojson::value config;
  ASSERT_TRUE(picojson::parse(config, R"({"mainClass": "a.B", "update": {
      "url": "https://example.com/demo/", "target": "windows-x64", "name": "demo",
      "version": "1.0.0", "key": "UlNBMQ==", "upgradeCode": "{X}", "notify": true}})")
                  .empty());
  UpdateSettings settings;
  ASSERT_TRUE(read_update_settings(config, settings));
  // The slash at the end of the configured url is dropped.
  EXPECT_EQ(settings.url, "https://example.com/demo");
  EXPECT_EQ(settings.target, "windows-x64");
  EXPECT_EQ(settings.upgrade_code, "{X}");
  EXPECT_TRUE(settings.notify);
  // Without the object, or lacking what the check needs: no check, the start as ever.
  for (const char *text : {R"({"mainClass": "a.B"})", R"({"update": true})",
                           R"({"update": {"url": "https://x", "target": "windows-x64"}})",
                           R"({"update": {"url": 1, "target": "t", "name": "n", "version": "1",
                               "key": "k"}})"}) {
    SCOPED_TRACE(text);
    // Shows that the text is valid JSON, so the refusal below comes from its content. The settings
    // still hold the values read above, so only the return value counts.
    ASSERT_TRUE(picojson::parse(config, text).empty());
    EXPECT_FALSE(read_update_settings(config, settings));
  }
}

TEST(DecodeBase64, StandardAlphabetWithPadding) {
  std::string bytes;
  ASSERT_TRUE(decode_base64("UlNBMQ==", bytes));
  EXPECT_EQ(bytes, "RSA1");
  ASSERT_TRUE(decode_base64("AP8=", bytes));
  // The length is given because the first byte is NUL, where a plain literal would end. "AP8="
  // carries the values 0, 15 and 60, whose first 16 bits are 00 ff.
  EXPECT_EQ(bytes, std::string("\x00\xff", 2));
  ASSERT_TRUE(decode_base64("", bytes));
  EXPECT_EQ(bytes, "");
  // In turn: a length that is no multiple of four, padding in the middle, a space, a character
  // outside the standard alphabet, and a lone letter, whose six bits cannot fill a byte.
  for (const char *bad : {"UlNBMQ=", "Ul=BMQ==", "UlNB MQ==", "UlNB-Q==", "U==="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_base64(bad, bytes));
  }
}

}  // namespace
