#include "text.h"

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One UTF-16 code unit in modified UTF-8; never 0 here, as an argument holds no NUL.
void append_unit(std::string &out, unsigned unit) {
  if (unit < 0x80) {
    out += static_cast<char>(unit);
  } else if (unit < 0x800) {
    out += static_cast<char>(0xC0 | unit >> 6);
    out += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | unit >> 12);
    out += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  }
}

void append_replacement(std::string &out) { append_unit(out, 0xFFFD); }

// The second byte that rules out a sequence led by `lead` before its end: a
// non-continuation byte, or one that makes it overlong or beyond U+10FFFF.
// (A surrogate is only found once the three bytes are there.)
bool bad_second(unsigned char lead, unsigned char second) {
  if (!continuation(second)) return true;
  if (lead == 0xE0) return second < 0xA0;
  if (lead == 0xF0) return second < 0x90;
  if (lead == 0xF4) return second > 0x8F;
  return lead > 0xF4;
}

}  // namespace

// Java replaces a malformed sequence with one U+FFFD and goes on at the first
// byte that cannot belong to it; a sequence cut short by the end of the text
// is one U+FFFD for all its bytes. Each branch below follows that decoder
// for its kind of lead byte, so that the program sees the very String it
// would see under `java`.
std::string java_modified_utf8(const char *argument) {
  const std::string in(argument);
  const size_t n = in.size();
  std::string out;
  out.reserve(n + n / 2);
  auto byte = [&in](size_t at) { return static_cast<unsigned char>(in[at]); };
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      i += 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (i + 1 < n && continuation(byte(i + 1))) {
        out.append(in, i, 2);
        i += 2;
      } else {
        append_replacement(out);
        i += 1;
      }
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (i + 2 < n) {
        const unsigned char second = byte(i + 1), third = byte(i + 2);
        const bool second_bad = !continuation(second) || (lead == 0xE0 && second < 0xA0);
        if (second_bad || !continuation(third)) {
          append_replacement(out);
          i += second_bad ? 1 : 2;
        } else {
          // U+D800..U+DFFF encoded on their own are not UTF-8: one U+FFFD for all three.
          const bool surrogate = lead == 0xED && second >= 0xA0;
          if (surrogate)
            append_replacement(out);
          else
            out.append(in, i, 3);
          i += 3;
        }
      } else if (i + 1 < n && bad_second(lead, byte(i + 1))) {
        append_replacement(out);
        i += 1;
      } else {
        append_replacement(out);
        i = n;
      }
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      if (i + 3 < n) {
        const unsigned char second = byte(i + 1);
        if (bad_second(lead, second)) {
          append_replacement(out);
          i += 1;
        } else if (!continuation(byte(i + 2))) {
          append_replacement(out);
          i += 2;
        } else if (!continuation(byte(i + 3))) {
          append_replacement(out);
          i += 3;
        } else {
          const unsigned long code = (lead & 0x07ul) << 18 | (second & 0x3Ful) << 12 |
                                     (byte(i + 2) & 0x3Ful) << 6 | (byte(i + 3) & 0x3Ful);
          append_unit(out, 0xD800 + ((code - 0x10000) >> 10));
          append_unit(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
          i += 4;
        }
      } else if (i + 1 < n && bad_second(lead, byte(i + 1))) {
        append_replacement(out);
        i += 1;
      } else if (lead > 0xF4) {
        append_replacement(out);
        i += 1;
      } else {
        // Cut short: one U+FFFD for the lead and the second byte, and for the
        // third too unless it could not continue the sequence.
        append_replacement(out);
        i += 2;
        if (i < n && continuation(byte(i))) i = n;
      }
    } else {
      // A continuation byte with no lead, C0 and C1 (always overlong), F8..FF.
      append_replacement(out);
      i += 1;
    }
  }
  return out;
}

std::string replace_all(const std::string &text, const std::string &placeholder,
                        const std::string &value) {
  std::string result;
  std::string::size_type from = 0;
  for (std::string::size_type at; (at = text.find(placeholder, from)) != std::string::npos;
       from = at + placeholder.size())
    result.append(text, from, at - from).append(value);
  return result.append(text, from, std::string::npos);
}
