/*
 * Checks how settings travel between config.json, the map in memory and the window's controls.
 * Loading fills gaps from the defaults, sets damaged text aside and writes the result back. Typed
 * reads fall back to the caller's default and log a bad value once, and a save keeps entry text it
 * can't parse. The fixture's start() loads the file and fills the controls, so a file under test
 * is written first. Window updates wait in a queue until run_posted(), and take_log() empties the
 * log, so each check sees the lines since the last one.
 */
#include "settings/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "settings/skill_grid.h"
#include "settings_fakes.h"
#include "support/json_write.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;

const std::string kDamaged = "用户 config.json 损坏，已自动恢复默认配置。";

// The default settings file, written out by hand. `race_count` and `extra` let a test vary
// the first value and append keys.
std::string default_file(const std::string& race_count = "99", const std::string& extra = "",
                         const std::string& skill_dirs =
                             "[\n        \"right\",\n        \"up\",\n"
                             "        \"up\",\n        \"up\",\n"
                             "        \"left\"\n    ]") {
    // Spelling out the text checks key order, the indent of four and the absence of a final
    // newline along with the values. The last entry has no comma after it, so extra must bring its
    // own in front.
    return "{\n"
           "    \"race_count\": " +
           race_count +
           ",\n"
           "    \"buy_count\": 30,\n"
           "    \"cj_count\": 30,\n"
           "    \"chk_1\": true,\n"
           "    \"chk_2\": true,\n"
           "    \"chk_3\": true,\n"
           "    \"next_1\": 2,\n"
           "    \"next_2\": 3,\n"
           "    \"next_3\": 1,\n"
           "    \"global_loops\": 10,\n"
           "    \"skill_dirs\": " +
           skill_dirs +
           ",\n"
           "    \"share_code\": \"890169683\",\n"
           "    \"cr_amount\": 0,\n"
           "    \"auto_restart\": false,\n"
           "    \"restart_cmd\": \"start steam://rungameid/2483190\",\n"
           "    \"race_timeout\": 300,\n"
           "    \"ai_assist\": false,\n"
           "    \"ai_prefer\": false,\n"
           "    \"ai_only\": false,\n"
           "    \"ai_auto_capture\": false,\n"
           "    \"diagnostic_mode\": false,\n"
           "    \"recognition_profiles\": {},\n"
           "    \"smart_page\": false,\n"
           "    \"ai_model_path\": \"models/fh6_car_select_yolo.pt\"" +
           extra + "\n}";
}

using SettingsTest = settings_test::SettingsFixture;

TEST_F(SettingsTest, MissingFileIsCreatedWithTheDefaults) {
    start();
    EXPECT_EQ(read_file(file()), default_file());
    EXPECT_TRUE(take_log().empty());
    EXPECT_FALSE(fs::exists(tmp_ / "config.json.tmp"));
    EXPECT_EQ(settings_.snapshot(), default_config());
    EXPECT_EQ(default_config().size(), 24u);
}

TEST_F(SettingsTest, PartialFileKeepsItsValuesAndExtraKeys) {
    // zeta stands before race_count here and the last letter is written as an escape, so the
    // output shows whether the file was rebuilt or copied.
    write_file(file(),
               "{\"zeta\": [1, 2.5], \"race_count\": 5, \"名字\": \"中文\\u00e9\", "
               "\"recognition_profiles\": {\"race.playevent\": {\"timeout\": 60}}}");
    start();
    EXPECT_EQ(settings_.get_int("race_count", 99), 5);
    EXPECT_TRUE(take_log().empty());
    // Known keys return to their default places and unknown ones follow in the order of the file.
    // The escape is saved as a plain é.
    const std::string expected =
        default_file("5",
                     ",\n    \"zeta\": [\n        1,\n        2.5\n    ],\n"
                     "    \"名字\": \"中文é\"");
    std::string want = expected;
    // 26 is the length of the text being replaced, the key with its empty object. A known key that
    // holds an object keeps its contents.
    want.replace(want.find("\"recognition_profiles\": {}"), 26,
                 "\"recognition_profiles\": {\n        \"race.playevent\": {\n"
                 "            \"timeout\": 60\n        }\n    }");
    EXPECT_EQ(read_file(file()), want);
    // A save keeps the extra keys too.
    ASSERT_TRUE(settings_.save_config());
    EXPECT_EQ(read_file(file()), want);
}

