// The user's own reference images: the catalogue kept in step with the searches the flows
// make, a whole capture session on the simulated game at other window sizes followed by a
// verification and a run on the captured set, bad captures flagged, and bad input refused.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_ui.h"
#include "app/images_command.h"
#include "app/korvane_bot.h"
#include "diagnostics/report.h"
#include "flows/new_car.h"
#include "flows/skill_car.h"
#include "game_control/menu.h"
#include "headless/headless_run.h"
#include "imaging/image_codec.h"
#include "recognition/calibration.h"
#include "recognition/image_capture.h"
#include "recognition/image_catalogue.h"
#include "recognition/image_verify.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "settings/recognition_config.h"
#include "sim/factory_templates.h"
#include "sim/layout.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"
#include "support/file_system.h"
#include "testsupport/direct_ui.h"
#include "testsupport/recording_log.h"
#include "testsupport/showcase_rect.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A game window of `client` size on a monitor that holds all of it.
sim::Scenario short_races(platform::Size client) {
    sim::Scenario s;
    s.search_delay = {0.3, 0.0};
    s.client_size = client;
    s.monitors = {{0, 0, std::max(1920, client.width), std::max(1080, client.height)}};
    s.drive_time = 3.0;
    s.skill_points = 60;
    return s;
}

struct CycleRun {
    RunEnding ending{};
    sim::GroundTruth truth;
};

// One race, one purchase and one super wheelspin in virtual time, with the images and
// settings of `app_dir`.
CycleRun run_cycle(const sim::Scenario& scenario, const fs::path& app_dir) {
    testing::HeadlessRunParams params;
    params.scenario = scenario;
    params.app_dir = app_dir;
    params.set_controls = [](ControlValues& v) {
        v.entry_race = "2";
        v.entry_car = "1";
        v.entry_cj = "1";
        v.entry_global_loop = "1";
        v.entry_share = "123456789";
    };
    const testing::HeadlessRun run = testing::run_headless(params);
    return CycleRun{run.ending, run.truth};
}

// The first catalogue image of a screen, whose showcase in the simulated game shows it.
sim::WorldState state_of_screen(std::string_view screen) {
    for (const CatalogueEntry& e : image_catalogue()) {
        if (e.screen == screen) {
            return *sim::showcase_state(std::string(e.file));
        }
    }
    ADD_FAILURE() << "no image for the screen " << screen;
    return {};
}

platform::Rect element_rect(const CatalogueEntry& entry, platform::Size window) {
    return testing::showcase_element_rect(std::string(entry.file), window);
}

// The game window's client area as a grab of the desktop shows it: what the flows and the
// capture command see (black wherever the window reaches past the monitors).
cv::Mat window_grab(sim::World& world, const sim::Scenario& scenario) {
    return world.grab_desktop({scenario.window_position.x, scenario.window_position.y,
                               scenario.client_size.width, scenario.client_size.height});
}

// Every screen of the catalogue as the simulated game shows it in a window of `size`.
std::vector<VerifyFrame> all_screens(platform::Size size) {
    VirtualClock clock;
    const sim::Scenario scenario = short_races(size);
    sim::World world(scenario, clock);
    std::vector<VerifyFrame> frames;
    for (const ScreenInfo& s : catalogue_screens()) {
        world.show_state(state_of_screen(s.id));
        frames.push_back(VerifyFrame{std::string(s.id), window_grab(world, scenario)});
    }
    return frames;
}

std::string failing_rows(const std::vector<VerifyRow>& rows) {
    std::vector<VerifyRow> bad;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(bad),
                 [](const VerifyRow& r) { return r.verdict == Verdict::fail; });
    return verify_table_text(bad);
}

