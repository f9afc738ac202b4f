#include "recognition/match_core.h"

#include <gtest/gtest.h>

#include <memory>

#include "matcher_fixture.h"
#include "recognition/ladder_memo.h"

namespace korvane {
namespace {

using testing::noise;
using testing::paste;
using testing::resized;

// The core alone: a frame, one template at several scales and a threshold, no capture.
TEST(MatchCore, FirstHittingScaleAndItsCentreInFramePixels) {
    const cv::Mat templ = noise(40, 30, 7, 1);
    cv::Mat frame(300, 400, CV_8UC1, cv::Scalar(90));
    paste(frame, resized(templ, 1.2), 200, 100);
    const auto image = std::make_shared<const cv::Mat>(templ);
    const double scales[] = {1.0, 1.2, 0.8};

    PreparedImage prepared(frame);
    const LadderMatch hit = match_ladder(prepared, gray_ladder(image, scales, false), 0.9);
    EXPECT_TRUE(hit.hit);
    EXPECT_TRUE(hit.scored);
    EXPECT_EQ(hit.scale, 1.2);
    EXPECT_EQ(hit.mode, MatchMode::plain);
    EXPECT_EQ(hit.centre, (cv::Point{200 + 24, 100 + 18}));
    EXPECT_GT(hit.score, 0.99);

    // Above every score: a miss that reports the best scale and its window.
    const LadderMatch miss = match_ladder(prepared, gray_ladder(image, scales, false), 1.01);
    EXPECT_FALSE(miss.hit);
    EXPECT_TRUE(miss.scored);
    EXPECT_EQ(miss.scale, 1.2);
    EXPECT_EQ(miss.centre, hit.centre);
}

TEST(MatchCore, InvertedTemplateOnlyWhenAsked) {
    const cv::Mat templ = noise(40, 30, 8, 1);
    cv::Mat inverted;
    cv::bitwise_not(templ, inverted);
    cv::Mat frame(200, 200, CV_8UC1, cv::Scalar(90));
    paste(frame, inverted, 50, 60);
    const auto image = std::make_shared<const cv::Mat>(templ);
    const double scales[] = {1.0};

    PreparedImage prepared(frame);
    EXPECT_FALSE(match_ladder(prepared, gray_ladder(image, scales, false), 0.9).hit);
    const LadderMatch found = match_ladder(prepared, gray_ladder(image, scales, true), 0.9);
    EXPECT_TRUE(found.hit);
    EXPECT_EQ(found.mode, MatchMode::inverted);
    EXPECT_EQ(found.centre, (cv::Point{50 + 20, 60 + 15}));
}

TEST(MatchCore, NothingScoredAndBadInputs) {
    cv::Mat frame(100, 100, CV_8UC1, cv::Scalar(90));
    PreparedImage prepared(frame);
    // Templates that do not fit are skipped: nothing scored, no error.
    const auto big = std::make_shared<const cv::Mat>(noise(120, 20, 9, 1));
    const double scales[] = {1.0};
    const LadderMatch none = match_ladder(prepared, gray_ladder(big, scales, false), 0.5);
    EXPECT_FALSE(none.scored);
    EXPECT_TRUE(none.error.empty());
    EXPECT_EQ(none.centre, (cv::Point{-1, -1}));

    // A colour template against a gray frame cannot be matched: the error comes back.
    TemplateLadder colour;
    colour.scales = {1.0};
    colour.entries.push_back(LadderEntry{noise(20, 20, 10, 3), cv::Mat(), false});
    const LadderMatch failed = match_ladder(prepared, colour, 0.5);
    EXPECT_FALSE(failed.hit);
    EXPECT_FALSE(failed.error.empty());
}

TEST(MatchCore, MaskedLadderMatchesTheOpaquePixelsOnly) {
    const cv::Mat colour = noise(40, 30, 11, 3);
    cv::Mat alpha(30, 40, CV_8UC1, cv::Scalar(255));
    alpha(cv::Rect(0, 0, 40, 10)).setTo(0);  // the top third is transparent
    std::vector<cv::Mat> channels;
    cv::split(colour, channels);
    channels.push_back(alpha);
    cv::Mat bgra;
    cv::merge(channels, bgra);
    cv::Mat frame(150, 150, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::Mat shown = colour.clone();
    shown(cv::Rect(0, 0, 40, 10)).setTo(cv::Scalar(0, 0, 255));  // a background of its own
    paste(frame, shown, 70, 40);
    const double scales[] = {1.0};

    const TemplateLadder ladder = masked_ladder(bgra, scales);
    ASSERT_EQ(ladder.entries.size(), 1u);
    EXPECT_EQ(ladder.entries[0].templ.channels(), 3);
    EXPECT_EQ(ladder.entries[0].mask.type(), CV_8UC1);
    PreparedImage prepared(frame);
    const LadderMatch found = match_ladder(prepared, ladder, 0.95);
    EXPECT_TRUE(found.hit);
    EXPECT_EQ(found.centre, (cv::Point{70 + 20, 40 + 15}));
}

// The memo hands back an outcome only for the very pixels it was computed on: a frame that
// differs in one pixel, another template, another threshold or the reference backend are
// searched afresh, and what it keeps stays within its limits.
TEST(MatchCore, MemoReusesOutcomesOfIdenticalPixelsOnly) {
    const cv::Mat templ = noise(40, 30, 9, 1);
    const auto image = std::make_shared<const cv::Mat>(templ);
    const double scales[] = {1.0, 0.9};
    const cv::Mat blank(200, 240, CV_8UC1, cv::Scalar(90));
    cv::Mat shown = blank.clone();
    paste(shown, templ, 100, 50);
    LadderMemo memo;
    auto search = [&](const cv::Mat& frame, double threshold, std::int64_t* maps = nullptr) {
        PreparedImage prepared(frame);
        const LadderMatch m =
            match_ladder(prepared, gray_ladder(image, scales, false), threshold, &memo);
        if (maps != nullptr) {
            *maps = prepared.stats().maps;
        }
        return m;
    };

    std::int64_t maps = -1;
    EXPECT_FALSE(search(blank, 0.9, &maps).hit);
    EXPECT_EQ(maps, 2);
    EXPECT_FALSE(search(blank.clone(), 0.9, &maps).hit);
    EXPECT_EQ(maps, 0) << "an identical frame is not searched again";

    // The same frame with the template in it: one pixel differs at first, then all of it.
    cv::Mat one_pixel = blank.clone();
    one_pixel.at<std::uint8_t>(199, 239) = 91;
    EXPECT_FALSE(search(one_pixel, 0.9, &maps).hit);
    EXPECT_EQ(maps, 2);
    const LadderMatch hit = search(shown, 0.9, &maps);
    EXPECT_TRUE(hit.hit);
    EXPECT_EQ(hit.centre, (cv::Point{120, 65}));
    const LadderMatch again = search(shown.clone(), 0.9, &maps);
    EXPECT_EQ(maps, 0);
    EXPECT_TRUE(again.hit);
    EXPECT_EQ(again.centre, hit.centre);
    EXPECT_EQ(again.score, hit.score);
    // Another threshold, another template or the oracle backend: searched afresh.
    EXPECT_FALSE(search(shown, 1.01, &maps).hit);
    EXPECT_EQ(maps, 2);
    {
        const auto other = std::make_shared<const cv::Mat>(noise(40, 30, 10, 1));
        PreparedImage prepared(shown);
        EXPECT_FALSE(match_ladder(prepared, gray_ladder(other, scales, false), 0.9, &memo).hit);
        EXPECT_EQ(prepared.stats().maps, 2);
    }
    {
        PreparedImage reference(shown, MatchOptions{.backend = MatchBackend::reference});
        EXPECT_TRUE(match_ladder(reference, gray_ladder(image, scales, false), 0.9, &memo).hit);
    }

    LadderMemo small(LadderMemoLimits{.max_entries = 2, .max_bytes = 1 << 20});
    for (int i = 0; i < 4; ++i) {
        cv::Mat frame = blank.clone();
        frame.at<std::uint8_t>(0, i) = 0;
        PreparedImage prepared(frame);
        (void)match_ladder(prepared, gray_ladder(image, scales, false), 0.9, &small);
    }
    EXPECT_EQ(small.size(), 2u);
    EXPECT_LE(small.bytes(), std::size_t{1} << 20);
}

// A capture that differs from the memo's last miss only in a band of rows: the memo searches
// only the rows around the band when it can show that nothing else can hit, and the decision,
// scale and place are those of a full search in every case of the table.
TEST(MatchCore, MemoSearchesOnlyChangedRowsAndDecidesAsTheFullSearch) {
    const cv::Mat templ = noise(40, 30, 11, 1);
    const auto image = std::make_shared<const cv::Mat>(templ);
    const double scales[] = {1.0, 0.9, 1.1};
    cv::Mat base(360, 320, CV_8UC1);
    cv::randu(base, 60, 120);
    // A bar drawn into rows 20 .. 29 from the left up to `fill` columns, like a progress bar.
    auto with_bar = [&](int fill) {
        cv::Mat f = base.clone();
        cv::rectangle(f, cv::Rect(0, 20, fill, 10), cv::Scalar(250), cv::FILLED);
        return f;
    };
    struct Step {
        const char* what;
        cv::Mat frame;
        double threshold;
        bool band_only;  // searched over the changed rows alone
    };
    cv::Mat shown_in_band = with_bar(120);
    paste(shown_in_band, templ, 200, 5);  // meets rows 20 .. 29
    cv::Mat shown_far = with_bar(130);
    paste(shown_far, templ, 150, 300);  // far from the bar's rows
    cv::Mat half = with_bar(140);
    cv::randu(half.rowRange(100, 360), 0, 256);
    const Step steps[] = {
        {"first frame: a full search", with_bar(100), 0.8, false},
        {"the bar grows: its rows only", with_bar(110), 0.8, true},
        {"the template appears in the bar's rows: the full search decides", shown_in_band, 0.8,
         false},
        {"the bar grows again after a hit: its rows only, against the last miss", with_bar(120),
         0.8, true},
        {"the template appears far from the band: a full search", shown_far, 0.8, false},
        {"most rows change: a full search", half, 0.8, false},
        {"another threshold: a full search", with_bar(150), 0.3, false},
        {"the bar grows at that threshold: its rows only", with_bar(160), 0.3, true},
    };
    LadderMemo memo;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        PreparedImage fresh(step.frame);
        const LadderMatch expected =
            match_ladder(fresh, gray_ladder(image, scales, false), step.threshold);
        PreparedImage prepared(step.frame);
        const LadderMatch got = match_ladder(prepared, gray_ladder(image, scales, false),
                                             step.threshold, &memo, MissDetail::decision_only);
        EXPECT_EQ(got.hit, expected.hit);
        if (expected.hit) {
            EXPECT_EQ(got.scale, expected.scale);
            EXPECT_EQ(got.centre, expected.centre);
            EXPECT_EQ(got.score, expected.score);
        }
        EXPECT_EQ(prepared.stats().maps == 0, step.band_only);
        // A caller that needs a miss's best score gets the full search's.
        if (!expected.hit) {
            const LadderMatch best = match_ladder(prepared, gray_ladder(image, scales, false),
                                                  step.threshold, &memo, MissDetail::best);
            EXPECT_EQ(best.score, expected.score);
            EXPECT_EQ(best.centre, expected.centre);
        }
    }
}

// A capture that differs from the memo's last miss in a few places: the memo searches only
// the areas around the changed cells when the bounds of the last miss show that nothing
// else can hit. The decision, scale, place and score are those of a fresh full search in
// every case, with and without the inverted template.
TEST(MatchCore, MemoSearchesOnlyAroundChangedCellsAndDecidesAsTheFullSearch) {
    const cv::Mat templ = noise(40, 30, 13, 1);
    const auto image = std::make_shared<const cv::Mat>(templ);
    const double scales[] = {1.0, 0.9, 1.1};
    cv::Mat base(400, 640, CV_8UC1);
    cv::randu(base, 60, 120);
    struct Patch {
        cv::Rect rect;
        int value;
    };
    auto with = [&](std::initializer_list<Patch> patches) {
        cv::Mat f = base.clone();
        for (const Patch& p : patches) {
            cv::rectangle(f, p.rect, cv::Scalar(p.value), cv::FILLED);
        }
        return f;
    };
    cv::Mat inverted_templ;
    cv::subtract(cv::Scalar::all(255), templ, inverted_templ);
    cv::Mat shown = with({{{50, 300, 10, 10}, 250}});
    paste(shown, templ, 400, 200);
    cv::Mat shown_inverted = with({{{50, 300, 10, 10}, 250}});
    paste(shown_inverted, inverted_templ, 300, 250);
    // All but the template's last four columns (or rows), then all of it: the change meets
    // the hitting window only at its right (or bottom) edge, in cells right of (or below)
    // its top left corner.
    cv::Mat but_columns = base.clone();
    paste(but_columns, templ.colRange(0, 36), 230, 120);
    cv::Mat but_rows = base.clone();
    paste(but_rows, templ.rowRange(0, 26), 230, 120);
    cv::Mat whole = base.clone();
    paste(whole, templ, 230, 120);
    cv::Mat most = base.clone();
    cv::randu(most.rowRange(50, 400), 0, 256);
    struct Step {
        const char* what;
        cv::Mat frame;
        double threshold;
        bool area_only;           // searched around the changed cells alone
        bool area_only_inverted;  // the same with the inverted template tried
    };
    const Step steps[] = {
        {"first frame: a full search", base, 0.8, false, false},
        {"a patch in the middle", with({{{300, 180, 20, 20}, 250}}), 0.8, true, true},
        {"a patch at the bottom right corner", with({{{620, 385, 20, 15}, 250}}), 0.8, true, true},
        {"a patch at the top left corner", with({{{0, 0, 30, 12}, 0}}), 0.8, true, true},
        {"two patches whose areas overlap",
         with({{{100, 100, 20, 20}, 250}, {{150, 110, 20, 20}, 0}}), 0.8, true, true},
        {"the template appears in a changed area: the full search decides", shown, 0.8, false,
         false},
        {"a patch after the hit, against the last miss", with({{{50, 300, 10, 10}, 250}}), 0.8,
         true, true},
        {"the inverted template appears: it hits only when tried", shown_inverted, 0.8, true,
         false},
        {"most of the frame changes: a full search", most, 0.8, false, false},
        {"nearly the template at another threshold: a full search", but_columns, 0.99, false,
         false},
        {"its last columns complete it: the full search decides", whole, 0.99, false, false},
        {"nearly the template at a third threshold: a full search", but_rows, 0.98, false, false},
        {"its last rows complete it: the full search decides", whole, 0.98, false, false},
    };
    for (const bool inverted : {false, true}) {
        LadderMemo memo;
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.what) + (inverted ? " (inverted tried)" : ""));
            const TemplateLadder ladder = gray_ladder(image, scales, inverted);
            PreparedImage fresh(step.frame);
            const LadderMatch expected = match_ladder(fresh, ladder, step.threshold);
            PreparedImage prepared(step.frame);
            const LadderMatch got =
                match_ladder(prepared, ladder, step.threshold, &memo, MissDetail::decision_only);
            EXPECT_EQ(got.hit, expected.hit);
            if (expected.hit) {
                EXPECT_EQ(got.scale, expected.scale);
                EXPECT_EQ(got.mode, expected.mode);
                EXPECT_EQ(got.centre, expected.centre);
                EXPECT_EQ(got.score, expected.score);
            }
            EXPECT_EQ(prepared.stats().maps == 0,
                      inverted ? step.area_only_inverted : step.area_only);
            if (!expected.hit) {
                const LadderMatch best =
                    match_ladder(prepared, ladder, step.threshold, &memo, MissDetail::best);
                EXPECT_EQ(best.score, expected.score);
                EXPECT_EQ(best.centre, expected.centre);
                EXPECT_EQ(best.mode, expected.mode);
            }
        }
    }
}