TEST_F(SettingsTest, AiPreferFollowsAiAssistAtLoad) {
    write_file(file(), R"({"ai_assist": false, "ai_prefer": true})");
    start();
    EXPECT_FALSE(settings_.get_bool("ai_prefer", true));
    // ai_assist counts by its truth at load: the text yes is on, and the number 0 below is off.
    // ai_prefer is replaced by a real boolean, whatever the file said.
    write_file(file(), R"({"ai_assist": "yes", "ai_prefer": false})");
    settings_.load_config();
    EXPECT_EQ(settings_.get_value("ai_prefer"), Json(true));
    write_file(file(), R"({"ai_assist": 0, "ai_prefer": true})");
    settings_.load_config();
    EXPECT_EQ(settings_.get_value("ai_prefer"), Json(false));
}

// The file's bytes, or for the big ones a function that makes them: the parameters are made in
// every process of the suite, whichever case it runs.
struct DamagedCase {
    // Becomes part of the test's name, so it may hold nothing but letters, digits and underscores.
    const char* name;
    std::string_view text;
    std::string (*make)() = nullptr;

    // make wins over text when it is set; the big cases leave text empty.
    [[nodiscard]] std::string bytes() const { return make ? make() : std::string(text); }
};

class DamagedFileTest : public SettingsTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFileTest, IsReportedOnceAndReplacedByDefaults) {
    const std::string bytes = GetParam().bytes();
    write_file(file(), bytes);
    start();
    EXPECT_EQ(take_log(), std::vector<std::string>{kDamaged});
    EXPECT_EQ(read_file(file()), default_file());
    EXPECT_EQ(settings_.snapshot(), default_config());
    // The damaged text is kept aside.
    EXPECT_EQ(read_file(tmp_ / "config.json.damaged"), bytes);
}

// Well-formed JSON of a little over 10 MiB that must still be refused: its size is what separates
// it from a usable file.
std::string big_valid() {
    std::string s = "{\"race_count\": 5, \"pad\": \"";
    s.append(10 * 1024 * 1024, 'a');
    return s + "\"}";
}

// All 100000 brackets open before the first one closes, enough to exhaust the stack of a parser
// that recurses once per level.
std::string deep() {
    return std::string(100000, '[') + std::string(100000, ']');
}

// 0x80 is a UTF-8 continuation byte and can't start a character, so the text is bad from its first
// byte.
std::string big_garbage() {
    return std::string(10 * 1024 * 1024, '\x80');
}

