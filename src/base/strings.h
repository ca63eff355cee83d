// Small text helpers shared by every module. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Removes leading and trailing white space: ASCII blanks, tabs and line
// ends, and the Unicode space characters (U+0085, U+00A0, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+1680).
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);
bool isBlank(std::string_view s);

std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);

// Splits on every occurrence of sep; "" gives one empty field.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Replaces every byte that starts no well-formed UTF-8 sequence by U+FFFD
// (so "\xE2\x80A" gives two of them), as the console's JSON decoder does.
std::string toValidUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

}  // namespace vesk
