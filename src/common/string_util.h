#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Common {

// Every byte through the C library's lower-case mapping.
std::string ToLower(std::string_view text);
void ToLowerInPlace(std::string& text);

// Pieces of text as a line reader with delimiter as its line end would give
// them: every delimiter ends a piece, and the text after the last delimiter
// is a piece only when it is not empty.
std::vector<std::string> SplitString(std::string_view text, char delimiter);

// The decimal integers at the start of the text as "%lld %lld ..." would
// read them, at most `count`: white space, an optional sign, digits. Reading
// stops at the first piece that is no such number or lies outside the range
// of long long (which the C library's reads leave undefined).
std::vector<long long> LeadingIntegers(std::string_view text, std::size_t count);

// The same bytes seen as ordinary characters; nothing is copied.
std::string_view U8stringToString(std::u8string_view text);

} // namespace Common