// Besides broken syntax, the list holds text that is well-formed but unusable. An array, a number,
// a string and null are valid JSON without being an object, and 1e999 is beyond the range of a
// double. 0xC3 needs a continuation byte after it, which 0x28 is not. A byte order mark, a comment
// and NaN are refused too, although lenient parsers take them.
INSTANTIATE_TEST_SUITE_P(
    BadInput, DamagedFileTest,
    ::testing::Values(
        DamagedCase{"not_json", "race_count = 5"}, DamagedCase{"truncated", "{\"race_count\": 5"},
        DamagedCase{"bom", "\xEF\xBB\xBF{\"race_count\": 5}"},
        DamagedCase{"bad_utf8_in_string", "{\"share_code\": \"\xC3\x28\"}"},
        DamagedCase{"bad_utf8_outside", "{\"a\": 1}\xFF"}, DamagedCase{"array", "[1, 2, 3]"},
        DamagedCase{"number", "42"}, DamagedCase{"string", "\"text\""}, DamagedCase{"null", "null"},
        DamagedCase{"empty", ""}, DamagedCase{"comment", "{\"race_count\": 5 /* five */}"},
        DamagedCase{"nan", "{\"race_count\": NaN}"},
        DamagedCase{"huge_real", "{\"race_count\": 1e999}"}, DamagedCase{"deep", {}, deep},
        DamagedCase{"ten_mb_valid", {}, big_valid}, DamagedCase{"ten_mb_garbage", {}, big_garbage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, UnreadableSettingsFileIsDamagedAndSaveFailsLoudly) {
    // A folder under the settings file's name can be neither read as text nor replaced by a file.
    fs::create_directories(file());
    start();
    // Reading a folder fails (damage line); writing over it fails silently at load.
    EXPECT_EQ(take_log(), std::vector<std::string>{kDamaged});
    EXPECT_FALSE(settings_.save_config());
    EXPECT_EQ(take_log(), std::vector<std::string>{"保存配置失败: [Errno 21] Is a directory: '" +
                                                   file().string() + "'"});
    // The failed write leaves the folder alone and clears away its temporary file.
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_FALSE(fs::exists(tmp_ / "config.json.tmp"));
}

TEST_F(SettingsTest, FolderThatCannotExistIsSilentAtLoadAndLoggedAtSave) {
    write_file(tmp_ / "plain", "x");
    // The parent of this path is a regular file, so the settings file can neither exist nor be
    // made.
    const fs::path bad = tmp_ / "plain" / "config.json";
    Settings s(bad, log_, ui_, controls_);
    s.load_config();
    // Unlike the folder in the test above, there is nothing to read here, and a missing file is
    // not damage.
    EXPECT_TRUE(take_log().empty());
    // The fixture's start() was not called, so the controls get their first values here, before
    // the edit and the save that depend on them.
    controls_.set(s.initial_control_values());
    controls_.update([](ControlValues& v) { v.entry_race = "7"; });
    EXPECT_FALSE(s.save_config());
#ifdef _WIN32
    // Windows answers a path through a file as a path not found.
    const std::string reason = "[Errno 2] No such file or directory";
#else
    const std::string reason = "[Errno 20] Not a directory";
#endif
    EXPECT_EQ(take_log(),
              std::vector<std::string>{"保存配置失败: " + reason + ": '" + bad.string() + "'"});
    // The map keeps the new value.
    EXPECT_EQ(s.get_int("race_count", 0), 7);
}

TEST_F(SettingsTest, SaveReplacesAStaleTemporaryFile) {
    // Cut short, as an interrupted write would leave it. It has to be overwritten, not read or
    // taken as a reason to give up.
    write_file(tmp_ / "config.json.tmp", "half a fi");
    start();
    EXPECT_EQ(read_file(file()), default_file());
    EXPECT_FALSE(fs::exists(tmp_ / "config.json.tmp"));
}

TEST_F(SettingsTest, WrongTypesReadAsDefaultsWithOneWarningPerChange) {
    // The values miss their expected types in different ways: text for a number, a number for a
    // list, a switch or a text, and a real for a whole number. extra_list is an unknown key and
    // draws no warning.
    write_file(file(),
               R"({"race_count": "abc", "skill_dirs": 5, "chk_1": 1, "share_code": 890169683,
                   "ai_conf": "high", "ai_imgsz": 640.0, "extra_list": ["x"]})");
    start();
    auto lines = take_log();
    // initial_control_values read race_count, chk_1 and share_code; a share code written as
    // a number reads as its digits, without a warning.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "警告: 配置项 race_count 的类型不正确，已使用默认值 99");
    // A switch is read strictly: 1 is not taken as true, unlike the loose reading of ai_assist at
    // load.
    EXPECT_EQ(lines[1], "警告: 配置项 chk_1 的类型不正确，已使用默认值 true");
    const ControlValues v = controls_.snapshot();
    EXPECT_EQ(v.entry_race, "99");
    EXPECT_EQ(v.entry_share, "890169683");
    EXPECT_TRUE(v.var_chk1);

    // A loop of reads does not flood the log.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(settings_.get_int("race_count", 99), 99);
        EXPECT_EQ(settings_.get_text_list("skill_dirs", {"up"}), std::vector<std::string>{"up"});
        EXPECT_DOUBLE_EQ(settings_.get_number("ai_conf", 0.25), 0.25);
    }
    // A real without a fraction reads as a whole number, so 640.0 gives 640 and no warning.
    EXPECT_EQ(settings_.get_int("ai_imgsz", 960), 640);
    EXPECT_EQ(settings_.get_text("ai_device", "auto"), "auto");  // absent: silent
    lines = take_log();
    // race_count already warned during start(), so 100 more reads add nothing for it; the other
    // two keys warn once each.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "警告: 配置项 skill_dirs 的类型不正确，已使用默认值 [\"up\"]");
    EXPECT_EQ(lines[1], "警告: 配置项 ai_conf 的类型不正确，已使用默认值 0.25");

    // A new bad value warns again; the same value set again does not.
    settings_.set_value("race_count", "abc");
    // The value set is the one already there, so the earlier warning still stands for it.
    EXPECT_EQ(settings_.get_int("race_count", 99), 99);
    EXPECT_TRUE(take_log().empty());
    settings_.set_value("race_count", Json::array());
    EXPECT_EQ(settings_.get_int("race_count", 99), 99);
    EXPECT_EQ(take_log().size(), 1u);
    // Wrong values stay as they are in the file until a save replaces them.
    EXPECT_EQ(settings_.get_value("ai_conf"), Json("high"));
}

