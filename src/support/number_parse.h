#pragma once

// Numbers as a user types them into an entry of the window or into the settings file: blanks
// around, an optional sign, decimal digits. Any Unicode decimal digit counts (a Chinese input
// method types full-width digits such as "１２"), so every field reads the same text alike.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

// The blanks allowed around a number: Python's str.isspace() for one code point (the ASCII
// blanks, U+001C-U+001F, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and the ideographic space U+3000).
[[nodiscard]] bool is_blank(char32_t code_point);

// True when `text` is empty or holds blanks only.
[[nodiscard]] bool is_blank_text(std::string_view text);

// Python's int(text) for base 10: blanks around, an optional sign, then one or more decimal
// digits. None for anything else (no underscores, no fraction), for ill-formed UTF-8 and for
// values outside 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_whole_number(std::string_view text);

// A decimal fraction as Python's float(text) reads one, finite values only: blanks around, an
// optional sign, digits with an optional point (at least one digit, before or after it), then
// an optional exponent ("e" or "E", an optional sign, digits). The value is the double nearest
// to the decimal (a value too small for a double reads as zero). None for anything else,
// including "inf", "nan", hexadecimal, underscores and values too large for a double. The
// decimal point is always ".", whatever the process locale says.
[[nodiscard]] std::optional<double> parse_decimal_number(std::string_view text);

}  // namespace korvane
