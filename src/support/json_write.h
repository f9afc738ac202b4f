#pragma once

// JSON texts in the exact forms Korvane writes (what Python's json.dumps with
// ensure_ascii=False gives): non-ASCII characters as themselves, reals in shortest
// round-trip form with ".0" for whole reals, no line end after the last brace.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane {

// Indented form: `indent` spaces per level, "," at line ends and ": " after keys,
// `line_end` between lines ("\n", or "\r\n" for the platform's line end); empty objects and
// lists as {} and [].
std::string json_dump_indented(const nlohmann::ordered_json& value, int indent,
                               std::string_view line_end = "\n");
// One-line form with ", " between items and ": " after keys (JSON lines).
std::string json_dump_line(const nlohmann::ordered_json& value);

}  // namespace korvane
