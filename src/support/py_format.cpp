/*
 * Formats, rounds and prints values the way Python does. Fixed decimals come from snprintf and are
 * also the basis of rounding, which turns decimal text back into a double instead of scaling by
 * powers of ten. repr_float instead starts from the shortest digits that read back as the same
 * double and lays them out itself. py_repr recurses through a JSON value and uses the float and
 * string forms for its leaves.
 */
#include "support/py_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "support/utf8.h"

namespace korvane {
namespace {

// Beyond this many decimals every digit of a double is zero: its exact value has at most
// 1074 digits after the point.
constexpr int kMaxExactDecimals = 1100;

// printf("%.*f") of glibc writes the exact binary value rounded half-to-even, which is what
// Python's float formatting does.
std::string printf_fixed(double x, int decimals) {
    // Digits past the cap are known to be zero, so they are appended below rather than requested
    // from snprintf.
    const int exact = decimals < kMaxExactDecimals ? decimals : kMaxExactDecimals;
    // This first call only measures; the length leaves out the terminating zero, hence the extra
    // byte in the buffer.
    const int n = std::snprintf(nullptr, 0, "%.*f", exact, x);
    if (n <= 0) {
        return {};
    }
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::snprintf(buf.data(), buf.size(), "%.*f", exact, x);
    std::string out(buf.data(), static_cast<std::size_t>(n));
    if (decimals > exact) {
        out.append(static_cast<std::size_t>(decimals - exact), '0');
    }
    return out;
}

// Expects NaN or an infinity: a finite x would come out as "inf" or "-inf".
std::string non_finite(double x, bool force_sign) {
    if (std::isnan(x)) {
        return force_sign ? "+nan" : "nan";  // Python drops the sign bit of a NaN
    }
    if (x < 0) {
        return "-inf";
    }
    return force_sign ? "+inf" : "inf";
}

void append_hex(std::string& out, char32_t cp, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Highest digit first: 0xE9 with two digits takes shifts 4 and 0 and gives "e9". Bits above
    // `digits` places are dropped, so the caller picks a width that fits.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kHex[(cp >> shift) & 0xF]);
    }
}

// repr() of a Python str holding the UTF-8 text `s`.
std::string repr_string(std::string_view s) {
    const std::u32string cps = utf8::decode(s);
    bool has_single = false;
    bool has_double = false;
    for (char32_t cp : cps) {
        has_single = has_single || cp == U'\'';
        has_double = has_double || cp == U'"';
    }
    // Single quotes unless the text has a single and no double quote: it's is wrapped in double
    // quotes, while a text with both keeps single quotes and escapes the inner ones.
    const char32_t quote = has_single && !has_double ? U'"' : U'\'';
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back(static_cast<char>(quote));
    for (char32_t cp : cps) {
        if (cp == quote || cp == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp < 0x7F || utf8::is_printable(cp)) {
            out += utf8::encode(cp);
        } else if (cp < 0x100) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            out += "\\U";
            append_hex(out, cp, 8);
        }
    }
    out.push_back(static_cast<char>(quote));
    return out;
}

// round() for a negative number of digits: the integer part decides, the fraction only breaks
// a tie. Returns nullopt when the rounded value overflows a double.
std::optional<double> round_to_tens(double x, int tens) {
    // Works on the decimal digits of |x|. For 1250 and tens = 2, "12" is kept and "50" dropped: an
    // exact tie, and 2 is even, so the result is 12e2 = 1200. For 1250.5 the fraction breaks the
    // tie and gives 1300.
    const double a = std::fabs(x);
    const double whole = std::floor(a);
    const bool fraction = a != whole;
    std::string digits = printf_fixed(whole, 0);
    // Pads so that at least one digit is kept: 7 with tens = 2 becomes "007", split into "0" and
    // "07".
    if (digits.size() <= static_cast<std::size_t>(tens)) {
        digits.insert(0, static_cast<std::size_t>(tens) + 1 - digits.size(), '0');
    }
    const std::size_t keep = digits.size() - static_cast<std::size_t>(tens);
    // A view into `digits`, which must stay unchanged while it is used; `kept` is a copy because
    // the carry edits it.
    const std::string_view rest = std::string_view(digits).substr(keep);
    std::string kept = digits.substr(0, keep);
    // Compare the dropped digits (and the fraction) with one half of 10^tens.
    int cmp = 0;
    if (rest[0] != '5') {
        cmp = rest[0] < '5' ? -1 : 1;
    } else {
        // With a leading 5, any later nonzero digit or a fraction puts the dropped part above one
        // half; otherwise it is a tie.
        cmp = rest.find_first_not_of('0', 1) != std::string_view::npos || fraction ? 1 : 0;
    }
    const bool odd = (kept.back() - '0') % 2 == 1;
    if (cmp > 0 || (cmp == 0 && odd)) {
        // Carry through trailing nines: 9950 with tens = 2 keeps "99", which turns to "00" and
        // gains a leading 1, giving 100e2 = 10000.
        std::size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9') {
            kept[--i] = '0';
        }
        if (i == 0) {
            kept.insert(0, 1, '1');
        } else {
            ++kept[i - 1];
        }
    }
    // signbit rather than x < 0, so that a negative zero, or a small negative value rounded to
    // zero, keeps its sign.
    const std::string text = (std::signbit(x) ? "-" : "") + kept + "e" + std::to_string(tens);
    const double r = std::strtod(text.c_str(), nullptr);
    // Rounding up can leave the range of a double: the largest one with tens = 308 becomes 2e308.
    if (std::isinf(r)) {
        return std::nullopt;
    }
    return r;
}

}  // namespace