TEST(DigitsOnly, KeepsEveryDecimalDigitAsASCII) {
    EXPECT_EQ(digits_only("89-0169 683"), "890169683");
    // The first three bytes are the full-width digit 8, which becomes an ASCII 8; x and the
    // invalid byte 0xFF are dropped. The literal is split because a hex escape would otherwise
    // swallow the digit after it.
    EXPECT_EQ(digits_only("\xEF\xBC\x98"
                          "9x\xFF"
                          "0"),
              "890");
}

struct SaveCase {
    const char* name;
    // A plain function pointer is enough as long as the edits capture nothing.
    void (*edit)(ControlValues&);
    const char* changes;  // JSON object of the values expected to differ from the defaults
};

class SaveBlockTest : public SettingsTest, public ::testing::WithParamInterface<SaveCase> {};

// Each entry is saved on its own: a bad one keeps the user's text and holds back no other.
TEST_P(SaveBlockTest, WritesEveryGoodValueAndKeepsTheTextOfABadOne) {
    start();
    // start() has already filled the controls, so entries that the edit leaves alone are saved
    // from their default text and must come back unchanged.
    controls_.update(GetParam().edit);
    ASSERT_TRUE(settings_.save_config());
    Json want = default_config();
    // Kept in a named object because items() refers to it for the whole loop.
    const Json changes = Json::parse(GetParam().changes);
    for (const auto& [k, v] : changes.items()) {
        want[k] = v;
    }
    EXPECT_EQ(settings_.snapshot(), want);
    EXPECT_EQ(read_file(file()), json_dump_indented(want, 4));
    EXPECT_TRUE(take_log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SaveBlockTest,
    ::testing::Values(
        SaveCase{"all_valid",
                 [](ControlValues& v) {
                     // Blanks and a plus sign are accepted: this is stored as the number 12.
                     v.entry_race = " +12 ";
                     // The full-width digit 5, stored as the number 5.
                     v.entry_car = "\xEF\xBC\x95";
                     v.entry_cj = "0";
                     v.entry_global_loop = "3";
                     v.entry_cr_amount = "1500";
                     v.entry_race_timeout = "120";
                     // The digits alone are kept, including the one after x, which gives
                     // 8901696831.
                     v.entry_share = "89-0169 683x1";
                     v.entry_next1 = "3";
                     v.entry_next2 = "1";
                     v.entry_next3 = "2";
                     v.var_chk2 = false;
                 },
                 R"({"race_count": 12, "buy_count": 5, "cj_count": 0, "global_loops": 3,
                     "cr_amount": 1500, "race_timeout": 120, "share_code": "8901696831",
                     "next_1": 3, "next_2": 1, "next_3": 2, "chk_2": false})"},
        SaveCase{"empty_timeout_keeps_its_value",
                 [](ControlValues& v) {
                     v.entry_race = "5";
                     v.entry_cr_amount = "7";
                     // An emptied time-out does not mean zero: the stored 300 stays.
                     v.entry_race_timeout = "";
                     v.entry_share = "1";
                     v.entry_next1 = "1";
                 },
                 R"({"race_count": 5, "cr_amount": 7, "share_code": "1", "next_1": 1})"},
        SaveCase{"clamped_values",
                 [](ControlValues& v) {
                     // Raised to 0, which is also the default, so cr_amount is not among the
                     // changes. The time-out of 30 is raised to 60.
                     v.entry_cr_amount = "-5";
                     v.entry_race_timeout = "30";
                 },
                 R"({"race_timeout": 60})"},
        SaveCase{"blank_cr_is_zero",
                 [](ControlValues& v) {
                     // Blank means 0 for this entry, unlike for the time-out. 61 is just above the
                     // minimum and passes as typed.
                     v.entry_cr_amount = "   ";
                     v.entry_race_timeout = "61";
                 },
                 R"({"race_timeout": 61})"},
        SaveCase{"bad_first_count_holds_back_nothing",
                 [](ControlValues& v) {
                     // The text itself is stored where the number was, and buy_count after it is
                     // still saved.
                     v.entry_race = "abc";
                     v.entry_car = "1";
                 },
                 R"({"race_count": "abc", "buy_count": 1})"},
        SaveCase{"bad_cr",
                 [](ControlValues& v) {
                     v.entry_global_loop = "4";
                     v.entry_cr_amount = "1k";
                     v.entry_race_timeout = "100";
                 },
                 R"({"global_loops": 4, "cr_amount": "1k", "race_timeout": 100})"},
        SaveCase{"overflow_kept_as_typed",
                 [](ControlValues& v) {
                     v.entry_race = "1";
                     // Twenty nines don't fit in 64 bits, so the text is stored and not a clamped
                     // or wrapped number.
                     v.entry_car = "99999999999999999999";
                     v.entry_cj = "2";
                 },
                 R"({"race_count": 1, "buy_count": "99999999999999999999", "cj_count": 2})"},
        SaveCase{"bad_next_step",
                 [](ControlValues& v) {
                     v.entry_share = "";
                     // Equal to the default, so next_1 is missing from the changes below.
                     v.entry_next1 = "2";
                     v.entry_next2 = "x";
                     v.entry_next3 = "2";
                 },
                 R"({"share_code": "", "next_2": "x", "next_3": 2})"},
        SaveCase{"switches_but_not_diagnostic_mode",
                 [](ControlValues& v) {
                     // ai_prefer has no line of its own here and follows ai_assist.
                     // var_diagnostic_mode is set to show that a save passes it over; its own
                     // handler stores it.
                     v.var_ai_assist = true;
                     v.var_ai_only = true;
                     v.var_ai_auto_capture = true;
                     v.var_smart_page = true;
                     v.var_diagnostic_mode = true;
                 },
                 R"({"ai_assist": true, "ai_prefer": true, "ai_only": true,
                     "ai_auto_capture": true, "smart_page": true})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, InitialControlValues) {
    write_file(file(), R"({"cr_amount": 0, "race_timeout": 90, "share_code": "123"})");
    start();
    ControlValues v = controls_.snapshot();
    // An amount of 0 is shown as an empty entry, which a save reads back as 0.
    EXPECT_EQ(v.entry_cr_amount, "");
    EXPECT_EQ(v.entry_race_timeout, "90");
    EXPECT_EQ(v.entry_share, "123");
    EXPECT_EQ(v.entry_next1, "2");
    write_file(file(), R"({"cr_amount": 250})");
    start();
    EXPECT_EQ(controls_.snapshot().entry_cr_amount, "250");
}

