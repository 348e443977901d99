/*
 * Small helpers that convert and split byte strings, keeping no state between calls.
 */
#include "common/string_util.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

namespace Common {

std::string ToLower(std::string_view text) {
    std::string result{text};
    ToLowerInPlace(result);
    return result;
}

void ToLowerInPlace(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        // std::tolower is undefined for negative values other than EOF, which a plain char above
        // 127 can be, hence the unsigned cast.
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
}

std::vector<long long> LeadingIntegers(std::string_view text, std::size_t count) {
    std::vector<long long> numbers;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (numbers.size() < count) {
        while (at != end && std::isspace(static_cast<unsigned char>(*at)) != 0) {
            ++at;
        }
        // from_chars takes a minus sign but no plus sign.
        if (at != end && *at == '+' && end - at > 1 && *(at + 1) != '-') {
            // Skipped only when no minus follows: "+5" reads as 5, while "+-5" keeps its plus and
            // fails in from_chars.
            ++at;
        }
        long long value = 0;
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc{}) {
            // End of text, a non-digit and overflow all stop here, and the numbers read so far are
            // returned: "12 -3 x" gives 12 and -3.
            break;
        }
        numbers.push_back(value);
        at = next;
    }
    return numbers;
}

std::vector<std::string> SplitString(std::string_view text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t end = text.find(delimiter); end != std::string_view::npos;
         end = text.find(delimiter, start)) {
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    // "a,b," gives "a" and "b", while ",a" gives an empty piece and "a".
    if (start < text.size()) {
        pieces.emplace_back(text.substr(start));
    }
    return pieces;
}

std::string_view U8stringToString(std::u8string_view text) {
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace Common