TEST(ImageCatalogue, EveryImageIsAFactoryFileAndEveryFactoryFileIsCatalogued) {
    const std::vector<std::string> factory = sim::factory_template_names();
    std::set<std::string> catalogued;
    for (const CatalogueEntry& e : image_catalogue()) {
        EXPECT_TRUE(catalogued.insert(std::string(e.file)).second) << "twice: " << e.file;
        EXPECT_NE(std::find(factory.begin(), factory.end(), e.file), factory.end()) << e.file;
        EXPECT_NE(find_catalogue_screen(e.screen), nullptr) << e.file;
        EXPECT_FALSE(e.uses.empty()) << e.file;
        for (const std::string_view s : e.must_not_match) {
            EXPECT_NE(find_catalogue_screen(s), nullptr) << e.file << " " << s;
            EXPECT_NE(s, e.screen) << e.file;
        }
        for (const ImageUse& use : e.uses) {
            // The purchase's checks read profiles the user may add; they have no built-in one.
            if (!use.profile.empty() && !use.profile.starts_with("buy.purchase_")) {
                EXPECT_TRUE(default_recognition_profiles().contains(std::string(use.profile)))
                    << e.file << " " << use.profile;
            }
        }
    }
    for (const std::string& name : factory) {
        EXPECT_TRUE(catalogued.count(name)) << "not catalogued: " << name;
    }
}

// Every search has its files, each of which names it; the constants the searches' internals
// still spell (the strict new-car stages, the calibration's anchors, the skill car's pair)
// agree with the catalogue.
TEST(ImageCatalogue, EverySearchHasItsFilesAndTheInternalsAgree) {
    for (std::size_t i = 0; i < kSearchCount; ++i) {
        const auto id = static_cast<SearchId>(i);
        const CatalogueSearch& search = catalogue_search(id);
        ASSERT_FALSE(search.names.empty()) << i;
        EXPECT_EQ(search.info->id, id);
        for (const std::string& name : search.names) {
            const CatalogueEntry* entry = find_catalogue_entry(name);
            ASSERT_NE(entry, nullptr) << name;
            EXPECT_TRUE(std::any_of(entry->uses.begin(), entry->uses.end(), [&](const ImageUse& u) {
                return u.search == id;
            })) << name;
        }
    }
    const auto names = [](SearchId id) { return catalogue_search(id).names; };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(SearchId::menu_anchor), V{kMenuAnchorImage});
    EXPECT_EQ(names(SearchId::vram_race), V{kVramErrorImage});
    EXPECT_EQ(names(SearchId::skillcar_like_combo), (V{kSkillCarImage, kLikeTagImage}));
    EXPECT_EQ(names(SearchId::skillcar_reverse), (V{kSkillCarImage, kLikeTagImage}));
    EXPECT_EQ(fixed_search_params<SearchId::skillcar_reverse>().threshold, kReverseTagThreshold);
    EXPECT_EQ(fixed_search_params<SearchId::skillcar_reverse>().threshold, kReverseCarThreshold);
    EXPECT_EQ(names(SearchId::vehicle_menu), (V{"UandT-w.png", "UandT-b.png"}));
    EXPECT_EQ(names(SearchId::new_car_composite), (V{"newCC.png", "newcartag.png"}));
    EXPECT_EQ(names(SearchId::new_car_strict_tile), V{"newCC.png"});
    EXPECT_EQ(fixed_search_params<SearchId::new_car_strict_tile>().threshold, kStrictCar.card);
    EXPECT_EQ(names(SearchId::new_car_strict_tag), V{"newcartag.png"});
    EXPECT_EQ(fixed_search_params<SearchId::new_car_strict_tag>().threshold, kStrictCar.tag);
    EXPECT_EQ(names(SearchId::new_car_strict_badge), V{"classB600.png"});
    EXPECT_EQ(fixed_search_params<SearchId::new_car_strict_badge>().threshold, kStrictCar.badge);
    std::set<std::string> anchors(std::begin(kCalibrationAnchors), std::end(kCalibrationAnchors));
    const V catalogued = names(SearchId::calibration_anchor);
    EXPECT_EQ(anchors, std::set<std::string>(catalogued.begin(), catalogued.end()));
}

