#pragma once

#include <string>

// A command-line argument, read as UTF-8, in the modified UTF-8 that JNI's
// NewStringUTF takes: the String it makes holds what `java` gives `main` for
// the same bytes in a UTF-8 locale. A character beyond U+FFFF becomes its
// surrogate pair, each half in three bytes; bytes that are not UTF-8 become
// U+FFFD, as many and where Java's UTF-8 decoder puts them. Valid UTF-8 text
// of the Basic Multilingual Plane comes back unchanged.
std::string java_modified_utf8(const char *argument);

// `text` with every `placeholder` replaced by `value`, left to right; a value
// that holds the placeholder is not expanded again.
std::string replace_all(const std::string &text, const std::string &placeholder,
                        const std::string &value);
