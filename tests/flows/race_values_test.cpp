// The race task's reading of its setting and of the share-code field.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "flows/flow_race.h"
#include "support/utf8.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

TEST(RaceTimeout, WholeSecondsRaisedToSixtyAndThreeHundredWhenUnreadable) {
    struct Case {
        std::optional<Json> value;
        int expected;
    };
    const Case cases[] = {
        {std::nullopt, 300},  {Json(nullptr), 300},  {Json(30), 60},          {Json(60), 60},
        {Json(61), 61},       {Json(120.9), 120},    {Json("90"), 90},        {Json(" 75.5 "), 75},
        {Json("abc"), 300},   {Json(""), 300},       {Json("12x"), 300},      {Json(-5), 60},
        {Json::array(), 300}, {Json::object(), 300}, {Json(1e300), 31536000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value->dump() : "absent");
        EXPECT_EQ(race_timeout_seconds(c.value), c.expected);
    }
}

// A text reads as a decimal fraction does in every other field: full-width digits and any
// blank count, and the point is "." whatever the locale.
TEST(RaceTimeout, TextsReadAsDecimalFractions) {
    const std::pair<const char*, int> cases[] = {
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x90", 120},  // full-width 120
        {"\xE3\x80\x80"
         "90.5\n",
         90},
        {"1e3", 1000},
        {"1e-400", 60},
        {"1e400", 300},
        {"inf", 300},
        {"0x50", 300},
        {"90,5", 300},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(race_timeout_seconds(Json(text)), expected);
    }
}

TEST(ShareCode, DigitsOnlyInTheirOrder) {
    struct Case {
        std::string text;
        std::string digits;
    };
    const Case cases[] = {
        {"123-456 789", "123456789"}, {" 12 34 ", "1234"}, {"", ""}, {"abc", ""},
        {"１2３", "１2３"},  // full-width digits count as digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8::encode(share_code_digits(c.text)), c.digits);
    }
}

}  // namespace
}  // namespace korvane