std::array<std::string, 16> lit(std::initializer_list<std::pair<int, int>> cells) {
    std::array<std::string, 16> colours;
    colours.fill("#333333");
    for (auto [r, c] : cells) {
        // The grid is stored row by row from the top, so the start cell at the bottom left, (3,
        // 0), is entry 3 * 4 + 0 = 12.
        colours[r * 4 + c] = "#3498DB";
    }
    return colours;
}

TEST(SkillGridWalk, StopsAtTheFirstStepOffTheGrid) {
    // From (3, 0) the path goes right to (3, 1), up three times to (0, 1) and left to (0, 0). The
    // next up would leave the grid and ends the walk, so the last right is dropped although it
    // would fit.
    auto walk = walk_skill_path(Json::array({"right", "up", "up", "up", "left", "up", "right"}));
    EXPECT_EQ(walk.colours, lit({{3, 0}, {3, 1}, {2, 1}, {1, 1}, {0, 1}, {0, 0}}));
    EXPECT_EQ(walk.kept, Json::array({"right", "up", "up", "up", "left"}));
    // Other values stay in place and are kept.
    walk = walk_skill_path(Json::array({"UP", 3, "right", nullptr, "down"}));
    // Direction words are matched by exact case, so UP moves nothing and right is the one step
    // taken. Going down from the bottom row then ends the walk, and down is not kept.
    EXPECT_EQ(walk.colours, lit({{3, 0}, {3, 1}}));
    EXPECT_EQ(walk.kept, Json::array({"UP", 3, "right", nullptr}));
    walk = walk_skill_path(Json("up"));
    // A value that is no array has no steps: the start cell is lit, and the kept path is an empty
    // array, not the value itself.
    EXPECT_EQ(walk.colours, lit({{3, 0}}));
    EXPECT_EQ(walk.kept, Json::array());
}

