/*
 * Pins down the UTF-8 helpers: decoding, encoding, validation and the sorting of code points into
 * digits, letters and printable characters. Most tests walk a table or a string of samples and
 * print the failing bytes or code point. The decoding table also feeds validation and, for
 * well-formed input, encoding, so the three are held to one another.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/utf8.h"

namespace korvane {
namespace {

TEST(Utf8Decode, WellFormedAndIllFormedSequencesAsPythonReplaceDecodes) {
    struct Case {
        std::string bytes;
        std::u32string code_points;
        bool valid;
    };
    // Each U+FFFD stands for the longest start of a well-formed sequence, not for each byte.
    // Truncated e8 bd gives one, since bd may follow e8; e0 80 af gives three, since 80 may not
    // follow e0 and each byte then fails alone. The literal before "b" is split because \xbdb
    // would be read as a single escape.
    const Case cases[] = {
        {"abc", U"abc", true},
        {"", U"", true},
        {"\xc3\xa9", U"\u00e9", true},
        {"\xe8\xbd\xa6", U"\u8f66", true},
        {"\xf0\x9f\x98\x80", U"\U0001F600", true},
        {"\xf4\x8f\xbf\xbf", U"\U0010FFFF", true},
        {"\xc0\xaf", U"\uFFFD\uFFFD", false},                      // overlong "/"
        {"\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD", false},            // overlong
        {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD", false},            // surrogate U+D800
        {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
        {"\xf5\x80", U"\uFFFD\uFFFD", false},
        {"\xe8\xbd", U"\uFFFD", false},  // truncated at the end
        {"a\xe8\xbd"
         "b",
         U"a\uFFFDb", false},
        {"\xff\xfe", U"\uFFFD\uFFFD", false},
        {"\x80\x80x", U"\uFFFD\uFFFDx", false},
        {"\xf0\x9f\x98", U"\uFFFD", false},
        {"\xc3", U"\uFFFD", false},
        {"\xe8\xbd\xa6\xa6", U"\u8f66\uFFFD", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8::decode(c.bytes), c.code_points) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        // Ill-formed input cannot round-trip: its U+FFFD encodes as ef bf bd, not as the bytes
        // that were replaced.
        if (c.valid) {
            EXPECT_EQ(utf8::encode(c.code_points), c.bytes);
        }
    }
}

TEST(Utf8Encode, EveryScalarValueRoundTripsAndOthersBecomeReplacement) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values; encode replaces them, as checked below the loop.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const std::string bytes = utf8::encode(cp);
        // ASSERT rather than EXPECT, so a broken encoder stops at the first bad value instead of
        // reporting up to a million.
        ASSERT_TRUE(utf8::is_valid(bytes)) << static_cast<unsigned>(cp);
        ASSERT_EQ(utf8::decode(bytes), std::u32string(1, cp)) << static_cast<unsigned>(cp);
    }
    EXPECT_EQ(utf8::encode(char32_t{0xD800}), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8::encode(char32_t{0x110000}), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8::encode(std::u32string_view(U"车1")), "车1");
}

TEST(DecimalDigitValue, DigitsOfEveryScriptAndNothingElse) {
    struct Case {
        char32_t cp;
        std::optional<int> value;
    };
    // Block ends are paired with their neighbours: 0x660 and 0x669 are digits, 0x65F and 0x66A are
    // not. 0x1D7CE to 0x1D7FF holds five runs of ten digits, so its last, at offset 49, is 9.
    // Superscript two, one half, Roman twelve, circled one and 〇 have numeric values but are not
    // decimal digits.
    const Case cases[] = {
        {U'0', 0},    {U'9', 9},    {0x660, 0},   {0x669, 9},   {0x966, 0},
        {0xA6F, 9},   {0xFF10, 0},  {0xFF19, 9},  {0x1D7CE, 0}, {0x1D7D7, 9},
        {0x1D7FF, 9}, {0x7C0, 0},   {0x1810, 0},  {0xB2, {}},   {0xBD, {}},
        {0x216B, {}}, {0x2460, {}}, {0x3007, {}}, {0x4E00, {}}, {U'x', {}},
        {U'/', {}},   {U':', {}},   {0x65F, {}},  {0x66A, {}},  {0x110000, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8::decimal_digit_value(c.cp), c.value)
            << std::hex << static_cast<unsigned>(c.cp);
    }
    for (char32_t d = 0; d < 10; ++d) {
        EXPECT_EQ(utf8::decimal_digit_value(0x6F0 + d), static_cast<int>(d));  // Persian
    }
}

TEST(IsLetterOrDigit, LettersAndNumbersOfAllScriptsButNoPunctuationOrSymbols) {
    // Wider than decimal_digit_value: ², ½, Ⅻ, ① and 〇 count here.
    for (char32_t cp : std::u32string(
             U"aZéÿĀžΑωАяЖあアｱ가힣中车辆丂㐀䶿豈ªºµ0٠０𝟎²½Ⅻ①"
             U"〇")) {
        EXPECT_TRUE(utf8::is_letter_or_digit(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    // × and ÷ (U+00D7, U+00F7) lie among the Latin-1 letters, so one plain range over those would
    // wrongly accept them.
    for (char32_t cp : std::u32string(U" _-,.!?，。？！：；、（）【】“”·—…　@#$%^&*+=~`|\\/"
                                      U"<>\u00a0\u00b7\u00d7\u00f7\u2116©®™€¥"
                                      U"\t\n\u200b\ufeff\U0001F600")) {
        EXPECT_FALSE(utf8::is_letter_or_digit(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    // Exact over ASCII: letters and digits only.
    for (char32_t cp = 0; cp < 0x80; ++cp) {
        const bool alnum =
            (cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
        EXPECT_EQ(utf8::is_letter_or_digit(cp), alnum) << static_cast<unsigned>(cp);
    }
    EXPECT_FALSE(utf8::is_letter_or_digit(0x110000));
}

TEST(IsPrintable, SeparatorsControlAndFormatCharactersAreNot) {
    for (char32_t cp : std::u32string(U" a车é０😀")) {
        EXPECT_TRUE(utf8::is_printable(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    // U+00A0 and U+3000 are spaces, yet of the separators only U+0020 counts as printable.
    // Private-use, surrogate and unassigned code points (0xE000, 0xD800, 0x378) are refused too.
    for (char32_t cp : {0x0, 0x1F, 0x7F, 0x85, 0xA0, 0xAD, 0x3000, 0x200B, 0x2028, 0xFEFF, 0xE000,
                        0xD800, 0x10FFFF, 0x378}) {
        EXPECT_FALSE(utf8::is_printable(static_cast<char32_t>(cp)))
            << std::hex << static_cast<unsigned>(cp);
    }
}

}  // namespace
}  // namespace korvane
