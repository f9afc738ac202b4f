/*
 * Checks how recognition settings become typed parameters, first from a single JSON object and
 * then through Settings. typed_profile runs on parsed text with a fallback whose values differ
 * from the ones in the text, so a kept fallback can be told from a converted field. search_profile
 * then runs over a Settings object on a temporary folder, where built-in values, a stored user
 * entry, call overrides and a fallback meet, and the recorded log shows what the lookups reported.
 */
#include "recognition/search_params.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recognition_fakes.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "testsupport/direct_ui.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// A profile's fields become the typed values; a field it lacks, or holds with another type,
// keeps the caller's fallback.
TEST(SearchParamsFromProfile, FieldsOrTheirFallbacks) {
    const RecognitionProfile fallback{.search = {.threshold = 0.5,
                                                 .timeout = Seconds{9},
                                                 .interval = Seconds{0.7},
                                                 .fast_mode = false,
                                                 .invert_mode = true},
                                      .composite = {.main_threshold = 0.1,
                                                    .like_threshold = 0.2,
                                                    .final_threshold = 0.3,
                                                    .fast_mode = false}};
    struct Case {
        const char* profile;
        SearchParams search;
        // One fast_mode key feeds both structs: the second case sets it to true and expects true
        // in search and in composite.
        CompositeParams composite;
    } cases[] = {
        {R"({})", fallback.search, fallback.composite},
        {R"({"threshold": 0.8, "timeout": 4, "interval": 0.25, "fast_mode": true,
             "invert_mode": false})",
         {0.8, Seconds{4}, Seconds{0.25}, true, false},
         {0.1, 0.2, 0.3, true}},
        // Wrong types count as absent: a number needs a number, a mode a boolean.
        {R"({"threshold": "0.8", "timeout": true, "fast_mode": 1, "invert_mode": null})",
         fallback.search, fallback.composite},
        {R"({"main_threshold": 0.75, "like_threshold": 0.68, "final_threshold": 0.72})",
         fallback.search,
         {0.75, 0.68, 0.72, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        // An integer counts as a number here, so a timeout of 4 becomes Seconds{4}.
        const RecognitionProfile p = typed_profile(Json::parse(c.profile), fallback);
        EXPECT_EQ(p.search.threshold, c.search.threshold);
        EXPECT_EQ(p.search.timeout, c.search.timeout);
        EXPECT_EQ(p.search.interval, c.search.interval);
        EXPECT_EQ(p.search.fast_mode, c.search.fast_mode);
        EXPECT_EQ(p.search.invert_mode, c.search.invert_mode);
        EXPECT_EQ(p.composite.main_threshold, c.composite.main_threshold);
        EXPECT_EQ(p.composite.like_threshold, c.composite.like_threshold);
        EXPECT_EQ(p.composite.final_threshold, c.composite.final_threshold);
        EXPECT_EQ(p.composite.fast_mode, c.composite.fast_mode);
    }
}

// Built-in values, the user's entry, then the caller's overrides; a wrongly typed user field
// is warned about once and the built-in value stands.
TEST(SearchParamsFromProfile, MergedFromTheSettings) {
    testing::TempDir tmp;
    testing::RecordingLog log;
    testing::DirectUi ui;
    SharedControlValues controls;
    // settings is declared after the log, ui and controls it is given; locals are destroyed in
    // reverse order, so it goes before them.
    Settings settings(tmp / "config.json", log, ui, controls);
    settings.load_config();
    settings.set_value("recognition_profiles",
                       Json{{"race.author_prompt", {{"timeout", 5}, {"threshold", "high"}}}});

    const SearchParams author = search_profile(settings, "race.author_prompt");
    EXPECT_EQ(author.threshold, 0.68);
    EXPECT_EQ(author.timeout, Seconds{5});
    EXPECT_EQ(author.interval, Seconds{0.15});
    EXPECT_TRUE(author.invert_mode);
    // without_invert returns a changed copy: author itself keeps invert_mode, and the user's
    // timeout of 5 carries over into the copy.
    EXPECT_FALSE(author.without_invert().invert_mode);
    EXPECT_EQ(author.without_invert().timeout, author.timeout);

    ProfileOverrides overrides;
    // The override beats the user's 5 seconds. The call below is also the second lookup of the
    // badly typed entry, which matters for the warning count at the end.
    overrides.timeout = 1.5;
    EXPECT_EQ(search_profile(settings, "race.author_prompt", {}, overrides).timeout, Seconds{1.5});
    // A key without built-in values takes the fallback whole.
    const SearchParams unknown =
        search_profile(settings, "no.such.key", {.threshold = 0.9, .fast_mode = false});
    EXPECT_EQ(unknown.threshold, 0.9);
    EXPECT_FALSE(unknown.fast_mode);

    int warnings = 0;
    for (const std::string& line : log.lines()) {
        // Each exact match adds 1. The key was looked up twice, so a total of 1 shows that the
        // second lookup did not warn again.
        warnings += line == "警告: 识别配置 race.author_prompt 的 threshold 类型不正确，已忽略";
    }
    EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace korvane
