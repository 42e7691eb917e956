#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected texts are what `java` gives `main` for the same bytes in a UTF-8
// locale (Java 17 and 25 agree), written out in modified UTF-8.
const std::string kReplacement = "\xef\xbf\xbd";

TEST(JavaModifiedUtf8, ValidTextOfTheBasicPlanePassesUnchanged) {
  for (const char *text : {"", "plain -x --opt=a b", "\x01\x7f", "\xc2\x80 \xc3\xa9t\xc3\xa9",
                           "\xdf\xbf", "\xe0\xa0\x80", "\xe2\x82\xac", "\xed\x9f\xbf",
                           "\xee\x80\x80", "\xef\xbf\xbd", "\xef\xbf\xbf", "\xe4\xb8\xad"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(java_modified_utf8(text), text);
  }
}

TEST(JavaModifiedUtf8, CharactersBeyondTheBasicPlaneBecomeSurrogatePairs) {
  struct Case {
    const char *text;
    const char *expected;
  } cases[] = {
      // U+10000, the first, is D800 DC00.
      {"\xf0\x90\x80\x80", "\xed\xa0\x80\xed\xb0\x80"},
      // U+1F600 (grinning face) is D83D DE00.
      {"\xf0\x9f\x98\x80.txt", "\xed\xa0\xbd\xed\xb8\x80.txt"},
      // U+1D11E (G clef) is D834 DD1E.
      {"\xf0\x9d\x84\x9e", "\xed\xa0\xb4\xed\xb4\x9e"},
      // U+20000 (CJK Extension B) is D840 DC00.
      {"a\xf0\xa0\x80\x80z", "a\xed\xa1\x80\xed\xb0\x80z"},
      // U+10FFFF, the last, is DBFF DFFF.
      {"\xf4\x8f\xbf\xbf", "\xed\xaf\xbf\xed\xbf\xbf"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xed\xa0\xbd\xed\xb8\x80\xed\xa0\xbd\xed\xb8\x80"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(java_modified_utf8(c.text), c.expected);
  }
}

// One U+FFFD per maximal malformed piece, as Java's decoder cuts them; `R`
// in `expected` stands for U+FFFD.
TEST(JavaModifiedUtf8, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    const char *label;
    const char *text;
    const char *expected;
  } cases[] = {
      {"Latin-1 byte", "lat\xe9", "latR"},
      {"Latin-1 byte before ASCII", "caf\xe9s", "cafRs"},
      {"stray continuation bytes", "\x80\xbf", "RR"},
      {"bytes that never occur", "\xf8\x88\x80\x80\x80 \xfe\xff", "RRRRR RR"},
      {"overlong two bytes", "\xc0\xaf\xc1\xbf", "RRRR"},
      {"overlong three bytes", "\xe0\x80\xaf", "RRR"},
      {"overlong four bytes", "\xf0\x80\x80\x80", "RRRR"},
      {"overlong four bytes, BMP range", "\xf0\x8f\xbf\xbf", "RRRR"},
      {"surrogate encoded alone", "\xed\xa0\x80", "R"},
      {"surrogate pair encoded as in modified UTF-8", "\xed\xa0\xbd\xed\xb8\x80", "RR"},
      {"NUL as in modified UTF-8", "a\xc0\x80z", "aRRz"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "RRRR"},
      {"lead F5 with continuations", "\xf5\x80\x80\x80", "RRRR"},
      {"two-byte lead, then ASCII", "\xc3x", "Rx"},
      {"three-byte lead, continuation, ASCII", "\xe2\x82x", "Rx"},
      {"three-byte lead, ASCII", "\xe2xyz", "Rxyz"},
      {"surrogate lead cut by ASCII", "\xed\xa0x", "Rx"},
      {"four-byte lead, two continuations, ASCII", "\xf0\x9f\x98x", "Rx"},
      {"four-byte lead, one continuation, ASCII", "\xf0\x9fxy", "Rxy"},
      {"four-byte lead, ASCII", "\xf0xyz", "Rxyz"},
      {"cut short at the end: two bytes", "a\xc3", "aR"},
      {"cut short at the end: three bytes", "a\xe2\x82", "aR"},
      {"cut short at the end: surrogate", "a\xed\xa0", "aR"},
      {"cut short at the end: four bytes", "a\xf0\x9f\x98", "aR"},
      {"cut short at the end: four bytes, second byte", "a\xf0\x9f", "aR"},
      {"cut short at the end: lead alone", "a\xf0", "aR"},
      {"cut short at the end: wrong second byte", "a\xf0\x80", "aRR"},
      {"cut short at the end: third byte not continuing", "\xf0\x9fx", "Rx"},
      {"cut short at the end: lead F5", "\xf5\x80", "RR"},
      {"valid after invalid", "\xff\xf0\x9f\x98\x80\xe9", "R\xed\xa0\xbd\xed\xb8\x80R"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string expected;
    for (const char *p = c.expected; *p; ++p)
      expected += *p == 'R' ? kReplacement : std::string(1, *p);
    EXPECT_EQ(java_modified_utf8(c.text), expected);
  }
}

}  // namespace