std::string format_fixed(double x, int decimals) {
    if (!std::isfinite(x)) {
        return non_finite(x, false);
    }
    // printf takes a negative precision as none given and would write six decimals, so it is
    // raised to 0.
    return printf_fixed(x, decimals < 0 ? 0 : decimals);
}

std::string format_fixed_signed(double x, int decimals) {
    if (!std::isfinite(x)) {
        return non_finite(x, true);
    }
    std::string out = format_fixed(x, decimals);
    // A value that rounds to zero from below already starts with "-", as in "-0.00", and gets no
    // plus.
    if (out.empty() || out[0] != '-') {
        out.insert(0, 1, '+');
    }
    return out;
}

std::string repr_float(double x) {
    if (!std::isfinite(x)) {
        return non_finite(x, false);
    }
    // Shortest round-trip digits, as d[.ddd]e[+-]XX.
    char buf[64];
    // At most 24 characters for a double, as in -1.7976931348623157e+308, so the buffer cannot run
    // out and the result code is not looked at.
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) {
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars accepts a leading minus but not a plus, so the plus is skipped.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                    exp_text.data() + exp_text.size(), exponent);

    std::string out = negative ? "-" : "";
    const int n = static_cast<int>(digits.size());
    // Python's limits for exponent form: 0.0001 and 1000000000000000.0 stay plain, while 0.00001
    // gives 1e-05 and 1e16 gives 1e+16.
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int mag = exponent < 0 ? -exponent : exponent;
        // The exponent has at least two digits.
        if (mag < 10) {
            out += '0';
        }
        out += std::to_string(mag);
    } else if (exponent < 0) {
        // 0.00123 has digits "123" and exponent -3, so two zeros go between the point and the
        // digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= n) {
        // The digits end at or before the units place: 1500.0 has "15" and exponent 3, so two
        // zeros fill it up, and ".0" marks it as a float.
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: "125" with exponent 1 gives 12.5.
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
}

double py_round(double x, int ndigits) {
    // The same limits as Python: past them the value is kept, or becomes a signed zero.
    constexpr int kMaxDigits = 323;
    constexpr int kMinDigits = -308;
    if (!std::isfinite(x) || ndigits > kMaxDigits) {
        return x;
    }
    if (ndigits < kMinDigits) {
        return std::copysign(0.0, x);
    }
    if (ndigits < 0) {
        // Python raises on overflow; a value is kept here instead.
        return round_to_tens(x, -ndigits).value_or(x);
    }
    // Rounds the exact binary value, not the decimal as typed: 2.675 is stored slightly below
    // that, so two digits give 2.67.
    return std::strtod(printf_fixed(x, ndigits).c_str(), nullptr);
}

std::string py_repr(const nlohmann::ordered_json& value) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case Type::null:
        case Type::discarded:
            return "None";
        case Type::boolean:
            return value.get<bool>() ? "True" : "False";
        case Type::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Type::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Type::number_float:
            return repr_float(value.get<double>());
        case Type::string:
            return repr_string(value.get_ref<const std::string&>());
        case Type::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first)
                    out += ", ";
                first = false;
                out += py_repr(item);
            }
            return out + "]";
        }
        case Type::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first)
                    out += ", ";
                first = false;
                // Keys are quoted and escaped like string values.
                out += repr_string(key);
                out += ": ";
                out += py_repr(item);
            }
            return out + "}";
        }
        case Type::binary: {
            // Shown as the list of its byte values.
            std::string out = "[";
            bool first = true;
            for (std::uint8_t b : value.get_binary()) {
                if (!first)
                    out += ", ";
                first = false;
                out += std::to_string(b);
            }
            return out + "]";
        }
    }
    return "None";
}

std::string py_str(const nlohmann::ordered_json& value) {
    // Only a string at the top level goes out bare; strings inside a list or object are still
    // quoted by py_repr, so ["a"] gives ['a'].
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return py_repr(value);
}

}  // namespace korvane
