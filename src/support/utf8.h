#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view text);
// Code points of `text`; each maximal ill-formed subsequence becomes one U+FFFD (as Python's
// errors="replace"), and decoding goes on at the next byte that may start a character.
std::u32string decode(std::string_view text);
// UTF-8 of a code point; surrogates and values above U+10FFFF are written as U+FFFD.
std::string encode(char32_t code_point);
std::string encode(std::u32string_view code_points);
// The value 0-9 of a Unicode decimal digit (category Nd: ASCII, full-width, Arabic-Indic ...),
// nullopt for anything else.
std::optional<int> decimal_digit_value(char32_t code_point);
// Python's str.isalnum() for one character: letters (Chinese characters included) and digits.
bool is_letter_or_digit(char32_t code_point);
// Python's str.isprintable() for one character: false for control and format characters,
// separators other than the ASCII space (U+00A0, U+3000 ...), surrogates, private use and
// unassigned code points.
bool is_printable(char32_t code_point);

}  // namespace korvane::utf8
