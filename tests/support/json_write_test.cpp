/*
 * Checks that JSON is laid out as Python's json.dumps does it, indented or on one line. One sample
 * value feeds both writers and is compared with two fixed texts, so a change to sample() needs the
 * same change in both, at the same place, since ordered_json keeps insertion order. Further tests
 * cover line ends, other indents, ill-formed UTF-8 and reading the text back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/json_write.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// A value with every kind of item: the forms Python's json.dumps(..., ensure_ascii=False)
// writes for it are below.
Json sample() {
    Json v = Json::object();
    v["race_count"] = 99;
    v["chk_1"] = true;
    v["skill_dirs"] = Json::array({"right", "up"});
    v["share_code"] = "890169683";
    v["recognition_profiles"] = Json::object();
    v["empty_list"] = Json::array();
    // A braced pair led by a string becomes an object member, so the innermost braces make an
    // object inside the array; its zero must keep the minus sign.
    v["nested"] = {{"a", Json::array({1, 2.5, nullptr, Json{{"b", -0.0}}})}};
    v["ratio"] = 0.6799999999999999;
    v["small"] = 1e-05;
    v["big"] = 1e16;
    v["whole"] = 100.0;
    v["big_int"] = std::numeric_limits<std::uint64_t>::max();
    v["neg"] = std::numeric_limits<std::int64_t>::min();
    v["name"] = "车辆菜单列表";
    v["esc"] = "a\"b\\c/d\ne\rf\tg\bh\fi\x01j\x1f\x7f";
    v["nan"] = std::numeric_limits<double>::quiet_NaN();
    v["inf"] = std::numeric_limits<double>::infinity();
    v["ninf"] = -std::numeric_limits<double>::infinity();
    return v;
}

// Escapes mean nothing inside a raw string, so the literal is interrupted to put in the one raw
// 0x7f byte.
const char* const kSampleIndented = R"({
    "race_count": 99,
    "chk_1": true,
    "skill_dirs": [
        "right",
        "up"
    ],
    "share_code": "890169683",
    "recognition_profiles": {},
    "empty_list": [],
    "nested": {
        "a": [
            1,
            2.5,
            null,
            {
                "b": -0.0
            }
        ]
    },
    "ratio": 0.6799999999999999,
    "small": 1e-05,
    "big": 1e+16,
    "whole": 100.0,
    "big_int": 18446744073709551615,
    "neg": -9223372036854775808,
    "name": "车辆菜单列表",
    "esc": "a\"b\\c/d\ne\rf\tg\bh\fi\u0001j\u001f)"
                                    "\x7f"
                                    R"(",
    "nan": NaN,
    "inf": Infinity,
    "ninf": -Infinity
})";

const char* const kSampleLine =
    R"({"race_count": 99, "chk_1": true, "skill_dirs": ["right", "up"], )"
    R"("share_code": "890169683", "recognition_profiles": {}, "empty_list": [], )"
    R"("nested": {"a": [1, 2.5, null, {"b": -0.0}]}, "ratio": 0.6799999999999999, )"
    R"("small": 1e-05, "big": 1e+16, "whole": 100.0, "big_int": 18446744073709551615, )"
    R"("neg": -9223372036854775808, "name": "车辆菜单列表", )"
    R"("esc": "a\"b\\c/d\ne\rf\tg\bh\fi\u0001j\u001f)"
    "\x7f"
    R"(", "nan": NaN, "inf": Infinity, "ninf": -Infinity})";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // Stepping past the replacement matters: with "\n" to "\r\n" the search would otherwise find
    // the newline just inserted and never end.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

TEST(JsonDumpIndented, WritesEveryKindOfValueAsPythonDoes) {
    EXPECT_EQ(json_dump_indented(sample(), 4), kSampleIndented);
}

TEST(JsonDumpIndented, UsesTheGivenLineEndBetweenLinesAndNoneAfterTheLastBrace) {
    const std::string crlf = json_dump_indented(sample(), 4, "\r\n");
    EXPECT_EQ(crlf, replace_all(kSampleIndented, "\n", "\r\n"));
    EXPECT_EQ(crlf.back(), '}');
}

TEST(JsonDumpIndented, NestingAndEmptyContainersAtOtherIndents) {
    struct Case {
        Json value;
        int indent;
        const char* expected;
    };
    // Indent 0 still breaks lines and only adds no blanks; empty containers stay closed up, nested
    // ones too.
    const Case cases[] = {
        {Json::array({Json::array()}), 2, "[\n  []\n]"},
        {Json{{"a", Json::object()}}, 0, "{\n\"a\": {}\n}"},
        {Json::array({1, Json::array({2, Json::array({3})})}), 2,
         "[\n  1,\n  [\n    2,\n    [\n      3\n    ]\n  ]\n]"},
        {Json::object(), 4, "{}"},
        {Json::array(), 4, "[]"},
        {Json(3.0), 4, "3.0"},
        {Json("x"), 4, "\"x\""},
        {Json(nullptr), 4, "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_dump_indented(c.value, c.indent), c.expected) << c.value.dump();
    }
}

TEST(JsonDumpLine, WritesOneLineWithBlanksAfterCommasAndColons) {
    EXPECT_EQ(json_dump_line(sample()), kSampleLine);
    EXPECT_EQ(json_dump_line(Json::object()), "{}");
    EXPECT_EQ(json_dump_line(Json{{"position", Json::array({10, 20})}, {"extra", Json::object()}}),
              R"({"position": [10, 20], "extra": {}})");
}

TEST(JsonDump, IllFormedUtf8IsWrittenAsReplacementCharactersSoTheTextStaysValid) {
    // 0xC3 has no continuation byte after it, so it alone is replaced and the "(" survives; the
    // cut-off pair 0xE6 0x88 gives one replacement character, not two.
    const Json v = {{"bad\xff", std::string("a\xc3(b\xe6\x88")}};
    EXPECT_EQ(json_dump_line(v), "{\"bad\xEF\xBF\xBD\": \"a\xEF\xBF\xBD(b\xEF\xBF\xBD\"}");
    EXPECT_TRUE(Json::accept(json_dump_line(v)));
}

TEST(JsonDump, TextReadsBackAsTheSameValue) {
    Json v = sample();
    // NaN and the infinities are not JSON, so parse would reject their text.
    v.erase("nan");
    v.erase("inf");
    v.erase("ninf");
    v["reals"] = Json::array({0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -2.5e-7, 123456.789});
    EXPECT_EQ(Json::parse(json_dump_indented(v, 2, "\r\n")), v);
    EXPECT_EQ(Json::parse(json_dump_line(v)), v);
}

}  // namespace
}  // namespace korvane