TEST_F(SettingsTest, SkillPathEditor) {
    start();
    settings_.update_skill_grid();
    ui_.run_posted();
    ASSERT_EQ(ui_.grids.size(), 1u);
    EXPECT_EQ(ui_.grids.back(), lit({{3, 0}, {3, 1}, {2, 1}, {1, 1}, {0, 1}, {0, 0}}));

    settings_.add_skill_dir("up");  // would leave through the top edge
    ui_.run_posted();
    EXPECT_EQ(read_file(file()), default_file());
    EXPECT_EQ(ui_.grids.back(), lit({{3, 0}, {3, 1}, {2, 1}, {1, 1}, {0, 1}, {0, 0}}));

    // Clearing writes the file at once, without a call to save_config().
    settings_.clear_skill_dir();
    ui_.run_posted();
    EXPECT_EQ(ui_.grids.back(), lit({{3, 0}}));
    EXPECT_EQ(read_file(file()), default_file("99", "", "[]"));
    // From the start cell at the bottom left both steps leave the grid, and they are refused
    // without a log line.
    settings_.add_skill_dir("down");
    settings_.add_skill_dir("left");
    EXPECT_EQ(read_file(file()), default_file("99", "", "[]"));
    settings_.add_skill_dir("right");
    ui_.run_posted();
    EXPECT_EQ(read_file(file()), default_file("99", "", "[\n        \"right\"\n    ]"));
    EXPECT_EQ(ui_.grids.back(), lit({{3, 0}, {3, 1}}));
    EXPECT_TRUE(take_log().empty());
}

// The grid shows the default path, and the user's value stays in the map and the file.
TEST_F(SettingsTest, SkillPathOfWrongTypeWalksTheDefaultAndStaysAsWritten) {
    write_file(file(), R"({"skill_dirs": {"a": 1}})");
    start();
    settings_.update_skill_grid();
    EXPECT_EQ(take_log(), std::vector<std::string>{
                              "警告: 配置项 skill_dirs 的类型不正确，已使用默认值 [\"right\", "
                              "\"up\", \"up\", \"up\", \"left\"]"});
    EXPECT_EQ(settings_.get_value("skill_dirs"), Json::parse(R"({"a": 1})"));
    ui_.run_posted();
    ASSERT_FALSE(ui_.grids.empty());
    EXPECT_EQ(ui_.grids.back(), walk_skill_path(default_config()["skill_dirs"]).colours);
    // The path is not taken from the controls, so a save carries even a wrong value over from the
    // map.
    ASSERT_TRUE(settings_.save_config());
    EXPECT_EQ(Json::parse(read_file(file()))["skill_dirs"], Json::parse(R"({"a": 1})"));
}

class SwitchTest : public SettingsTest {
  protected:
    void SetUp() override {
        start();
        SettingsHooks hooks;
        // The hooks note their names in place of doing work, so calls_ shows which ones ran and in
        // what order.
        hooks.clear_detection_model = [this] { calls_.push_back("clear_model"); };
        hooks.preload_ai_model_async = [this] { calls_.push_back("preload"); };
        hooks.reset_memory_car_page = [this] { calls_.push_back("reset_page"); };
        settings_.set_hooks(std::move(hooks));
    }
    // Changes the control as a click would, but leaves the settings untold until the test calls
    // the matching handler.
    void flip(bool ControlValues::*var, bool on) {
        controls_.update([&](ControlValues& v) { v.*var = on; });
    }
    // Reads the disk each time, so a check fails if a handler changed the map alone.
    Json saved() { return Json::parse(read_file(file())); }
    std::vector<std::string> calls_;
};

TEST_F(SwitchTest, AiAssistOffTurnsAiOnlyOffAndDropsTheModel) {
    // Turning ai_only on pulls ai_assist along, and ai_prefer with it, both in memory and in the
    // file.
    flip(&ControlValues::var_ai_only, true);
    settings_.on_ai_only_changed();
    EXPECT_EQ(take_log(), std::vector<std::string>{"AI only enabled."});
    EXPECT_TRUE(calls_.empty());  // no preload here
    EXPECT_TRUE(controls_.snapshot().var_ai_assist);
    EXPECT_EQ(saved()["ai_assist"], true);
    EXPECT_EQ(saved()["ai_prefer"], true);
    EXPECT_EQ(saved()["ai_only"], true);

    // The dependency works the other way as well: without ai_assist, ai_only can't stay on.
    flip(&ControlValues::var_ai_assist, false);
    settings_.on_ai_assist_changed();
    ui_.run_posted();
    EXPECT_EQ(take_log(), std::vector<std::string>{"AI assist disabled."});
    EXPECT_EQ(calls_, std::vector<std::string>{"clear_model"});
    // Both updates appear now, because the one from the first handler was still queued when
    // run_posted() ran.
    EXPECT_EQ(ui_.switches,
              (std::vector<std::pair<SettingsSwitch, bool>>{{SettingsSwitch::ai_assist, true},
                                                            {SettingsSwitch::ai_only, false}}));
    EXPECT_FALSE(controls_.snapshot().var_ai_only);
    EXPECT_EQ(saved()["ai_assist"], false);
    EXPECT_EQ(saved()["ai_prefer"], false);
    EXPECT_EQ(saved()["ai_only"], false);

    flip(&ControlValues::var_ai_assist, true);
    settings_.on_ai_assist_changed();
    EXPECT_EQ(take_log(), std::vector<std::string>{"AI assist enabled."});
    // The model is preloaded when ai_assist itself is switched on, not when ai_only brought it
    // along.
    EXPECT_EQ(calls_, (std::vector<std::string>{"clear_model", "preload"}));
    EXPECT_EQ(saved()["ai_prefer"], true);
}