// The values a flow's search takes under the user's settings are those the verification
// takes from the same settings map: a profile's fields replace the fallback's, the inverted
// template only where the search honours it, fixed searches keep their values.
TEST(ImageCatalogue, FlowsAndVerificationTakeTheSameValuesFromTheSettings) {
    testing::TempDir tmp;
    testing::RecordingLog log;
    testing::DirectUi ui;
    SharedControlValues controls;
    Settings settings(tmp / "config.json", log, ui, controls);
    settings.load_config();
    settings.set_value("recognition_profiles", nlohmann::ordered_json::parse(R"({
        "race.eventlab": {"threshold": 0.9, "invert_mode": true},
        "race.author_prompt": {"invert_mode": false, "fast_mode": false},
        "buy.purchase_done": {"timeout": 5},
        "cj.choosecar_quick": {"threshold": 0.64}})"));
    struct Case {
        SearchId id;
        double threshold;
        double timeout;
        bool fast_mode;
        bool invert_mode;
    } cases[] = {
        {SearchId::race_eventlab, 0.9, 5.0, true, false},
        {SearchId::race_author_prompt, 0.68, 2.0, false, false},
        {SearchId::race_blueprint_ready, 0.7, 1.0, false, true},
        {SearchId::buy_purchase_done, 0.75, 5.0, true, false},
        {SearchId::cj_choosecar_left, 0.64, 2.0, false, false},
        {SearchId::vehicle_menu, 0.62, 30.0, false, false},
        {SearchId::menu_anchor, 0.66, 30.0, false, true},
        {SearchId::race_finish, 0.75, 30.0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        const SearchParams p = search_params(c.id, settings);
        EXPECT_EQ(p.threshold, c.threshold);
        EXPECT_EQ(p.timeout, Seconds{c.timeout});
        EXPECT_EQ(p.fast_mode, c.fast_mode);
        EXPECT_EQ(p.invert_mode, c.invert_mode);
    }
    const nlohmann::ordered_json config = settings.snapshot();
    for (const CatalogueEntry& e : image_catalogue()) {
        for (const ImageUse& use : e.uses) {
            if (use.field != ThresholdField::threshold) {
                continue;
            }
            const SearchParams flow = search_params(use.search, settings);
            const SearchParams verify = use_search_params(use, config);
            EXPECT_EQ(flow.threshold, verify.threshold) << e.file;
            EXPECT_EQ(flow.fast_mode, verify.fast_mode) << e.file;
            EXPECT_EQ(flow.invert_mode, verify.invert_mode) << e.file;
        }
    }
    const RecognitionProfile combo = search_profile_values(SearchId::skillcar_like_combo, settings);
    EXPECT_EQ(combo.composite.main_threshold, 0.75);
    EXPECT_EQ(combo.composite.like_threshold, 0.68);
}

TEST(ImageCatalogue, NamesFromTheUserAreCheckedAgainstIt) {
    EXPECT_NE(checked_catalogue_name("UandT-w.png"), nullptr);
    EXPECT_NE(checked_catalogue_name("obstacles/exit-b.png"), nullptr);
    for (const char* bad :
         {"", "nothing.png", "../UandT-w.png", "/etc/passwd", "obstacles/../UandT-w.png",
          "obstacles\\exit-b.png", "C:UandT-w.png", "uandt-w.png"}) {
        EXPECT_EQ(checked_catalogue_name(bad), nullptr) << bad;
    }
}

// The flows search what the catalogue says: every gray search of a whole cycle (recorded by
// the diagnostic trace) names a catalogue image and is made in a region and with a threshold
// the catalogue gives for it.
TEST(ImageCatalogue, EverySearchOfACycleAgreesWithTheCatalogue) {
    testing::TempDir dir;
    const fs::path app = dir / "app";
    fs::create_directories(app);
    testing::write_file(app / "config.json", "{\"diagnostic_mode\": true}");
    const CycleRun run = run_cycle(short_races({1280, 720}), app);
    ASSERT_EQ(run.truth.races_finished, 2);
    ASSERT_EQ(run.truth.cars_bought, 1);

    std::vector<fs::path> events;
    for (const auto& d : fs::directory_iterator(app / "debug" / "diagnostics")) {
        if (fs::exists(d.path() / "events.jsonl")) {
            events.push_back(d.path() / "events.jsonl");
        }
    }
    ASSERT_EQ(events.size(), 1u);
    const auto lines = read_json_lines(testing::read_file(events.front()), false);
    ASSERT_GT(lines.size(), 50u);
    const nlohmann::ordered_json config = nlohmann::ordered_json::object();
    std::set<std::string> searched;
    for (const auto& ev : lines) {
        const std::string names = ev["name"].get<std::string>();
        const std::string region = ev["region"].get<std::string>();
        const double threshold = ev["threshold"].get<double>();
        std::vector<std::string> split;
        for (std::size_t start = 0;;) {
            const auto bar = names.find('|', start);
            split.push_back(names.substr(start, bar - start));
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
        for (const std::string& name : split) {
            searched.insert(name);
            const CatalogueEntry* entry = find_catalogue_entry(name);
            if (entry == nullptr) {
                ADD_FAILURE() << "searched but not catalogued: " << name;
                continue;
            }
            bool agrees = false;
            for (const ImageUse& use : entry->uses) {
                const SearchParams p = use_search_params(use, config);
                agrees =
                    agrees || (use.kind == MatchKind::gray && region_text(use.region) == region &&
                               std::abs(p.threshold - threshold) < 1e-9 &&
                               p.fast_mode == ev["fast_mode"].get<bool>() &&
                               p.invert_mode == ev["invert_mode"].get<bool>());
            }
            EXPECT_TRUE(agrees) << name << " searched in " << region << " at " << threshold
                                << " (fast " << ev["fast_mode"] << ", invert " << ev["invert_mode"]
                                << ") is not a use the catalogue gives";
        }
    }
    // The cycle reaches every task's screens.
    for (const char* name : {"collectionjournal.png", "eventlab.png", "VEI.png", "restart.png",
                             "UandT-w.png", "masterexplorer.png", "clsldcnw.png"}) {
        EXPECT_TRUE(searched.count(name)) << name;
    }
}

// The factory images verify on the screens of a full-size game: each is found where it
// must be and not where it must not.
TEST(ImageVerify, FactoryImagesPassOnTheSimulatedGame) {
    VerifyParams p;
    p.images_dir = testing::source_resources() / "images" / "1080p";
    p.frames = all_screens({1920, 1080});
    const auto rows = verify_reference_images(p);
    EXPECT_TRUE(all_passed(rows)) << failing_rows(rows);
}

class CaptureSession : public ::testing::TestWithParam<platform::Size> {};

// Every factory image is replaced by a capture from a game window of another size; the
// captured set verifies on that game and a cycle plays on it.
TEST_P(CaptureSession, ReplacesEveryImageVerifiesAndPlays) {
    const platform::Size window = GetParam();
    testing::TempDir dir;
    const fs::path app = dir / "app";
    const fs::path images = app / "images" / "1080p";
    const fs::path factory = testing::source_resources() / "images" / "1080p";
    fs::create_directories(images / "obstacles");
    for (const std::string& name : sim::factory_template_names()) {
        fs::copy_file(factory / name, images / name);
    }
    VirtualClock clock;
    const sim::Scenario scenario = short_races(window);
    sim::World world(scenario, clock);

    std::vector<CaptureStep> plan = capture_plan(images, factory);
    ASSERT_EQ(plan.size(), image_catalogue().size());
    int taken = 0;
    while (const auto step = next_capture_step(plan)) {
        world.show_state(state_of_screen(step->screen->id));
        const cv::Mat shot = window_grab(world, scenario);
        ASSERT_EQ(shot.cols, window.width);
        const ReferenceCut cut = cut_reference_image(
            CutParams{shot, element_rect(*step->entry, window), {}, step->entry->needs_alpha});
        ASSERT_TRUE(cut.ok()) << step->entry->file << ": " << cut.error;
        EXPECT_EQ(cut.image.channels(), step->entry->needs_alpha ? 4 : 3);
        const WriteOutcome w =
            write_reference_image(WriteParams{images, std::string(step->entry->file), cut.image});
        ASSERT_TRUE(w.ok()) << w.error;
        ASSERT_TRUE(w.backup.has_value());
        EXPECT_EQ(testing::read_file(*w.backup), testing::read_file(factory / step->entry->file));
        plan = capture_plan(images, factory);
        ++taken;
        ASSERT_LE(taken, static_cast<int>(plan.size())) << "the plan does not advance";
    }
    EXPECT_EQ(taken, static_cast<int>(image_catalogue().size()));
    for (const CaptureStep& s : plan) {
        EXPECT_NE(testing::read_file(images / s.entry->file),
                  testing::read_file(factory / s.entry->file))
            << s.entry->file;
    }

    VerifyParams p;
    p.images_dir = images;
    p.frames = all_screens(window);
    // The scale the calibration finds for this window heads the ladders, as in a run.
    p.preferred_scale = window.width / 1920.0;
    const auto rows = verify_reference_images(p);
    EXPECT_TRUE(all_passed(rows)) << failing_rows(rows);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const VerifyRow& r) {
        return !r.expected && r.verdict == Verdict::pass;
    }));

    const CycleRun run = run_cycle(short_races(window), app);
    EXPECT_EQ(run.ending, RunEnding::kCycleComplete);
    EXPECT_EQ(run.truth.races_finished, 2);
    EXPECT_EQ(run.truth.cars_bought, 1);
    EXPECT_TRUE(run.truth.keys_held.empty());
}

