// A value of another JSON type written into config.json by hand: it is read at use with the
// obvious conversion (or the default for that read, said once), and no start or save of a
// run writes anything else over it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/config.h"
#include "settings_fakes.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;

struct HandEditCase {
    const char* name;
    const char* key;
    const char* written;  // the value as the user typed it into the file
    // What the window starts with for that key.
    std::string ControlValues::*entry;
    const char* shown;
    const char* warning;  // the one warning of the read, or "" when the value converts
};

std::ostream& operator<<(std::ostream& os, const HandEditCase& c) {
    return os << c.name;
}

using HandEditFixture = settings_test::SettingsFixture;

class HandEditTest : public HandEditFixture, public ::testing::WithParamInterface<HandEditCase> {};

TEST_P(HandEditTest, TheFileKeepsTheValueThroughStartsAndSaves) {
    const HandEditCase& c = GetParam();
    write_file(file(), std::string("{\"") + c.key + "\": " + c.written + "}");
    settings_.load_config();
    const std::string loaded = read_file(file());
    // The start wrote the user's value back as it stood.
    EXPECT_EQ(Json::parse(loaded).at(c.key), Json::parse(c.written)) << loaded;

    // The window starts from the reading; two run starts save the window's values back.
    controls_.set(settings_.initial_control_values());
    EXPECT_EQ(controls_.snapshot().*c.entry, c.shown);
    ASSERT_TRUE(settings_.save_config());
    ASSERT_TRUE(settings_.save_config());
    EXPECT_EQ(read_file(file()), loaded);

    // A second start reads the same and still says nothing twice.
    controls_.set(settings_.initial_control_values());
    std::vector<std::string> expected;
    if (*c.warning != '\0') {
        expected.push_back(c.warning);
    }
    EXPECT_EQ(log_.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ConfigFile, HandEditTest,
    ::testing::Values(
        HandEditCase{"ShareCodeAsNumber", "share_code", "123456789", &ControlValues::entry_share,
                     "123456789", ""},
        HandEditCase{"CountAsText", "race_count", "\"5\"", &ControlValues::entry_race, "5", ""},
        HandEditCase{"CountAsWholeReal", "buy_count", "7.0", &ControlValues::entry_car, "7", ""},
        HandEditCase{"CreditsAsText", "cr_amount", "\"172000\"", &ControlValues::entry_cr_amount,
                     "172000", ""},
        HandEditCase{"TimeoutAsText", "race_timeout", "\" 120 \"",
                     &ControlValues::entry_race_timeout, "120", ""},
        HandEditCase{"LoopsWithoutReading", "global_loops", "\"many\"",
                     &ControlValues::entry_global_loop, "10",
                     "警告: 配置项 global_loops 的类型不正确，已使用默认值 10"},
        HandEditCase{"NextStepAsList", "next_1", "[3]", &ControlValues::entry_next1, "2",
                     "警告: 配置项 next_1 的类型不正确，已使用默认值 2"},
        HandEditCase{"CreditsWithoutReading", "cr_amount", "{\"cr\": 5}",
                     &ControlValues::entry_cr_amount, "",
                     "警告: 配置项 cr_amount 的类型不正确，已使用默认值 0"},
        HandEditCase{"StopAfterAsText", "schedule_stop_after_minutes", "\"90\"",
                     &ControlValues::entry_stop_after, "90", ""},
        HandEditCase{"StallMinutesAsWholeReal", "watchdog_stall_minutes", "20.0",
                     &ControlValues::entry_stall_minutes, "20", ""},
        // Shown as written, so that a start names it (and refuses) instead of guessing.
        HandEditCase{"StopAfterWithoutReading", "schedule_stop_after_minutes", "\"soon\"",
                     &ControlValues::entry_stop_after, "soon", ""}),
    [](const ::testing::TestParamInfo<HandEditCase>& info) { return info.param.name; });

TEST_F(HandEditFixture, SwitchesAndSkillPathOfAnotherTypeStayAsWritten) {
    write_file(file(), R"({"chk_1": "yes", "smart_page": 1, "skill_dirs": "right,up"})");
    settings_.load_config();
    const std::string loaded = read_file(file());
    controls_.set(settings_.initial_control_values());
    settings_.update_skill_grid();
    ASSERT_TRUE(settings_.save_config());
    EXPECT_EQ(read_file(file()), loaded);
    EXPECT_NE(loaded.find("    \"chk_1\": \"yes\",\n"), std::string::npos);
    EXPECT_NE(loaded.find("    \"skill_dirs\": \"right,up\",\n"), std::string::npos);
    EXPECT_NE(loaded.find("    \"smart_page\": 1,\n"), std::string::npos);
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                                "警告: 配置项 chk_1 的类型不正确，已使用默认值 true",
                                "警告: 配置项 smart_page 的类型不正确，已使用默认值 false",
                                "警告: 配置项 skill_dirs 的类型不正确，已使用默认值 "
                                "[\"right\", \"up\", \"up\", \"up\", \"left\"]",
                            }));
}

TEST_F(HandEditFixture, AnEditInTheWindowReplacesTheHandWrittenValue) {
    write_file(file(), R"({"race_count": "5", "share_code": 123456789})");
    settings_.load_config();
    controls_.set(settings_.initial_control_values());
    controls_.update([](ControlValues& v) {
        v.entry_race = "8";
        v.entry_share = "111";
    });
    ASSERT_TRUE(settings_.save_config());
    const std::string saved = read_file(file());
    EXPECT_NE(saved.find("    \"race_count\": 8,\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("    \"share_code\": \"111\",\n"), std::string::npos) << saved;
}

TEST(SettingReadings, ConvertOnlyWhereTheReadingIsObvious) {
    EXPECT_EQ(setting_as_whole_number(Json("-12")), -12);
    EXPECT_EQ(setting_as_whole_number(Json("1.5")), std::nullopt);
    EXPECT_EQ(setting_as_whole_number(Json(true)), std::nullopt);
    EXPECT_EQ(setting_as_whole_number(Json(18446744073709551615ull)), std::nullopt);
    EXPECT_EQ(setting_as_number(Json("0.3")), 0.3);
    EXPECT_EQ(setting_as_number(Json("nan")), std::nullopt);
    EXPECT_EQ(setting_as_text(Json(890169683)), "890169683");
    EXPECT_EQ(setting_as_text(Json(1.5)), std::nullopt);
    EXPECT_EQ(setting_as_bool(Json(1)), std::nullopt);
}

}  // namespace
}  // namespace korvane