TEST_F(SwitchTest, OtherSwitches) {
    flip(&ControlValues::var_smart_page, true);
    settings_.on_smart_page_changed();
    flip(&ControlValues::var_smart_page, false);
    settings_.on_smart_page_changed();
    // The switch went on and off again, yet the page was reset once: one of the two directions
    // needs no reset.
    EXPECT_EQ(calls_, std::vector<std::string>{"reset_page"});
    flip(&ControlValues::var_ai_auto_capture, true);
    settings_.on_ai_auto_capture_changed();
    EXPECT_EQ(saved()["ai_auto_capture"], true);
    flip(&ControlValues::var_ai_auto_capture, false);
    settings_.on_ai_auto_capture_changed();
    flip(&ControlValues::var_diagnostic_mode, true);
    settings_.on_diagnostic_mode_changed();
    EXPECT_EQ(saved()["diagnostic_mode"], true);
    // A plain save does not take diagnostic_mode from its switch.
    flip(&ControlValues::var_diagnostic_mode, false);
    ASSERT_TRUE(settings_.save_config());
    EXPECT_EQ(saved()["diagnostic_mode"], true);
    // The control is already off from the flip above, and its handler now carries that to the
    // file.
    settings_.on_diagnostic_mode_changed();
    EXPECT_EQ(saved()["diagnostic_mode"], false);
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{"Smart page enabled.", "Smart page disabled.",
                                        "AI auto capture enabled.", "AI auto capture disabled.",
                                        "诊断记录已开启。", "诊断记录已关闭。"}));
}

TEST_F(SettingsTest, WorkersReadWhileTheUiThreadEdits) {
    start();
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Every list a worker sees is a whole path that stays on the grid.
                const auto dirs = settings_.get_text_list("skill_dirs", {"bad"});
                const Json as_json = dirs;
                // Getting the fallback back would mean that the value was not a readable list. A
                // walk that keeps fewer steps than the list has means that the path leaves the
                // grid, the mark of an edit seen half done.
                if (dirs == std::vector<std::string>{"bad"} ||
                    walk_skill_path(as_json).kept.size() != dirs.size()) {
                    bad.fetch_add(1);
                }
                (void)settings_.snapshot();
                (void)settings_.get_int("race_timeout", 300);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // The edits mix accepted and refused steps. After a clear, down from the bottom row is
        // refused; then up and down alternate between two rows, and every tenth round empties the
        // path again.
        settings_.add_skill_dir(i % 2 ? "down" : "up");
        if (i % 10 == 0) {
            settings_.clear_skill_dir();
        }
    }
    // Must come before the joins, or the readers would never return.
    done.store(true);
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(take_log().empty());
    // No save_config() was called, so the agreement shows that the edits wrote the file
    // themselves.
    EXPECT_EQ(Json::parse(read_file(file())), settings_.snapshot());
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The unattended run's entries: what the window starts with, and what a save stores.
class UnattendedEntries : public settings_test::SettingsFixture {
  protected:
    Json saved() { return Json::parse(read_file(file())); }
};