std::string window_size_name(const ::testing::TestParamInfo<platform::Size>& info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

// Both sizes away from the reference frame: a crop scaled up from 1280 x 720 and one scaled
// down from 2560 x 1440 (the larger costs about 100 s of CPU, most of it verifying every image
// at that size).
INSTANTIATE_TEST_SUITE_P(CaptureSession, CaptureSession,
                         ::testing::Values(platform::Size{1280, 720}, platform::Size{2560, 1440}),
                         window_size_name);

// A plain patch and an image cut from the wrong screen are flagged, with the reason.
TEST(ImageVerify, BadCapturesAreFlaggedWithTheReason) {
    const platform::Size window{1280, 720};
    testing::TempDir dir;
    const fs::path images = dir / "images";
    const fs::path factory = testing::source_resources() / "images" / "1080p";
    fs::create_directories(images / "obstacles");
    for (const std::string& name : sim::factory_template_names()) {
        fs::copy_file(factory / name, images / name);
    }
    const std::vector<VerifyFrame> frames = all_screens(window);
    auto frame_of = [&](std::string_view id) {
        for (const auto& f : frames) {
            if (f.screen == id) {
                return f.bgr;
            }
        }
        return cv::Mat();
    };
    // A plain patch for VEI.png: a flat corner of the event-information screen.
    const ReferenceCut plain =
        cut_reference_image(CutParams{frame_of("event_info"), {4, 4, 60, 30}, {}, false});
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(write_reference_image(WriteParams{images, "VEI.png", plain.image}).ok());
    // UandT-w.png cut from the upgrades screen instead of the vehicle menu.
    const CatalogueEntry& clsld = *find_catalogue_entry("clsldcnw.png");
    const ReferenceCut wrong = cut_reference_image(
        CutParams{frame_of("upgrades_tuning"), element_rect(clsld, window), {}, false});
    ASSERT_TRUE(wrong.ok());
    ASSERT_TRUE(write_reference_image(WriteParams{images, "UandT-w.png", wrong.image}).ok());

    VerifyParams p;
    p.images_dir = images;
    p.frames = frames;
    const auto rows = verify_reference_images(p);
    EXPECT_FALSE(all_passed(rows));
    auto failed_with = [&](const std::string& name, const std::string& hint) {
        return std::any_of(rows.begin(), rows.end(), [&](const VerifyRow& r) {
            return r.name == name && r.verdict == Verdict::fail &&
                   std::any_of(r.hints.begin(), r.hints.end(), [&](const std::string& h) {
                       return h.find(hint) != std::string::npos;
                   });
        });
    };
    EXPECT_TRUE(failed_with("VEI.png", "too plain")) << verify_table_text(rows);
    EXPECT_TRUE(failed_with("UandT-w.png", "not found on its own screen 'vehicle_menu'"))
        << verify_table_text(rows);
    EXPECT_TRUE(failed_with("UandT-w.png", "too close to another screen: 'upgrades_tuning'"))
        << verify_table_text(rows);
    // Only the two bad images fail.
    for (const VerifyRow& r : rows) {
        if (r.verdict == Verdict::fail) {
            EXPECT_TRUE(r.name == "VEI.png" || r.name == "UandT-w.png")
                << r.name << verify_table_text({r});
        }
    }
}

// A rectangle of the 1920 x 1080 frame in the pixels of a window of `size`, grown to whole
// pixels.
platform::Rect in_window(const cv::Rect& r, platform::Size size) {
    const double sx = size.width / 1920.0;
    const double sy = size.height / 1080.0;
    const int x0 = static_cast<int>(std::floor(r.x * sx));
    const int y0 = static_cast<int>(std::floor(r.y * sy));
    const int x1 = static_cast<int>(std::ceil((r.x + r.width) * sx));
    const int y1 = static_cast<int>(std::ceil((r.y + r.height) * sy));
    return {x0, y0, x1 - x0, y1 - y0};
}

bool has_hint(const VerifyRow& row, const std::string& hint) {
    return std::any_of(row.hints.begin(), row.hints.end(),
                       [&](const std::string& h) { return h.find(hint) != std::string::npos; });
}

// The composite rows of the pair in `rows`: one per image, the card and its tag together.
std::vector<VerifyRow> pair_rows(const std::vector<VerifyRow>& rows) {
    std::vector<VerifyRow> out;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
                 [](const VerifyRow& r) { return r.kind == MatchKind::composite; });
    return out;
}

