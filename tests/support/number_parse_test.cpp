// Whole numbers and decimal fractions as typed into the window's entries or the settings file:
// one table, each text with what both parsers make of it.

#include "support/number_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace korvane {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct Case {
    std::string text;
    std::optional<std::int64_t> whole;
    std::optional<double> decimal;
};

// "1" followed by `zeros` zeros, then `tail`.
std::string one_and_zeros(std::size_t zeros, const char* tail) {
    return "1" + std::string(zeros, '0') + tail;
}

TEST(NumberParse, WholeNumbersAndFractionsAsTyped) {
    const Case cases[] = {
        // Plain ASCII.
        {"1", 1, 1.0},
        {"42", 42, 42.0},
        {"007", 7, 7.0},
        {"0", 0, 0.0},
        // Signs: one ASCII sign, right before the digits.
        {"+3", 3, 3.0},
        {"-1", -1, -1.0},
        {"-7", -7, -7.0},
        {"+0", 0, 0.0},
        {"-", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"--5", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"- 5", std::nullopt, std::nullopt},
        {"1-", std::nullopt, std::nullopt},
        {"\xEF\xBC\x8B\xEF\xBC\x91", std::nullopt, std::nullopt},  // full-width plus, one
        // Blanks around (Python's str.isspace()), none inside.
        {" 2 ", 2, 2.0},
        {" \t+42 \n", 42, 42.0},
        {"\v7\f", 7, 7.0},
        {"\xE3\x80\x80"
         "5\xC2\xA0",
         5, 5.0},  // ideographic space, no-break space
        {"\xC2\x85"
         "8\xE2\x80\xA8",
         8, 8.0},  // next line, line separator
        {"\xE2\x80\x8B"
         "5",
         std::nullopt, std::nullopt},  // a zero-width space is no blank
        {"1 2", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"  ", std::nullopt, std::nullopt},
        {"\xE3\x80\x80", std::nullopt, std::nullopt},
        // Any Unicode decimal digit, scripts mixed freely.
        {"\xEF\xBC\x91\xEF\xBC\x92", 12, 12.0},  // full-width "12"
        {"\xD9\xA3", 3, 3.0},                    // Arabic-Indic three
        {"1\xEF\xBC\x92\xD9\xA3", 123, 123.0},   // ASCII, full-width, Arabic-Indic
        {"-\xEF\xBC\x95", -5, -5.0},
        {"\xEF\xBC\x91\xEF\xBC\x92.\xEF\xBC\x95", std::nullopt, 12.5},
        {"\xC2\xB2", std::nullopt, std::nullopt},                  // superscript two
        {"\xE4\xB8\x80\xE4\xBA\x8C", std::nullopt, std::nullopt},  // Chinese numerals
        {"12\xE4\xB8\x89", std::nullopt, std::nullopt},
        // Not numbers.
        {"one", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"12a", std::nullopt, std::nullopt},
        {"12x", std::nullopt, std::nullopt},
        {"1_000", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"-infinity", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
        {"\xFF"
         "5",
         std::nullopt, std::nullopt},  // ill-formed UTF-8
        {"5\xC0\xB5", std::nullopt, std::nullopt},
        // The edges of 64 bits.
        {"9223372036854775807", kMax, 9223372036854775807.0},
        {"-9223372036854775808", kMin, -9223372036854775808.0},
        {"9223372036854775808", std::nullopt, 9223372036854775808.0},
        {"-9223372036854775809", std::nullopt, -9223372036854775809.0},
        {"\xEF\xBC\x99\xEF\xBC\x92\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x93\xEF\xBC\x97\xEF\xBC\x92"
         "\xEF\xBC\x90\xEF\xBC\x93\xEF\xBC\x96\xEF\xBC\x98\xEF\xBC\x95\xEF\xBC\x94\xEF\xBC\x97"
         "\xEF\xBC\x97\xEF\xBC\x95\xEF\xBC\x98\xEF\xBC\x90\xEF\xBC\x97",
         kMax, 9223372036854775807.0},  // full-width
        {"\xEF\xBC\x99\xEF\xBC\x92\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x93\xEF\xBC\x97\xEF\xBC\x92"
         "\xEF\xBC\x90\xEF\xBC\x93\xEF\xBC\x96\xEF\xBC\x98\xEF\xBC\x95\xEF\xBC\x94\xEF\xBC\x97"
         "\xEF\xBC\x97\xEF\xBC\x95\xEF\xBC\x98\xEF\xBC\x90\xEF\xBC\x98",
         std::nullopt, 9223372036854775808.0},
        {"18446744073709551616", std::nullopt, 18446744073709551616.0},  // wraps to 0 unsigned
        {"18446744073709551617", std::nullopt, 18446744073709551617.0},  // wraps to 1 unsigned
        {"99999999999999999999", std::nullopt, 1e20},
        {"1234567890123456789012345", std::nullopt, 1234567890123456789012345.0},
        {"-1234567890123456789012345", std::nullopt, -1234567890123456789012345.0},
        // Fractions and exponents: whole numbers they are not.
        {"1.0", std::nullopt, 1.0},
        {"5.0", std::nullopt, 5.0},
        {" 75.5 ", std::nullopt, 75.5},
        {"120.9", std::nullopt, 120.9},
        {".5", std::nullopt, 0.5},
        {"-.5", std::nullopt, -0.5},
        {"5.", std::nullopt, 5.0},
        {".", std::nullopt, std::nullopt},
        {"-.", std::nullopt, std::nullopt},
        {"1.2.3", std::nullopt, std::nullopt},
        {"1,5", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, 1000.0},
        {"1E+3", std::nullopt, 1000.0},
        {"2.5e-3", std::nullopt, 0.0025},
        {"1e\xEF\xBC\x92", std::nullopt, 100.0},
        {"1e", std::nullopt, std::nullopt},
        {"1e+", std::nullopt, std::nullopt},
        {"e3", std::nullopt, std::nullopt},
        {".e3", std::nullopt, std::nullopt},
        {"1e3.5", std::nullopt, std::nullopt},
        {"1 e3", std::nullopt, std::nullopt},
        // Beyond a double: too large is none, too small is zero.
        {"1e308", std::nullopt, 1e308},
        {"1e309", std::nullopt, std::nullopt},
        {"-1e400", std::nullopt, std::nullopt},
        {"1e99999999999999999999", std::nullopt, std::nullopt},
        {"1e-400", std::nullopt, 0.0},
        {"1e-99999999999999999999", std::nullopt, 0.0},
        {"0e99999999999999999999", std::nullopt, 0.0},
        {one_and_zeros(500, "e-100"), std::nullopt, std::nullopt},     // 1e400
        {one_and_zeros(300, "e-100"), std::nullopt, 1e200},            // in range
        {"0." + std::string(500, '0') + "1e100", std::nullopt, 0.0},   // 1e-401
        {"0." + std::string(500, '0') + "1e600", std::nullopt, 1e99},  // in range
        {std::string(400, '9'), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size() > 60 ? c.text.substr(0, 60) + "..." : c.text);
        EXPECT_EQ(parse_whole_number(c.text), c.whole);
        EXPECT_EQ(parse_decimal_number(c.text), c.decimal);
    }
}

TEST(NumberParse, FractionsTooSmallKeepTheirSign) {
    ASSERT_EQ(parse_decimal_number("-1e-400"), 0.0);
    EXPECT_TRUE(std::signbit(*parse_decimal_number("-1e-400")));
    EXPECT_FALSE(std::signbit(*parse_decimal_number("1e-400")));
}

}  // namespace
}  // namespace korvane
