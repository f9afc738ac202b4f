#include "support/number_parse.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "support/utf8.h"

namespace korvane {

namespace {

// The code points of `text` with the blanks around them cut off. Ill-formed UTF-8 decodes to
// U+FFFD, which is neither a blank nor a digit, so it never reads as part of a number.
struct Trimmed {
    std::u32string code_points;
    std::size_t begin = 0;
    std::size_t end = 0;
};

Trimmed trimmed(std::string_view text) {
    Trimmed t{utf8::decode(text), 0, 0};
    t.end = t.code_points.size();
    while (t.begin < t.end && is_blank(t.code_points[t.begin])) {
        ++t.begin;
    }
    while (t.end > t.begin && is_blank(t.code_points[t.end - 1])) {
        --t.end;
    }
    return t;
}

}  // namespace

bool is_blank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank_text(std::string_view text) {
    for (char32_t c : utf8::decode(text)) {
        if (!is_blank(c)) {
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    const Trimmed t = trimmed(text);
    const std::u32string& cps = t.code_points;
    std::size_t begin = t.begin;
    bool negative = false;
    if (begin < t.end && (cps[begin] == U'+' || cps[begin] == U'-')) {
        negative = cps[begin] == U'-';
        ++begin;
    }
    if (begin == t.end) {
        return std::nullopt;
    }
    // Accumulated as a negative number so that the smallest 64-bit value fits too.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (std::size_t i = begin; i < t.end; ++i) {
        const auto digit = utf8::decimal_digit_value(cps[i]);
        if (!digit) {
            return std::nullopt;
        }
        if (value < (kMin + *digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - *digit;
    }
    if (!negative) {
        if (value == kMin) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::optional<double> parse_decimal_number(std::string_view text) {
    const Trimmed t = trimmed(text);
    const std::u32string& cps = t.code_points;
    std::size_t i = t.begin;
    bool negative = false;
    if (i < t.end && (cps[i] == U'+' || cps[i] == U'-')) {
        negative = cps[i] == U'-';
        ++i;
    }
    // The number again in ASCII, without its sign, for std::from_chars (which reads "." as
    // the point in every locale).
    std::string ascii;
    auto take_digits = [&] {
        std::size_t taken = 0;
        for (; i < t.end; ++i, ++taken) {
            const auto digit = utf8::decimal_digit_value(cps[i]);
            if (!digit) {
                break;
            }
            ascii.push_back(static_cast<char>('0' + *digit));
        }
        return taken;
    };
    const std::size_t whole_digits = take_digits();
    std::size_t fraction_digits = 0;
    if (i < t.end && cps[i] == U'.') {
        ascii.push_back('.');
        ++i;
        fraction_digits = take_digits();
    }
    if (whole_digits + fraction_digits == 0) {
        return std::nullopt;
    }
    const std::size_t mantissa_size = ascii.size();
    bool exponent_negative = false;
    std::size_t exponent_start = 0;
    if (i < t.end && (cps[i] == U'e' || cps[i] == U'E')) {
        ascii.push_back('e');
        ++i;
        if (i < t.end && (cps[i] == U'+' || cps[i] == U'-')) {
            exponent_negative = cps[i] == U'-';
            ascii.push_back(static_cast<char>(cps[i]));
            ++i;
        }
        exponent_start = ascii.size();
        if (take_digits() == 0) {
            return std::nullopt;
        }
    }
    if (i != t.end) {
        return std::nullopt;
    }

    double value = 0.0;
    const char* first = ascii.data();
    const char* last = first + ascii.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error == std::errc() && end == last) {
        return negative ? -value : value;
    }
    if (error != std::errc::result_out_of_range || end != last) {
        return std::nullopt;
    }
    // Out of range: too large (none) or too small (zero). The decimal order of the first
    // digit that is not zero tells them apart: far above zero or far below it.
    std::int64_t order = 0;
    bool found = false;
    for (std::size_t k = 0; k < mantissa_size && !found; ++k) {
        if (k < whole_digits) {
            if (ascii[k] != '0') {
                order = static_cast<std::int64_t>(whole_digits - 1 - k);
                found = true;
            }
        } else if (k > whole_digits && ascii[k] != '0') {
            order = -static_cast<std::int64_t>(k - whole_digits);
            found = true;
        }
    }
    if (found && exponent_start != 0) {
        // Saturating: an exponent this long is far out of range either way.
        constexpr std::int64_t kLimit = std::int64_t{1} << 40;
        std::int64_t exponent = 0;
        for (std::size_t k = exponent_start; k < ascii.size() && exponent < kLimit; ++k) {
            exponent = exponent * 10 + (ascii[k] - '0');
        }
        order += exponent_negative ? -exponent : exponent;
    }
    if (found && order > 0) {
        return std::nullopt;
    }
    return negative ? -0.0 : 0.0;
}

}  // namespace korvane
