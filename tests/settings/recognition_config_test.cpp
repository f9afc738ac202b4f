/*
 * Pins down how a recognition profile is built: the defaults for a key come first, the user's
 * entry under recognition_profiles goes over them field by field, and the overrides of the call go
 * on top. Most results are compared as one line of JSON text, so the order of the fields and the
 * form of the numbers are part of what is checked. The first tests pass a plain Json config; the
 * last one goes through Settings, where a field of the wrong type is also reported in the log.
 */
#include "settings/recognition_config.h"

#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings_fakes.h"
#include "support/json_write.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// Replaces the whole recognition_profiles value without merging, so a test can also put a number,
// a list or null there.
Json config_with_profiles(const Json& profiles) {
    Json c = default_config();
    c["recognition_profiles"] = profiles;
    return c;
}

TEST(RecognitionProfile, DefaultsInTheirOwnOrderAndForm) {
    // The text tells 40 from 40.0, which compare equal as Json values.
    EXPECT_EQ(json_dump_line(get_recognition_profile(default_config(), "race.playevent")),
              R"({"threshold": 0.75, "timeout": 40, "interval": 0.3, "fast_mode": true})");
    EXPECT_EQ(json_dump_line(get_recognition_profile(default_config(), "race.author_prompt")),
              R"({"threshold": 0.68, "timeout": 2.0, "interval": 0.15, "fast_mode": true, )"
              R"("invert_mode": true})");
    EXPECT_EQ(json_dump_line(get_recognition_profile(default_config(), "race.skillcar_like")),
              R"({"timeout": 1.0, "interval": 0.25})");
    EXPECT_EQ(
        json_dump_line(get_recognition_profile(default_config(), "matcher.skillcar_like_combo")),
        R"({"main_threshold": 0.75, "like_threshold": 0.68, "final_threshold": 0.72, )"
        R"("fast_mode": true})");
    EXPECT_EQ(json_dump_line(get_recognition_profile(default_config(), "matcher.uat_menu")),
              R"({"threshold": 0.62, "fast_mode": false})");
    // Adding or removing a default profile means changing this count too.
    EXPECT_EQ(default_recognition_profiles().size(), 32u);
}

TEST(RecognitionProfile, UserEntriesAndCallOverrides) {
    const Json cfg = config_with_profiles({{"race.playevent", {{"timeout", 60}}},
                                           {"cj.exp", {{"threshold", 0.8}, {"note", "mine"}}},
                                           {"custom.key", {{"interval", 0.5}}},
                                           {"buy.ccbrand", 5},
                                           {"buy.carcollection", Json::array({1, 2})}});
    // The user's 60 takes the place of the default 40 without moving the field; the other three
    // fields stay as in the defaults.
    EXPECT_EQ(json_dump_line(get_recognition_profile(cfg, "race.playevent")),
              R"({"threshold": 0.75, "timeout": 60, "interval": 0.3, "fast_mode": true})");
    EXPECT_EQ(json_dump_line(get_recognition_profile(cfg, "cj.exp")),
              R"({"threshold": 0.8, "timeout": 1.2, "interval": 0.3, "fast_mode": true, )"
              R"("note": "mine"})");
    // Entries that are not objects are ignored.
    EXPECT_EQ(get_recognition_profile(cfg, "buy.ccbrand"),
              default_recognition_profiles()["buy.ccbrand"]);
    EXPECT_EQ(get_recognition_profile(cfg, "buy.carcollection"),
              default_recognition_profiles()["buy.carcollection"]);
    // A key missing from the table: the user's fields and the overrides only.
    EXPECT_EQ(json_dump_line(get_recognition_profile(cfg, "custom.key")), R"({"interval": 0.5})");
    // A key found in neither table gives an empty object, not null.
    EXPECT_EQ(get_recognition_profile(cfg, "nothing.here"), Json::object());

    ProfileOverrides o;
    o.timeout = 20;
    // An empty override leaves the profile's own value alone, so interval stays 0.25 below instead
    // of vanishing or turning null.
    o.interval = std::nullopt;
    EXPECT_EQ(json_dump_line(get_recognition_profile(default_config(), "matcher.buy_used_full", o)),
              R"({"threshold": 0.65, "interval": 0.25, "fast_mode": false, "timeout": 20.0})");
    // Clears the timeout of 20 set above; left in, it would win over the user's 60 in the next
    // check.
    o = {};
    o.fast_mode = false;
    o.main_threshold = 0.5;
    // An override of an existing field keeps that field's place, while main_threshold, which this
    // profile lacks, is added at the end.
    EXPECT_EQ(json_dump_line(get_recognition_profile(cfg, "race.playevent", o)),
              R"({"threshold": 0.75, "timeout": 60, "interval": 0.3, "fast_mode": false, )"
              R"("main_threshold": 0.5})");
}

