#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view text);
// Code points of `text`; an ill-formed byte becomes U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(char32_t code_point);
std::string encode(std::u32string_view code_points);
// The value 0-9 of a Unicode decimal digit (category Nd: ASCII, full-width, Arabic-Indic ...),
// nullopt for anything else.
std::optional<int> decimal_digit_value(char32_t code_point);
// Python's str.isalnum() for one character: letters (Chinese characters included) and digits.
bool is_letter_or_digit(char32_t code_point);

}  // namespace korvane::utf8