TEST_F(UnattendedEntries, AFileThatNeverUsedThemStaysAsItWasThroughSaves) {
    start();
    const std::string before = read_file(file());
    const ControlValues v = controls_.snapshot();
    // The keys of this group are not among the defaults, so these are the values shown for absent
    // keys. The save has to leave them out while they are untouched, or it would add them to the
    // file.
    EXPECT_EQ(v.entry_stop_after, "");
    EXPECT_EQ(v.entry_stop_at, "");
    EXPECT_EQ(v.entry_stall_minutes, "15");
    EXPECT_EQ(v.var_after_run_action, "nothing");
    EXPECT_FALSE(v.entry_webhook_typed);
    ASSERT_TRUE(settings_.save_config());
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(UnattendedEntries, TheWindowStartsFromTheFileAndAnUntypedWebhookKeepsItsAddress) {
    const std::string hook = "https://hooks.example.com/services/T0/B0/SECRET?token=SECRET";
    write_file(file(), R"({"schedule_stop_after_minutes": 120, "schedule_stop_at": "06:30",
        "watchdog_stall_minutes": 0, "after_run_action": "shutdown", "notify_webhook": ")" +
                           hook + "\"}");
    start();
    const ControlValues v = controls_.snapshot();
    EXPECT_EQ(v.entry_stop_after, "120");
    EXPECT_EQ(v.entry_stop_at, "06:30");
    // A stored 0 is shown as 0 and not as an empty entry, since emptying this one means keeping
    // the old value.
    EXPECT_EQ(v.entry_stall_minutes, "0");
    EXPECT_EQ(v.var_after_run_action, "shutdown");
    // The address itself is in no control value: the window shows it masked.
    EXPECT_FALSE(v.entry_webhook_typed);
    const std::string before = read_file(file());
    // With nothing typed the save has no new address, and it must leave the stored one alone.
    ASSERT_TRUE(settings_.save_config());
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(saved()["notify_webhook"], hook);
}

TEST_F(UnattendedEntries, EachEntryIsStoredOnItsOwn) {
    struct Case {
        const char* name;
        std::function<void(ControlValues&)> edit;
        // The one key in the file that the edit may change.
        const char* key;
        Json stored;
    };
    // A stop time in minutes is stored as a number: 90 with blanks round it gives 90, and 1.5
    // keeps its fraction. The clock time is trimmed but not reformatted, so 6:30 does not become
    // 06:30. The webhook entry tells untyped from emptied: an empty text that was set clears the
    // address, while an entry never set keeps it.
    const Case cases[] = {
        {"StopAfter", [](ControlValues& v) { v.entry_stop_after = " 90 "; },
         "schedule_stop_after_minutes", Json(90)},
        {"StopAfterFraction", [](ControlValues& v) { v.entry_stop_after = "1.5"; },
         "schedule_stop_after_minutes", Json(1.5)},
        // Emptied, the schedule is off (not the old value kept).
        {"StopAfterEmptied", [](ControlValues& v) { v.entry_stop_after = ""; },
         "schedule_stop_after_minutes", Json(0)},
        {"StopAt", [](ControlValues& v) { v.entry_stop_at = " 6:30 "; }, "schedule_stop_at",
         Json("6:30")},
        {"StopAtEmptied", [](ControlValues& v) { v.entry_stop_at = "  "; }, "schedule_stop_at",
         Json("")},
        {"StallOff", [](ControlValues& v) { v.entry_stall_minutes = "0"; },
         "watchdog_stall_minutes", Json(0)},
        // Emptied, the watchdog's setting stays as it was, as the counts do.
        {"StallEmptied", [](ControlValues& v) { v.entry_stall_minutes = ""; },
         "watchdog_stall_minutes", Json(20)},
        // Typed text that is no number is kept as typed (the start refuses it).
        {"StallText", [](ControlValues& v) { v.entry_stall_minutes = "abc"; },
         "watchdog_stall_minutes", Json("abc")},
        {"AfterRun", [](ControlValues& v) { v.var_after_run_action = "sleep"; }, "after_run_action",
         Json("sleep")},
        {"WebhookTyped",
         [](ControlValues& v) { v.entry_webhook_typed = " https://new.example/hook/NEW "; },
         "notify_webhook", Json("https://new.example/hook/NEW")},
        // Cleared (the entry's 清除), no webhook is sent.
        {"WebhookCleared", [](ControlValues& v) { v.entry_webhook_typed = ""; }, "notify_webhook",
         Json("")},
    };
    // All five settings differ from what the window shows for absent keys, so a save that reset a
    // neighbouring entry would be noticed.
    const std::string file_text =
        R"({"schedule_stop_after_minutes": 120, "schedule_stop_at": "06:30",
            "watchdog_stall_minutes": 20, "after_run_action": "close",
            "notify_webhook": "https://old.example/hook/OLD"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file(), file_text);
        start();
        // Read after start(), so that defaults added by the load don't count as changes.
        const Json before = saved();
        controls_.update(c.edit);
        ASSERT_TRUE(settings_.save_config());
        // Comparing the whole file proves both that the edit arrived and that no other key moved.
        Json expected = before;
        expected[c.key] = c.stored;
        EXPECT_EQ(saved(), expected);
    }
}

}  // namespace
}  // namespace korvane