// The skill car's tile and its like tag are verified as the race task searches them: together,
// on the car list. A tile cut from a car without the tag is weak, with the reason (the race
// task then finds the car only by its slower search from the tags).
TEST(ImageVerify, TheCarListPairIsVerifiedAsTheRaceSearchesIt) {
    const platform::Size window{1280, 720};
    const sim::Scenario scenario = short_races(window);
    VirtualClock clock;
    sim::World world(scenario, clock);
    world.show_state(state_of_screen("race_car_list"));
    const cv::Mat list = window_grab(world, scenario);
    // In the showcase list the first card is the liked skill car and the third a car without
    // the tag.
    const cv::Rect tag = sim::kCardLikeOffset + sim::card_rect(0).tl();
    struct Case {
        const char* label;
        int tile_card;
        bool passes;
    };
    for (const Case& c : {Case{"both from the skill car", 0, true},
                          Case{"tile of a car without the tag", 2, false}}) {
        SCOPED_TRACE(c.label);
        testing::TempDir dir;
        const fs::path images = dir / "images";
        fs::create_directories(images);
        const ReferenceCut tile = cut_reference_image(
            CutParams{list, in_window(sim::card_rect(c.tile_card), window), {}, false});
        const ReferenceCut like =
            cut_reference_image(CutParams{list, in_window(tag, window), {}, false});
        ASSERT_TRUE(tile.ok() && like.ok());
        ASSERT_TRUE(write_reference_image(WriteParams{images, "skillcar.png", tile.image}).ok());
        ASSERT_TRUE(write_reference_image(WriteParams{images, "liketag.png", like.image}).ok());
        VerifyParams p;
        p.images_dir = images;
        p.frames = {VerifyFrame{"race_car_list", list}};
        const auto rows = pair_rows(verify_reference_images(p));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].name, "skillcar.png");
        EXPECT_EQ(rows[1].name, "liketag.png");
        for (const VerifyRow& row : rows) {
            EXPECT_EQ(row.found, c.passes) << verify_table_text(rows);
            EXPECT_NE(row.verdict, Verdict::fail) << verify_table_text(rows);
            if (!c.passes) {
                EXPECT_EQ(row.verdict, Verdict::weak);
            }
            EXPECT_DOUBLE_EQ(row.threshold, 0.72);
            if (c.passes) {
                // The centre of the skill car's card, in window pixels.
                const platform::Rect card = in_window(sim::card_rect(0), window);
                ASSERT_TRUE(row.position.has_value());
                EXPECT_NEAR(row.position->x, card.x + card.width / 2, 3);
                EXPECT_NEAR(row.position->y, card.y + card.height / 2, 3);
            } else {
                EXPECT_FALSE(row.position.has_value());
                EXPECT_TRUE(has_hint(row, "is not found as the car list is searched"))
                    << verify_table_text(rows);
            }
        }
    }
}

