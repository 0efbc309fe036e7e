// UTF-8 (the system's text type) to and from UTF-16 (BSTR, stored strings).
#pragma once
#include <string>
#include <string_view>

namespace zx {

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

// Case folding for names compared without case (registry keys and values,
// process names, path components). Folds ASCII and the Latin-1, Greek and
// Cyrillic letters; other characters compare as they are.
std::string foldCase(std::string_view utf8);
bool equalsNoCase(std::string_view a, std::string_view b);

// Windows line ends: every "\n" preceded by "\r".
std::string toCrLf(std::string_view text);
// Writes text with Windows line ends to the file at a system path (mapped);
// false when it cannot be written whole.
bool writeCrLfFile(std::string_view path, std::string_view text);

}  // namespace zx