TEST(RecognitionProfile, WrongShapesAreIgnored) {
    for (const Json& profiles :
         {Json(5), Json::array(), Json("x"), Json(nullptr), Json::object()}) {
        EXPECT_EQ(get_recognition_profile(config_with_profiles(profiles), "race.playevent"),
                  default_recognition_profiles()["race.playevent"]);
    }
    Json no_key = default_config();
    no_key.erase("recognition_profiles");
    EXPECT_EQ(get_recognition_profile(no_key, "race.playevent"),
              default_recognition_profiles()["race.playevent"]);
    // The config itself may be something other than an object; looking up a string key in a JSON
    // array would throw, so the shape has to be checked first.
    EXPECT_EQ(get_recognition_profile(Json::array(), "race.playevent"),
              default_recognition_profiles()["race.playevent"]);
}

TEST(RecognitionProfile, ResultIsTheCallersOwn) {
    Json cfg = config_with_profiles({{"race.playevent", {{"timeout", 60}}}});
    Json p = get_recognition_profile(cfg, "race.playevent");
    p["timeout"] = 1;
    p["threshold"] = 0.1;
    EXPECT_EQ(cfg["recognition_profiles"]["race.playevent"], Json({{"timeout", 60}}));
    // The user's entry has no threshold, so 0.75 comes from the defaults: the 0.1 written into the
    // earlier result did not reach them.
    EXPECT_EQ(get_recognition_profile(cfg, "race.playevent")["threshold"], 0.75);
}

TEST(RecognitionProfile, WronglyTypedFieldsWarnOnceThroughTheSettings) {
    testing::TempDir tmp;
    settings_test::RecordingLog log;
    settings_test::RecordingUi ui;
    SharedControlValues controls;
    Settings settings(tmp / "config.json", log, ui, controls);
    testing::write_file(tmp / "config.json",
                        R"({"recognition_profiles": {"race.playevent": )"
                        R"({"threshold": "high", "fast_mode": 1, "timeout": 50}}})");
    settings.load_config();
    // Repeated reads must give the same profile each time without adding to the log.
    for (int i = 0; i < 3; ++i) {
        const Json p = get_recognition_profile(settings, "race.playevent");
        // Fields are judged one by one: "high" and 1 give way to the defaults 0.75 and true, while
        // the valid 50 in the same entry still counts.
        EXPECT_EQ(json_dump_line(p),
                  R"({"threshold": 0.75, "timeout": 50, "interval": 0.3, "fast_mode": true})");
        // The fallback 0.0 differs from the default, so this would fail if the bad field were
        // dropped without the default taking its place.
        EXPECT_DOUBLE_EQ(profile_number(p, "threshold", 0.0), 0.75);
        EXPECT_TRUE(profile_bool(p, "fast_mode", false));
        EXPECT_FALSE(profile_bool(p, "invert_mode", false));
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "警告: 识别配置 race.playevent 的 threshold 类型不正确，已忽略",
                               "警告: 识别配置 race.playevent 的 fast_mode 类型不正确，已忽略"}));
    // A change of the profiles lets the warning come again.
    settings.set_value("recognition_profiles",
                       Json::parse(R"({"race.playevent": {"threshold": "low"}})"));
    (void)get_recognition_profile(settings, "race.playevent");
    // Two earlier lines plus one for threshold; the new entry has no fast_mode, so nothing is said
    // about it.
    EXPECT_EQ(log.lines().size(), 3u);
}

}  // namespace
}  // namespace korvane