// The same image object, scales and inversion give the ladder built before, pixel for pixel
// what gray_ladder builds; anything else, or a ladder pushed out by the byte limit, is built
// again.
TEST(MatchCore, GrayLadderCacheReusesOnlyTheSameImageScalesAndInversion) {
    const auto image = std::make_shared<const cv::Mat>(noise(40, 30, 7, 1));
    const auto same_pixels_other_object = std::make_shared<const cv::Mat>(image->clone());
    const double scales[] = {1.0, 1.2, 0.8};
    const double other_scales[] = {1.0, 1.2};
    GrayLadderCache cache;
    const auto first = cache.get(image, scales, true);
    const TemplateLadder built = gray_ladder(image, scales, true);
    ASSERT_EQ(first->entries.size(), built.entries.size());
    for (std::size_t i = 0; i < built.entries.size(); ++i) {
        EXPECT_EQ(cv::norm(first->entries[i].templ, built.entries[i].templ, cv::NORM_INF), 0.0);
        EXPECT_TRUE(first->entries[i].try_inverted);
    }
    EXPECT_EQ(first->scales, built.scales);
    EXPECT_EQ(cache.get(image, scales, true), first);
    EXPECT_NE(cache.get(image, scales, false), first);
    EXPECT_FALSE(cache.get(image, scales, false)->entries[0].try_inverted);
    EXPECT_NE(cache.get(image, other_scales, true), first);
    EXPECT_EQ(cache.get(image, other_scales, true)->entries.size(), 2u);
    EXPECT_NE(cache.get(same_pixels_other_object, scales, true), first);
    EXPECT_EQ(cache.get(image, scales, true), first);  // still held

    // Room for one ladder only: the next one pushes it out.
    std::size_t one = 0;
    for (const LadderEntry& e : built.entries) {
        one += e.templ.total() * e.templ.elemSize();
    }
    GrayLadderCache small(one + one / 2);
    const auto kept = small.get(image, scales, true);
    EXPECT_EQ(small.get(image, scales, true), kept);
    (void)small.get(image, scales, false);
    EXPECT_NE(small.get(image, scales, true), kept);
    EXPECT_LE(small.bytes(), one + one / 2);
    // A ladder above the limit is built and handed out, never kept.
    GrayLadderCache tiny(1);
    EXPECT_NE(tiny.get(image, scales, true), tiny.get(image, scales, true));
    EXPECT_EQ(tiny.bytes(), 0u);
}

}  // namespace
}  // namespace korvane
