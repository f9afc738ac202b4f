/*
 * Converts between UTF-8 bytes and code points and answers character-class questions for single
 * code points. Validation and decoding both walk the text with read_one, so they agree on what is
 * ill-formed and on where the next sequence starts. Encoding builds each code point's bytes
 * separately and joins them. The class checks are binary searches in the tables of
 * unicode_tables.h, which must therefore stay in ascending order.
 */
#include "support/utf8.h"

#include <algorithm>
#include <iterator>

#include "support/unicode_tables.h"

namespace korvane::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Step {
    char32_t code_point;  // kReplacement for an ill-formed sequence
    std::size_t length;   // bytes consumed, at least 1
    // Tells a U+FFFD really present in the text (bytes EF BF BD, valid) from one standing for
    // broken bytes.
    bool valid;
};

// Reads one sequence at `pos`. An ill-formed sequence consumes its maximal well-formed prefix
// (at least the first byte), so decoding resynchronises on the next possible lead byte, the
// way Python's errors="replace" does.
Step read_one(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need;
    char32_t cp;
    // Bounds for the first continuation byte only; some leads narrow them below, and later bytes
    // may be anything from 0x80 to 0xBF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. Stray
    // continuation bytes and F5 to FF also fall through to the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            lo = 0xA0;  // overlong
        if (lead == 0xED)
            hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            lo = 0x90;  // overlong
        if (lead == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // The text ends inside a sequence: the bytes accepted so far count as one ill-formed step,
        // so a final E4 BD gives a single U+FFFD.
        if (pos + len >= text.size()) {
            return {kReplacement, len, false};
        }
        const unsigned char b = byte(pos + len);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        // The offending byte is not consumed, so the next call reads it as a lead: E4 41 gives
        // U+FFFD and then "A".
        if (b < min || b > max) {
            return {kReplacement, len, false};
        }
        // Each continuation byte adds six bits: E4 BD A0 goes 0x4, 0x13D, 0x4F60.
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {cp, len, true};
}

bool in_ranges(char32_t cp, const tables::CodePointRange* first,
               const tables::CodePointRange* last) {
    // First range whose end is not below cp.
    const auto* it = std::lower_bound(
        first, last, cp, [](const tables::CodePointRange& r, char32_t c) { return r.last < c; });
    // The search may land on the range after a gap, so the start is checked too: with ranges 30-39
    // and 41-5A, 0x40 finds the second and is refused.
    return it != last && it->first <= cp;
}

}  // namespace

bool is_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Step step = read_one(text, pos);
        if (!step.valid) {
            return false;
        }
        pos += step.length;
    }
    return true;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    // Every step consumes at least one byte, so the byte count is enough room for the code points.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Step step = read_one(text, pos);
        out.push_back(step.code_point);
        pos += step.length;
    }
    return out;
}

std::string encode(char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kReplacement;
    }
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

std::string encode(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t cp : code_points) {
        out += encode(cp);
    }
    return out;
}

std::optional<int> decimal_digit_value(char32_t cp) {
    const auto* first = std::begin(tables::kDecimalZeros);
    const auto* last = std::end(tables::kDecimalZeros);
    // Last run whose zero is not above cp.
    const auto* it = std::upper_bound(first, last, cp);
    // Below the first zero there is no earlier run to step back to.
    if (it == first) {
        return std::nullopt;
    }
    --it;
    // A run is ten consecutive digits from its zero: "5" gives 0x35 - 0x30 = 5, while "A" gives 17
    // and is no digit.
    if (cp - *it < 10) {
        return static_cast<int>(cp - *it);
    }
    return std::nullopt;
}

bool is_letter_or_digit(char32_t cp) {
    return in_ranges(cp, std::begin(tables::kAlnum), std::end(tables::kAlnum));
}

bool is_printable(char32_t cp) {
    return in_ranges(cp, std::begin(tables::kPrintable), std::end(tables::kPrintable));
}

}  // namespace korvane::utf8
