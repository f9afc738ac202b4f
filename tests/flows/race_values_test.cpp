// The race task's reading of its setting and of the share-code field.

#include <gtest/gtest.h>

#include <string>

#include "flows/flow_race.h"
#include "flows/skill_car.h"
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

TEST(WholeNumber, AsAWholeNumberTextIsRead) {
    EXPECT_EQ(parse_whole_number("1"), 1);
    EXPECT_EQ(parse_whole_number(" 2 "), 2);
    EXPECT_EQ(parse_whole_number("+3"), 3);
    EXPECT_EQ(parse_whole_number("-1"), -1);
    EXPECT_FALSE(parse_whole_number("").has_value());
    EXPECT_FALSE(parse_whole_number("one").has_value());
    EXPECT_FALSE(parse_whole_number("1.0").has_value());
    EXPECT_FALSE(parse_whole_number("-").has_value());
}

}  // namespace
}  // namespace korvane