// A tile image that matches one card best while the tag is on another, similar card: the race
// task would click the other card, and verification says so.
TEST(ImageVerify, APairThatPicksAnotherCardThanTheTileFails) {
    cv::RNG rng(7);
    cv::Mat card(100, 150, CV_8UC3);
    rng.fill(card, cv::RNG::UNIFORM, 0, 255);
    cv::Mat tag(20, 30, CV_8UC3);
    rng.fill(tag, cv::RNG::UNIFORM, 0, 255);
    cv::Mat similar = card.clone();
    cv::Mat shade(card.size(), CV_8UC3);
    rng.fill(shade, cv::RNG::NORMAL, 0, 30);
    similar += shade;
    tag.copyTo(similar(cv::Rect(110, 70, tag.cols, tag.rows)));
    cv::Mat screen(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    card.copyTo(screen(cv::Rect(100, 100, card.cols, card.rows)));
    similar.copyTo(screen(cv::Rect(500, 100, card.cols, card.rows)));

    testing::TempDir dir;
    const fs::path images = dir / "images";
    fs::create_directories(images);
    ASSERT_TRUE(write_reference_image(WriteParams{images, "skillcar.png", card}).ok());
    ASSERT_TRUE(write_reference_image(WriteParams{images, "liketag.png", tag}).ok());
    VerifyParams p;
    p.images_dir = images;
    p.frames = {VerifyFrame{"race_car_list", screen}};
    const auto rows = pair_rows(verify_reference_images(p));
    ASSERT_EQ(rows.size(), 2u);
    for (const VerifyRow& row : rows) {
        EXPECT_EQ(row.verdict, Verdict::fail) << verify_table_text(rows);
        ASSERT_TRUE(row.position.has_value());
        EXPECT_EQ(*row.position, (platform::Point{575, 150}));
        EXPECT_TRUE(has_hint(row,
                             "the pair picks the card at 575,150, but skillcar.png alone "
                             "matches best at 175,150"))
            << verify_table_text(rows);
    }
}

// A game window that reaches past the monitor is grabbed black there: the images the flows
// search in that part are not found, and verification says why.
TEST(ImageVerify, AWindowPastTheMonitorIsNamedInTheHint) {
    const platform::Size window{2560, 1440};
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "monitor holds the window" : "monitor of 1920 x 1080");
        sim::Scenario scenario = short_races(window);
        if (!fits) {
            scenario.monitors = {{0, 0, 1920, 1080}};
        }
        VirtualClock clock;
        sim::World world(scenario, clock);
        world.show_state(state_of_screen("start_prompt"));
        VerifyParams p;
        p.images_dir = testing::source_resources() / "images" / "1080p";
        p.frames = {VerifyFrame{"start_prompt", window_grab(world, scenario)}};
        const auto rows = verify_reference_images(p);
        const auto start = std::find_if(rows.begin(), rows.end(),
                                        [](const VerifyRow& r) { return r.name == "start.png"; });
        ASSERT_NE(start, rows.end());
        if (fits) {
            EXPECT_EQ(start->verdict, Verdict::pass) << verify_table_text(rows);
        } else {
            EXPECT_EQ(start->verdict, Verdict::fail);
            EXPECT_TRUE(has_hint(*start, "of the region '左下' is pure black in this screenshot"))
                << verify_table_text(rows);
        }
    }
}

