/*
 * Checks the template images on disk against screens drawn by the simulator, both where an image
 * must be found and where it must not. A showcase state for an image name is laid out and
 * rendered, the image is loaded, and the two go to OpenCV's normalised correlation, whose highest
 * score is held against a bound. The score is computed only between pictures of the same channel
 * count, so both sides first pass through the same grey or BGR conversion. Later tests repeat this
 * at other window sizes and, through the engine's own search, over a wide list of screens. The
 * tests keep no state between them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <span>

#include "engine/match_engine.h"
#include "imaging/image_codec.h"
#include "sim/catalogue.h"
#include "sim/factory_templates.h"
#include "sim/layout.h"
#include "sim/renderer.h"
#include "sim/world.h"
#include "support/clock.h"
#include "testsupport/source_tree.h"

namespace korvane::sim {
namespace {

namespace fs = std::filesystem;

fs::path image_dir() {
    return korvane::testing::source_resources() / "images" / "1080p";
}

// Takes three or four channels only, as cvtColor throws on a picture that is already grey. Alpha
// is dropped rather than applied, so transparent pixels still count with whatever colour they
// store.
cv::Mat gray(const cv::Mat& img) {
    cv::Mat out;
    cv::cvtColor(img, out, img.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return out;
}

// Slides the template over every position where it fits entirely and returns the highest score, at
// most 1.
double best(const cv::Mat& screen, const cv::Mat& tmpl) {
    // matchTemplate needs the template to fit inside the picture, so one that is too wide or too
    // tall gets -1, which is under every bound used here.
    if (tmpl.cols > screen.cols || tmpl.rows > screen.rows) {
        return -1.0;
    }
    cv::Mat scores;
    cv::matchTemplate(screen, tmpl, scores, cv::TM_CCOEFF_NORMED);
    double mx = 0;
    cv::minMaxLoc(scores, nullptr, &mx);
    return mx;
}

// A picture without alpha comes back as the same cv::Mat data, not a copy, so callers must not
// draw into the result.
cv::Mat bgr_of(const cv::Mat& img) {
    if (img.channels() != 4) {
        return img;
    }
    cv::Mat out;
    cv::cvtColor(img, out, cv::COLOR_BGRA2BGR);
    return out;
}

// The layout comes from the same state as the picture, which is why rectangles taken from
// layout_screen(s) can be used to cut pieces out of it.
cv::Mat render(const WorldState& s) {
    return render_screen(s, layout_screen(s));
}

// Unchanged keeps a fourth channel when the file has one; the alpha test and the channel
// comparison with a fresh cut both depend on that.
cv::Mat load(const std::string& name) {
    return imaging::read_image_file(image_dir() / name, imaging::DecodeMode::Unchanged);
}

// The region of a screen where an element of `tmpl` sits, grown by a margin.
cv::Mat element_area(const WorldState& s, const std::string& tmpl, int margin) {
    cv::Mat pic = render(s);
    for (const auto& e : layout_screen(s)) {
        if (e.tmpl == tmpl) {
            // The margin is added on both sides, so a 100 px wide element with a margin of 40
            // gives 180 px. Near an edge the rectangle can start below zero, and the intersection
            // cuts it back to the picture, since OpenCV refuses a region that reaches outside.
            cv::Rect r(e.rect.x - margin, e.rect.y - margin, e.rect.width + 2 * margin,
                       e.rect.height + 2 * margin);
            // The clone gives the caller its own small picture instead of a view that keeps the
            // whole screen in memory.
            return pic(r & cv::Rect(0, 0, pic.cols, pic.rows)).clone();
        }
    }
    // An empty picture means the layout has no element with this template; callers that assert on
    // it stop there instead of matching against nothing.
    return {};
}

TEST(FactoryImages, EveryCommittedImageIsFoundOnTheScreenThatShowsIt) {
    for (const auto& name : factory_template_names()) {
        SCOPED_TRACE(name);
        cv::Mat committed = load(name);
        ASSERT_FALSE(committed.empty()) << "missing " << (image_dir() / name);
        // Cuts the same template again from the current drawing code. Size and channels are
        // asserted first because cv::norm needs two pictures of the same shape, and an infinity
        // norm of 0 then means that no channel of any pixel differs. A change to how an element is
        // drawn therefore fails here until the images are exported again.
        cv::Mat fresh = cut_template(name);
        ASSERT_EQ(committed.size(), fresh.size());
        ASSERT_EQ(committed.channels(), fresh.channels());
        EXPECT_EQ(cv::norm(committed, fresh, cv::NORM_INF), 0.0) << "re-run export-templates";
        // Searched around the element (a full-screen search finds at least this score).
        std::string base =
            name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        // Layout elements carry the bare file name, while a template name may have a folder in
        // front: "a/b.png" is loaded under its full name but looked up as "b.png".
        cv::Mat screen = element_area(*showcase_state(name), base, 40);
        ASSERT_FALSE(screen.empty());
        EXPECT_GE(best(gray(screen), gray(committed)), 0.95);
        EXPECT_GE(best(screen, bgr_of(committed)), 0.95);
    }
}

// The corner must be fully transparent and the centre fully opaque, with more than half but not
// all of the pixels opaque. An alpha channel that was lost, inverted or filled in breaks at least
// one of these.
TEST(FactoryImages, AlphaImagesAreTransparentAroundTheElement) {
    for (const char* name : {"collectionjournal.png", "carcollection.png"}) {
        SCOPED_TRACE(name);
        cv::Mat img = load(name);
        ASSERT_EQ(img.channels(), 4);
        std::vector<cv::Mat> ch;
        cv::split(img, ch);
        EXPECT_EQ(ch[3].at<uchar>(0, 0), 0);
        EXPECT_EQ(ch[3].at<uchar>(img.rows / 2, img.cols / 2), 255);
        int opaque = cv::countNonZero(ch[3]);
        EXPECT_GT(opaque, img.total() / 2);
        EXPECT_LT(opaque, static_cast<int>(img.total()));
        // Matched with the alpha channel as the mask, as the transparent matcher does.
        cv::Mat screen = element_area(*showcase_state(name), name, 40);
        cv::Mat scores;
        // With alpha as the mask, the pixels around the element carry no weight, so the background
        // that shows there on screen cannot lower the score.
        cv::matchTemplate(screen, bgr_of(img), scores, cv::TM_CCOEFF_NORMED, ch[3]);
        double mx = 0;
        cv::minMaxLoc(scores, nullptr, &mx);
        EXPECT_GE(mx, 0.95);
    }
}

// One image paired with a screen where it must not be found; the note only labels a failure.
struct Negative {
    std::string tmpl;
    WorldState screen;
    std::string note;
};

TEST(FactoryImages, ImagesStayBelowTheFloorOnScreensThatMustNotShowThem) {
    std::vector<Negative> cases;
    cases.push_back({"racenotfound.png", *showcase_state("VEI.png"), "event information"});
    cases.push_back({"VEI.png", *showcase_state("racenotfound.png"), "not-found notice"});
    {
        // Each state is a copy that is edited before it is stored, so the cars stay the same and
        // only the flag behind the tag changes. A high score would then come from something other
        // than the tag.
        WorldState used = *showcase_state("newCC.png");
        for (auto& c : used.cars) {
            c.is_new = false;
        }
        cases.push_back({"newcartag.png", used, "used copies only"});
        cases.push_back({"newcartag.png", *showcase_state("skillcar.png"), "liked cars"});
        WorldState fresh = *showcase_state("newCC.png");
        for (auto& c : fresh.cars) {
            c.liked = false;
        }
        cases.push_back({"liketag.png", fresh, "new copies"});
    }
    {
        WorldState other = *showcase_state("skillcar.png");
        for (auto& c : other.cars) {
            c.liked = false;
        }
        // Clearing the likes is not enough, since the car itself would still be listed; the first
        // car is also swapped for another model.
        other.cars.front().model = *find_model("tsuru_hoshi");
        cases.push_back({"skillcar.png", other, "no skill car on screen"});
    }
    {
        WorldState vram = *showcase_state("VRAMNE.png");
        cases.push_back({"SPNE.png", vram, "error screen"});
        cases.push_back({"VRAMNE.png", *showcase_state("SPNE.png"), "skill points notice"});
    }
    cases.push_back({"start.png", *showcase_state("startw.png"), "white variant"});
    {
        // The purchase's other dialogs: a refused or unfinished purchase is not a done one.
        for (ScreenId other :
             {ScreenId::PurchaseOptions, ScreenId::PurchaseConfirm, ScreenId::PurchaseRefused}) {
            // Only the screen differs from the state that does show the image, so the cars and all
            // other values are the same in each of these cases.
            WorldState s = *showcase_state("purchasedone.png");
            s.screen = other;
            cases.push_back({"purchasedone.png", s, std::string(screen_name(other))});
        }
        cases.push_back({"purchasedone.png", *showcase_state("consumablecar.png"), "car list"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl + " on " + c.note);
        cv::Mat screen = render(c.screen);
        cv::Mat t = load(c.tmpl);
        EXPECT_LT(best(gray(screen), gray(t)), 0.6);
        // total() counts pixels, not bytes: a 200x199 image (39800) is also checked in colour, a
        // 200x200 one (40000) in grey only.
        if (t.total() < 40000) {
            EXPECT_LT(best(screen, bgr_of(t)), 0.6);
        }
    }
}

TEST(FactoryImages, PairsOnOneScreenScoreLowOnEachOther) {
    struct Pair {
        const char* a;
        const char* b;
    } pairs[] = {
        {"likeauthor.png", "dislikeauthor.png"},
        {"skillcarbrand.png", "CCbrand.png"},
        {"designpaint-w.png", "UandT-w.png"},
        {"restart.png", "continue-w.png"},
    };
    for (const auto& p : pairs) {
        // Each pair is tried both ways: the first round looks for a where b sits, the second for b
        // where a sits.
        for (int flip = 0; flip < 2; ++flip) {
            std::string mine = flip ? p.b : p.a;
            std::string other = flip ? p.a : p.b;
            SCOPED_TRACE(mine + " on " + other);
            // A margin of 8 adds 16 px to each dimension, so away from the screen edges a template
            // of the element's own size is tried at 17 x 17 positions, which allows for a small
            // shift between the two.
            cv::Mat area = element_area(*showcase_state(other), other, 8);
            ASSERT_FALSE(area.empty());
            cv::Mat t = load(mine);
            EXPECT_LT(best(gray(area), gray(t)), 0.6);
        }
    }
}

TEST(FactoryImages, EachBrandEntryMatchesOnlyItself) {
    WorldState s = *showcase_state("CCbrand.png");
    cv::Mat screen = gray(render(s));
    for (const char* name : {"skillcarbrand.png", "CCbrand.png"}) {
        cv::Mat t = gray(load(name));
        for (const auto& e : layout_screen(s)) {
            // Skips everything that is not a brand entry, and the entry that the image was made
            // for.
            if (e.id != "brand" || e.tmpl == name) {
                continue;
            }
            // This rectangle is not clipped to the screen as in element_area, so brand entries
            // have to stay at least 6 px from every edge or taking the region throws.
            cv::Rect r(e.rect.x - 6, e.rect.y - 6, e.rect.width + 12, e.rect.height + 12);
            EXPECT_LT(best(screen(r), t), 0.6) << name << " on brand " << e.index;
        }
    }
}

TEST(FactoryImages, NewTileScoresBelowItsOwnTileWhenUsed) {
    // The strict new-car check leans on the tag; the whole tile of a used copy still looks
    // like the car, but without the tag and badge slot it must score clearly lower.
    WorldState used = *showcase_state("newCC.png");
    for (auto& c : used.cars) {
        c.is_new = false;
    }
    cv::Mat t = load("newCC.png");
    // The image goes in as loaded, so newCC.png has to have three channels like the rendered
    // screen.
    double on_used = best(render(used), t);
    double on_new = best(render(*showcase_state("newCC.png")), t);
    EXPECT_GE(on_new, 0.95);
    // The bound is relative to the score on the new tile: if that is 0.99, the used one must stay
    // under 0.94.
    EXPECT_LT(on_used, on_new - 0.05);
}

}  // namespace
}  // namespace korvane::sim

namespace korvane::sim {
namespace {

TEST(FactoryImages, ScaledTemplatesFindElementsInOtherWindowSizes) {
    struct Case {
        platform::Size client;
        const char* image;
        ScreenId screen;
        int tab;
    } cases[] = {
        {{1280, 720}, "eventlab.png", ScreenId::PauseMenu, 4},
        {{1600, 900}, "start.png", ScreenId::StartPrompt, 0},
        {{2560, 1440}, "restart.png", ScreenId::Results, 0},
        {{1600, 900}, "VEI.png", ScreenId::EventInfo, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        VirtualClock clock;
        Scenario s;
        s.client_size = c.client;
        World world(s, clock);
        // The pause menu is reached by key presses in a running world, which tests the world's own
        // scaled frame. The other screens are rendered at full size and shrunk or enlarged to the
        // client size here, and their tab value is not used.
        if (c.screen == ScreenId::PauseMenu) {
            world.tap("esc");
            for (int i = 0; i < c.tab; ++i) {
                world.tap("pagedown");
            }
        }
        cv::Mat frame;
        if (c.screen == ScreenId::PauseMenu) {
            frame = world.frame();
        } else {
            WorldState shown = *showcase_state(c.image);
            cv::resize(render(shown), frame, cv::Size(c.client.width, c.client.height), 0, 0,
                       cv::INTER_AREA);
        }
        // The images belong to a 1920 px wide screen, so 1280 gives a factor of 0.667 and 2560
        // gives 1.333. One factor serves both axes because every size in the table is 16:9; a size
        // of another shape would need more than this.
        double f = static_cast<double>(c.client.width) / 1920.0;
        cv::Mat t = load(c.image);
        cv::Mat scaled;
        cv::resize(t, scaled, cv::Size(), f, f, cv::INTER_AREA);
        // The bound is lower than the 0.95 used at full size because screen and template are
        // resampled separately, on different pixel grids, and no longer agree exactly.
        EXPECT_GE(best(gray(frame), gray(scaled)), 0.85);
    }
}

}  // namespace
}  // namespace korvane::sim

namespace korvane::sim {
namespace {

// The screens the super-wheelspin flow and the skill-car switch pass through or may land on
// instead, with the menus' cursor on each entry.
std::vector<std::pair<std::string, WorldState>> screens_met() {
    std::vector<std::pair<std::string, WorldState>> out;
    for (const char* name :
         {"horizon6.png", "collectionjournal.png", "BNandUC.png", "eventlab.png",
          "buyandsell-w.png", "buyandsell-b.png", "spraycar-w.png", "EXPwU.png", "SPNE.png",
          "VRAMNE.png", "newCC.png", "skillcar.png", "rc.png", "CCbrand.png", "exit-b.png",
          "consumablecar.png", "purchasedone.png", "start.png"}) {
        out.emplace_back(std::string("showcase of ") + name, *showcase_state(name));
    }
    // Starts from a plain state of the given screen, lets the caller change it, and stores a copy
    // under a label that appears in failure messages.
    auto add = [&](const std::string& what, ScreenId screen, auto&& edit) {
        WorldState s = base_state(screen);
        edit(s);
        out.emplace_back(what, s);
    };
    for (int tab = 0; tab < kPauseTabs; ++tab) {
        add("pause menu tab " + std::to_string(tab), ScreenId::PauseMenu,
            [&](WorldState& s) { s.menu_tab = tab; });
    }
    for (int i = 0; i < kVehicleMenuEntries; ++i) {
        add("vehicle menu at " + std::to_string(i), ScreenId::VehicleMenu,
            [&](WorldState& s) { s.vehicle_cursor = i; });
    }
    for (int i = 0; i < 3; ++i) {
        add("design and paint at " + std::to_string(i), ScreenId::DesignPaint,
            [&](WorldState& s) { s.design_cursor = i; });
        add("upgrades and tuning at " + std::to_string(i), ScreenId::UpgradesTuning,
            [&](WorldState& s) { s.tuning_cursor = i; });
    }
    add("fresh mastery grid", ScreenId::CarMastery, [](WorldState&) {});
    // The edit reaches for the first car, so the base state of this screen must own at least one.
    add("mastery grid, path walked", ScreenId::CarMastery,
        [](WorldState& s) { s.cars.front().mastery = 0x3223; });
    return out;
}

// Runs every image in the table against every screen from screens_met() except those that show it
// or a colour variant of it. A new screen in that list is covered for all images at once; a new
// image needs a floor of its own.
TEST(FactoryImages, FlowImagesStayBelowTheirThresholdOnEveryScreenThatDoesNotShowThem) {
    // The images by which the super-wheelspin flow and the skill-car switch confirm where the
    // game is, with the lowest threshold they are searched at less the calibration's largest
    // lowering (0.08): a screen that does not show an image must score under that, or a
    // confirm could pass on the wrong screen.
    const std::map<std::string, double> floors = {
        {"BNandUC.png", 0.57},
        {"buyandsell-w.png", 0.60},
        {"buyandsell-b.png", 0.60},
        {"designpaint-w.png", 0.54},
        {"designpaint-b.png", 0.54},
        {"choosecar.png", 0.54},
        {"choosecar-b.png", 0.54},
        {"CCbrand.png", 0.67},
        {"spraycar-w.png", 0.60},
        {"UandT-w.png", 0.54},
        {"UandT-b.png", 0.54},
        {"clsldcnw.png", 0.60},
        {"clsldcnb.png", 0.60},
        {"EXPwU.png", 0.67},
        {"SPNE.png", 0.58},
        {"skillcarbrand.png", 0.68},
        {"rc.png", 0.62},
    };
    // The colour variants of one element stand for each other.
    auto variants = [](const std::string& a, const std::string& b) {
        // Reduces a file name to what its variants share: ".png" goes first, then at most one
        // suffix. The hyphenated suffixes must be tried first: "UandT-w" becomes "UandT", whereas
        // "w" alone would leave "UandT-". "clsldcnw" and "clsldcnb" both become "clsldcn", and
        // "choosecar" stays as it is and so equals the stem of "choosecar-b".
        auto stem = [](std::string n) {
            n = n.substr(0, n.size() - 4);
            for (const char* suffix : {"-w", "-b", "w", "b"}) {
                const std::string sfx = suffix;
                if (n.size() > sfx.size() &&
                    n.compare(n.size() - sfx.size(), sfx.size(), sfx) == 0) {
                    return n.substr(0, n.size() - sfx.size());
                }
            }
            return n;
        };
        return stem(a) == stem(b);
    };
    const auto screens = screens_met();
    // Every screen is rendered and prepared once and reused for all images. The three lists share
    // one index, so they must be filled in the same order.
    std::vector<cv::Mat> grays;
    for (const auto& entry : screens) {
        grays.push_back(gray(render(entry.second)));
    }
    std::vector<std::unique_ptr<PreparedImage>> prepared;
    for (const cv::Mat& g : grays) {
        prepared.push_back(std::make_unique<PreparedImage>(g));
    }
    for (const auto& [name, floor] : floors) {
        const cv::Mat t = gray(load(name));
        cv::Mat inverted;
        cv::bitwise_not(t, inverted);
        // rfind from position 0 is a prefix test, so it covers both buyandsell images.
        const bool tries_inverted =
            name == "spraycar-w.png" || name == "SPNE.png" || name.rfind("buyandsell", 0) == 0;
        for (std::size_t i = 0; i < screens.size(); ++i) {
            const WorldState& state = screens[i].second;
            bool shown = false;
            for (const auto& e : layout_screen(state)) {
                // Elements without a template are passed over, and one variant is enough to count
                // the image as shown.
                shown |= !e.tmpl.empty() && variants(e.tmpl, name);
            }
            if (shown) {
                continue;
            }
            SCOPED_TRACE(name + " on " + screens[i].first);
            // The engine decides "nothing reaches the floor" without a full score map in
            // most windows; the plain OpenCV score is computed only to report a failure.
            const LadderEntry entry{t, {}, tries_inverted};
            // The search gets a ladder of one entry and the floor as its threshold, so a hit means
            // that the score was reached. The error is checked before the hit, because a search
            // that failed must not pass for one that found nothing.
            const LadderOutcome outcome =
                prepared[i]->search(std::span<const LadderEntry>(&entry, 1), floor);
            ASSERT_TRUE(outcome.error.empty()) << outcome.error;
            EXPECT_FALSE(outcome.hit) << "plain " << best(grays[i], t) << ", inverted "
                                      << best(grays[i], inverted) << ", floor " << floor;
        }
    }
}

}  // namespace
}  // namespace korvane::sim
