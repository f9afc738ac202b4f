/*
 * Turns a JSON value into text by walking it recursively and appending to one output string. Both
 * public functions enter the same walker: a negative indent selects the one-line form, zero or
 * more puts items on their own lines. The walker handles containers and hands scalars on, reals
 * and strings having their own writers because of non-finite values and escapes.
 */
#include "support/json_write.h"

#include <cmath>
#include <cstdint>

#include "support/py_format.h"
#include "support/utf8.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

void append_real(std::string& out, double x) {
    // NaN and the infinities have no JSON number form, so Python's words for them are written here
    // and repr_float sees finite values.
    if (std::isnan(x)) {
        out += "NaN";
    } else if (std::isinf(x)) {
        out += x < 0 ? "-Infinity" : "Infinity";
    } else {
        out += repr_float(x);
    }
}

// A JSON string with the escapes Python's json writes; other characters, non-ASCII included,
// as themselves. Ill-formed UTF-8 is written as U+FFFD so the text stays valid UTF-8.
void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool valid = utf8::is_valid(s);
    // `text` may point into `repaired`, so this string has to live until the loop ends. Valid
    // input is viewed in place without a copy.
    const std::string repaired = valid ? std::string() : utf8::encode(utf8::decode(s));
    const std::string_view text = valid ? s : std::string_view(repaired);
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte from 0x80 up would compare as below 0x20 and be
        // escaped; as unsigned it passes through.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void append_scalar(std::string& out, const Json& value) {
    using Type = Json::value_t;
    switch (value.type()) {
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Type::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Type::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Type::number_float:
            append_real(out, value.get<double>());
            break;
        case Type::string:
            append_string(out, value.get_ref<const std::string&>());
            break;
        default:
            out += "null";
    }
}

// Writes `value`; with `indent` < 0 on one line, else one item per line.
void append_value(std::string& out, const Json& value, int indent, std::string_view line_end,
                  int depth) {
    const bool is_object = value.is_object();
    if (!is_object && !value.is_array() && !value.is_binary()) {
        append_scalar(out, value);
        return;
    }
    const char open = is_object ? '{' : '[';
    const char close = is_object ? '}' : ']';
    // The library's empty() answers false for binary values, so their own container is asked
    // instead.
    const bool empty = value.is_binary() ? value.get_binary().empty() : value.empty();
    if (empty) {
        out.push_back(open);
        out.push_back(close);
        return;
    }
    // Call only with indent >= 0: a negative one would turn into a huge count in the cast.
    const auto new_line = [&](int level) {
        out += line_end;
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
    };
    out.push_back(open);
    bool first = true;
    // Runs before every item. For [1,2] with indent 2 it gives a line end and two spaces, then ","
    // with the same again; on one line it gives nothing, then ", ".
    const auto separate = [&] {
        if (indent < 0) {
            if (!first)
                out += ", ";
        } else {
            if (!first)
                out.push_back(',');
            new_line(depth + 1);
        }
        first = false;
    };
    if (is_object) {
        for (const auto& [key, item] : value.items()) {
            separate();
            append_string(out, key);
            out += ": ";
            append_value(out, item, indent, line_end, depth + 1);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            separate();
            append_value(out, item, indent, line_end, depth + 1);
        }
    } else {
        // Binary data has no JSON form; it is written as the list of its byte values.
        for (std::uint8_t b : value.get_binary()) {
            separate();
            out += std::to_string(b);
        }
    }
    // The closing bracket lines up with the line that opened it, one level less than the items.
    if (indent >= 0) {
        new_line(depth);
    }
    out.push_back(close);
}

}  // namespace

std::string json_dump_indented(const nlohmann::ordered_json& value, int indent,
                               std::string_view line_end) {
    std::string out;
    // A negative indent means one line to append_value, so it is raised to 0 here, which still
    // breaks lines but adds no spaces.
    append_value(out, value, indent < 0 ? 0 : indent, line_end, 0);
    return out;
}

std::string json_dump_line(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value, -1, "", 0);
    return out;
}

}  // namespace korvane