// Bad input through the command: a clear message, the exit status, and no file changed.
struct BadInputCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* message;
};

class ImagesCommandBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(ImagesCommandBadInput, RefusesAndWritesNothing) {
    const BadInputCase& c = GetParam();
    testing::TempDir dir;
    const fs::path app = dir / "app";
    const fs::path images = app / "images" / "1080p";
    VirtualClock clock;
    sim::World world(short_races({1280, 720}), clock);
    sim::SimPlatform sim_platform(world, clock);
    platform::Platform bundle = sim_platform.bundle();
    // The factory images in place first, as the start-up leaves them.
    fs::create_directories(images / "obstacles");
    const fs::path factory = testing::source_resources() / "images" / "1080p";
    for (const std::string& name : sim::factory_template_names()) {
        fs::copy_file(factory / name, images / name);
    }
    const std::string before = testing::read_file(images / "UandT-w.png");

    std::vector<std::string> args = c.args;
    const bool unwritable = std::string(c.label) == "UnwritableFolder";
    if (unwritable) {
        // The image folder is a file: nothing can be written there, whoever runs the test.
        fs::rename(images, app / "images" / "moved");
        testing::write_file(images, "not a folder");
    }
    std::ostringstream out;
    std::ostringstream err;
    ImagesEnvironment env;
    env.platform = &bundle;
    env.clock = &clock;
    env.app_dir = app;
    env.internal_dir = testing::source_resources();
    env.show_screen = [&](const std::string& screen) { world.show_state(state_of_screen(screen)); };
    env.out = &out;
    env.err = &err;
    const ParsedImagesCommand parsed = parse_images_command(args);
    int status = 2;
    std::string message = parsed.error;
    if (parsed.options) {
        status = run_images_command(*parsed.options, env);
        message = err.str();
    }
    EXPECT_EQ(status, c.status) << out.str() << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (unwritable) {
        EXPECT_EQ(testing::read_file(images), "not a folder");
    } else {
        EXPECT_EQ(testing::read_file(images / "UandT-w.png"), before);
        EXPECT_FALSE(fs::exists(app / "images" / "1080p-backup"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImagesCommandBadInput, ImagesCommandBadInput,
    ::testing::Values(BadInputCase{"CropOutsideTheWindow",
                                   {"capture", "--name", "UandT-w.png", "--rect",
                                    "1200,600,200,200"},
                                   2,
                                   "lies outside the game window (1280 x 720)"},
                      BadInputCase{"ZeroSizedRectangle",
                                   {"capture", "--name", "UandT-w.png", "--rect", "10,10,0,40"},
                                   2,
                                   "has no pixels"},
                      BadInputCase{"NotFourNumbers",
                                   {"capture", "--name", "UandT-w.png", "--rect", "10,10,40"},
                                   2,
                                   "needs x,y,w,h"},
                      BadInputCase{"NameOutsideTheCatalogue",
                                   {"capture", "--name", "../config.json", "--rect", "10,10,40,40"},
                                   2,
                                   "is not a reference image Korvane uses"},
                      BadInputCase{"UnwritableFolder",
                                   {"capture", "--name", "UandT-w.png", "--rect", "10,10,40,40"},
                                   1,
                                   "cannot create the folder"}),
    [](const auto& info) { return std::string(info.param.label); });

// One good capture through the command: the file replaced, the old one kept, and the check
// on its own screen printed.
TEST(ImagesCommand, CapturesFromTheSimulatedGameWindow) {
    testing::TempDir dir;
    const fs::path app = dir / "app";
    VirtualClock clock;
    const platform::Size window{2560, 1440};
    sim::World world(short_races(window), clock);
    sim::SimPlatform sim_platform(world, clock);
    platform::Platform bundle = sim_platform.bundle();
    std::ostringstream out;
    std::ostringstream err;
    ImagesEnvironment env;
    env.platform = &bundle;
    env.clock = &clock;
    env.app_dir = app;
    env.internal_dir = testing::source_resources();
    env.show_screen = [&](const std::string& screen) { world.show_state(state_of_screen(screen)); };
    env.out = &out;
    env.err = &err;
    const platform::Rect r = element_rect(*find_catalogue_entry("UandT-w.png"), window);
    const std::string rect = std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                             std::to_string(r.width) + "," + std::to_string(r.height);
    const auto parsed = parse_images_command({"capture", "--name", "UandT-w.png", "--rect", rect});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(run_images_command(*parsed.options, env), 0) << out.str() << err.str();
    const fs::path file = app / "images" / "1080p" / "UandT-w.png";
    const fs::path factory = testing::source_resources() / "images" / "1080p" / "UandT-w.png";
    EXPECT_NE(testing::read_file(file), testing::read_file(factory));
    EXPECT_EQ(testing::read_file(app / "images" / "1080p-backup" / "UandT-w.1.png"),
              testing::read_file(factory));
    const cv::Mat written = imaging::read_image_file(file, imaging::DecodeMode::Unchanged);
    EXPECT_NEAR(written.cols, r.width * 1920.0 / 2560.0, 1.0);
    EXPECT_NE(out.str().find("the upgrades-and-tuning entry"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("PASS"), std::string::npos) << out.str();
}

// The transparent parts of an alpha image land in the right place of the scaled image.
TEST(ImageCapture, TransparentPartsAreScaledWithTheCrop) {
    cv::Mat window(720, 1280, CV_8UC3, cv::Scalar(40, 80, 120));
    const ReferenceCut cut =
        cut_reference_image(CutParams{window, {100, 100, 64, 32}, {{100, 100, 32, 32}}, true});
    ASSERT_TRUE(cut.ok()) << cut.error;
    ASSERT_EQ(cut.image.channels(), 4);
    EXPECT_EQ(cut.image.cols, 96);
    EXPECT_EQ(cut.image.rows, 48);
    EXPECT_EQ(cut.image.at<cv::Vec4b>(10, 10)[3], 0);
    EXPECT_EQ(cut.image.at<cv::Vec4b>(10, 80)[3], 255);
    const ReferenceCut outside =
        cut_reference_image(CutParams{window, {100, 100, 64, 32}, {{400, 400, 10, 10}}, true});
    EXPECT_NE(outside.error.find("does not lie in the crop"), std::string::npos);
}

}  // namespace
}  // namespace korvane
