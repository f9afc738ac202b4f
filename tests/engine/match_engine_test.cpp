#include "engine/match_engine.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/detail/buffer_pool.h"
#include "testsupport/match_oracle.h"

namespace korvane {
namespace {

using testing::oracle::blurred;
using testing::oracle::brute_score;
using testing::oracle::darkened;
using testing::oracle::engine_options;
using testing::oracle::expect_agrees_with_reference;
using testing::oracle::expect_same_decision;
using testing::oracle::gray_of;
using testing::oracle::isa_name;
using testing::oracle::kEngineIsas;
using testing::oracle::kFastLadder;
using testing::oracle::ladder_of;
using testing::oracle::reference_options;
using testing::oracle::resized;

cv::Mat brute_map(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask) {
    cv::Mat map(image.rows - templ.rows + 1, image.cols - templ.cols + 1, CV_32F);
    for (int y = 0; y < map.rows; ++y) {
        for (int x = 0; x < map.cols; ++x) {
            map.at<float>(y, x) = static_cast<float>(brute_score(image, templ, mask, {x, y}));
        }
    }
    return map;
}

// ---------------------------------------------------------------------------------------
// A synthetic game-like screen: a vertical gradient, flat panels, buttons with labels,
// text-like strokes and a little noise.
cv::Mat make_screen(cv::Size size, std::uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat screen(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        const double f = static_cast<double>(y) / size.height;
        screen.row(y).setTo(cv::Scalar(40 + 60 * f, 30 + 40 * f, 20 + 90 * f));
    }
    const double unit = size.width / 160.0;
    for (int i = 0; i < 6; ++i) {
        const int w = static_cast<int>(rng.uniform(20, 60) * unit);
        const int h = static_cast<int>(rng.uniform(10, 30) * unit);
        const cv::Point tl(rng.uniform(0, size.width - w), rng.uniform(0, size.height - h));
        cv::rectangle(screen, cv::Rect(tl, cv::Size(w, h)),
                      cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                      cv::FILLED);
    }
    const char* labels[] = {"START", "EVENT", "CAR 7", "BUY", "OK", "BACK"};
    for (int i = 0; i < 6; ++i) {
        const cv::Point org(rng.uniform(0, size.width - static_cast<int>(40 * unit)),
                            rng.uniform(static_cast<int>(10 * unit), size.height));
        cv::rectangle(screen,
                      cv::Rect(org + cv::Point(-2, static_cast<int>(-9 * unit)),
                               cv::Size(static_cast<int>(36 * unit), static_cast<int>(12 * unit))),
                      cv::Scalar(200, 200, 200), cv::FILLED);
        cv::putText(screen, labels[i], org, cv::FONT_HERSHEY_SIMPLEX, 0.3 * unit,
                    cv::Scalar(20, 20, 160), std::max(1, static_cast<int>(unit / 2)));
    }
    for (int i = 0; i < 40; ++i) {
        const cv::Point a(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Point b = a + cv::Point(rng.uniform(-8, 8) * static_cast<int>(unit),
                                          rng.uniform(-3, 3) * static_cast<int>(unit));
        cv::line(screen, a, b, cv::Scalar(250, 250, 250), 1);
    }
    cv::Mat noise(size, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 3);
    screen += noise;
    return screen;
}

const std::vector<double> kFullLadder = {1.0,   1.2,   1.188, 1.212, 0.99, 1.01, 0.75, 0.742, 0.758,
                                         0.995, 1.005, 0.985, 1.015, 0.97, 1.03, 0.95, 1.05,  0.92,
                                         1.08,  0.9,   1.1,   0.88,  1.12, 0.85, 1.15, 0.8,   0.7};

// ---------------------------------------------------------------------------------------
// Score maps against ground truth on small images.

struct MapCase {
    std::string name;
    bool colour;
    bool masked;
    int variant;  // 0 plain screen, 1 blurred, 2 darkened, 3 low-contrast template,
                  // 4 flat-panel template, 5 gradient template
    // Widths that are not whole registers leave windows and columns to the kernels' tails.
    cv::Size image_size = {160, 120};
    int templ_width = 31;
};

class ScoreMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(ScoreMapTest, EngineMapIsWithinToleranceOfBruteForce) {
    const MapCase& c = GetParam();
    cv::Mat screen = make_screen(c.image_size, 7);
    if (c.variant == 1) {
        screen = blurred(screen);
    } else if (c.variant == 2) {
        screen = darkened(screen);
    }
    cv::Mat image = c.colour ? screen : gray_of(screen);
    const int cut_x = std::min(50, c.image_size.width - c.templ_width);
    cv::Mat templ = image(cv::Rect(cut_x, 40, c.templ_width, 17)).clone();
    if (c.variant == 3) {
        templ.convertTo(templ, -1, 0.03, 120);  // a few grey levels only
    } else if (c.variant == 4) {
        templ.setTo(cv::Scalar::all(90));
        templ(cv::Rect(10, 5, 3, 3)).setTo(cv::Scalar::all(91));
    } else if (c.variant == 5) {
        for (int x = 0; x < templ.cols; ++x) {
            templ.col(x).setTo(cv::Scalar::all(60 + 4 * x));
        }
        image(cv::Rect(100, 80, 31, 17)).setTo(cv::Scalar::all(0));
        for (int x = 0; x < templ.cols; ++x) {
            image(cv::Rect(100 + x, 80, 1, 17)).setTo(cv::Scalar::all(62 + 4 * x));
        }
    }
    cv::Mat mask;
    if (c.masked) {
        mask = cv::Mat(templ.size(), CV_8UC1, cv::Scalar(255));
        cv::circle(mask, {4, 4}, 4, cv::Scalar(0), cv::FILLED);
        mask(cv::Rect(25, 0, 6, 17)).setTo(0);
    }
    const cv::Mat truth = brute_map(image, templ, mask);
    const ScorePeak b = find_peak(truth);
    for (const EngineIsa isa : kEngineIsas) {
        SCOPED_TRACE(isa_name(isa));
        cv::Mat engine;
        std::string error;
        ASSERT_TRUE(match_score_map(image, templ, mask, engine, engine_options(2, isa), &error))
            << error;
        ASSERT_EQ(engine.size(), truth.size());
        ASSERT_EQ(engine.type(), CV_32F);
        double worst = 0;
        for (int y = 0; y < truth.rows; ++y) {
            for (int x = 0; x < truth.cols; ++x) {
                const float e = engine.at<float>(y, x);
                ASSERT_TRUE(std::isfinite(e)) << "at " << x << "," << y;
                worst = std::max(worst, std::fabs(static_cast<double>(e) - truth.at<float>(y, x)));
            }
        }
        EXPECT_LT(worst, 1e-4);
        const ScorePeak a = find_peak(engine);
        EXPECT_EQ(a.location, b.location);
        EXPECT_NEAR(a.score, b.score, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, ScoreMapTest,
    ::testing::Values(
        MapCase{"gray", false, false, 0}, MapCase{"gray_blurred", false, false, 1},
        MapCase{"gray_dark", false, false, 2}, MapCase{"gray_low_contrast", false, false, 3},
        MapCase{"gray_flat_panel", false, false, 4}, MapCase{"gray_gradient", false, false, 5},
        MapCase{"colour", true, false, 0}, MapCase{"colour_dark", true, false, 2},
        MapCase{"colour_low_contrast", true, false, 3}, MapCase{"masked_gray", false, true, 0},
        MapCase{"masked_colour", true, true, 0}, MapCase{"masked_colour_blurred", true, true, 1},
        MapCase{"masked_colour_low_contrast", true, true, 3},
        MapCase{"masked_flat_panel", false, true, 4},
        // 157 columns: five after the last eight of a gray row slide; 134 windows: one group of
        // four and two single windows after the last eight.
        MapCase{"gray_odd_width", false, false, 0, {157, 120}, 24},
        MapCase{"colour_odd_width", true, false, 2, {157, 120}, 27},
        // Six windows a row: fewer than one register of eight.
        MapCase{"gray_narrower_than_a_register", false, false, 1, {36, 120}, 31}),
    [](const auto& info) { return info.param.name; });

TEST(MatchEngine, FlatCasesFollowTheDefinedScores) {
    cv::Mat image(40, 60, CV_8UC1, cv::Scalar(100));
    cv::randu(image(cv::Rect(30, 0, 30, 40)), 0, 255);
    cv::Mat textured(8, 8, CV_8UC1);
    cv::randu(textured, 0, 255);
    const cv::Mat flat(8, 8, CV_8UC1, cv::Scalar(7));
    cv::Mat mask(8, 8, CV_8UC1, cv::Scalar(255));
    mask(cv::Rect(0, 0, 4, 4)) = 0;

    cv::Mat ref;
    cv::matchTemplate(image, textured, ref, cv::TM_CCOEFF_NORMED, mask);
    EXPECT_FALSE(std::isfinite(ref.at<float>(5, 5)));
    // The peak of the reference's map skips its NaNs.
    EXPECT_TRUE(std::isfinite(find_peak(ref).score));
    for (const EngineIsa isa : kEngineIsas) {
        SCOPED_TRACE(isa_name(isa));
        cv::Mat map;
        // A flat window scores 0 without a mask...
        ASSERT_TRUE(match_score_map(image, textured, {}, map, engine_options(2, isa)));
        EXPECT_EQ(map.at<float>(5, 5), 0.0f);
        // ...and with one, where cv::matchTemplate gives NaN.
        ASSERT_TRUE(match_score_map(image, textured, mask, map, engine_options(2, isa)));
        EXPECT_EQ(map.at<float>(5, 5), 0.0f);
        // A flat template scores 1 everywhere without a mask, 0 with one.
        ASSERT_TRUE(match_score_map(image, flat, {}, map, engine_options(2, isa)));
        EXPECT_EQ(cv::countNonZero(map != 1.0f), 0);
        ASSERT_TRUE(match_score_map(image, flat, mask, map, engine_options(2, isa)));
        EXPECT_EQ(cv::countNonZero(map), 0);
    }
}

TEST(MatchEngine, RepeatedTilesAndWholeFrameTieToTheFirstPosition) {
    cv::Mat tile(12, 14, CV_8UC1);
    cv::randu(tile, 0, 255);
    cv::Mat image(60, 90, CV_8UC1, cv::Scalar(30));
    const std::vector<cv::Point> at = {{70, 5}, {3, 40}, {40, 40}, {20, 10}};
    for (cv::Point p : at) {
        tile.copyTo(image(cv::Rect(p, tile.size())));
    }
    const std::vector<LadderEntry> ladder = {{255 - tile, {}, true}};
    for (const EngineIsa isa : kEngineIsas) {
        SCOPED_TRACE(isa_name(isa));
        PreparedImage prepared(image, engine_options(2, isa));
        ScorePeak peak;
        ASSERT_TRUE(prepared.best(tile, {}, peak));
        EXPECT_EQ(peak.score, 1.0);
        EXPECT_EQ(peak.location, cv::Point(70, 5));  // first in row-major order

        // Inverted copies tie the same way on the inverted side.
        const LadderOutcome out = prepared.search(ladder, 0.99);
        ASSERT_TRUE(out.hit);
        EXPECT_EQ(out.mode, MatchMode::inverted);
        EXPECT_EQ(out.score, 1.0);
        EXPECT_EQ(out.location, cv::Point(70, 5));

        // The template equal to the whole frame.
        ASSERT_TRUE(prepared.best(image, {}, peak));
        EXPECT_EQ(peak.score, 1.0);
        EXPECT_EQ(peak.location, cv::Point(0, 0));
    }
}

// ---------------------------------------------------------------------------------------
// Ladder searches: the engine against the reference path.

struct LadderCase {
    std::string name;
    cv::Size size;
    bool colour;
    bool inverted;
    bool masked;
    bool full;
    int variant;  // 0 plain, 1 blurred, 2 darkened
    double threshold;
    // A live frame: the capture gets fresh noise (0-3 on every byte) after the template was
    // cut, as a running game changes every pixel of every frame.
    bool live = false;
};

class LadderTest : public ::testing::TestWithParam<LadderCase> {};

TEST_P(LadderTest, EngineDecidesAsTheReference) {
    const LadderCase& c = GetParam();
    cv::Mat screen = make_screen(c.size, 11);
    // The reference image as it was cut at another scale.
    const cv::Rect cut(c.size.width * 3 / 10, c.size.height * 4 / 10, c.size.width / 8,
                       c.size.height / 14);
    cv::Mat templ_bgr = resized(screen(cut).clone(), 1.0 / 1.2);
    if (c.variant == 1) {
        screen = blurred(screen);
    } else if (c.variant == 2) {
        screen = darkened(screen);
    }
    cv::Mat image = c.colour ? screen : gray_of(screen);
    cv::Mat templ = c.colour ? templ_bgr : gray_of(templ_bgr);
    if (c.inverted) {
        // The screen shows the picture with dark and light swapped.
        cv::Mat region = image(cut);
        cv::Mat swapped = 255 - region;
        swapped.copyTo(region);
    }
    if (c.live) {
        cv::Mat noise(image.size(), image.type());
        cv::RNG(77).fill(noise, cv::RNG::UNIFORM, 0, 4);
        image = image + noise;
    }
    cv::Mat mask;
    if (c.masked) {
        mask = cv::Mat(templ.size(), CV_8UC1, cv::Scalar(255));
        cv::ellipse(mask, {templ.cols / 2, templ.rows / 2}, {templ.cols / 5, templ.rows / 3}, 0, 0,
                    360, cv::Scalar(0), cv::FILLED);
    }
    const auto ladder = ladder_of(templ, c.full ? kFullLadder : kFastLadder, c.inverted, mask);
    expect_same_decision(image, ladder, c.threshold, "at threshold");
    expect_same_decision(image, ladder, 0.999, "miss");
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, LadderTest,
    ::testing::Values(
        LadderCase{"gray_fast", {320, 180}, false, false, false, false, 0, 0.8},
        LadderCase{"gray_full_blurred", {320, 180}, false, false, false, true, 1, 0.8},
        LadderCase{"gray_full_dark", {400, 225}, false, false, false, true, 2, 0.8},
        LadderCase{"inverted_fast", {320, 180}, false, true, false, false, 0, 0.8},
        LadderCase{"inverted_full_dark", {320, 180}, false, true, false, true, 2, 0.8},
        LadderCase{"colour_fast", {320, 180}, true, false, false, false, 0, 0.8},
        LadderCase{"colour_full_blurred", {320, 180}, true, false, false, true, 1, 0.8},
        LadderCase{"masked_fast", {320, 180}, true, false, true, false, 0, 0.7},
        LadderCase{"masked_full_dark", {320, 180}, true, false, true, true, 2, 0.7},
        LadderCase{"masked_gray_fast", {320, 180}, false, false, true, false, 1, 0.7},
        LadderCase{"gray_1080p", {1920, 1080}, false, false, false, false, 0, 0.8},
        LadderCase{"inverted_1080p_dark", {1920, 1080}, false, true, false, false, 2, 0.8},
        LadderCase{"gray_fast_live", {320, 180}, false, false, false, false, 0, 0.8, true},
        LadderCase{"inverted_full_dark_live", {320, 180}, false, true, false, true, 2, 0.8, true},
        LadderCase{"colour_fast_live", {320, 180}, true, false, false, false, 0, 0.8, true},
        LadderCase{"masked_fast_live", {320, 180}, true, false, true, false, 0, 0.7, true},
        LadderCase{"masked_gray_fast_live", {320, 180}, false, false, true, false, 1, 0.7, true},
        LadderCase{"gray_1080p_live", {1920, 1080}, false, false, false, false, 0, 0.8, true}),
    [](const auto& info) { return info.param.name; });

TEST(MatchEngineLadder, FirstHitInLadderOrderWinsWithBothWorkers) {
    const cv::Mat screen = gray_of(make_screen({320, 180}, 5));
    const cv::Mat templ = screen(cv::Rect(100, 60, 40, 20)).clone();
    cv::Mat noise(templ.size(), CV_8UC1);
    cv::randu(noise, 0, 255);
    cv::Mat damaged = templ.clone();
    damaged(cv::Rect(0, 0, 6, 6)).setTo(0);
    std::vector<LadderEntry> ladder(9);
    ladder[0].templ = noise;
    ladder[1].templ = cv::Mat(3, 3, CV_8UC1, cv::Scalar(1));  // below 5 pixels: skipped
    ladder[2].templ = noise(cv::Rect(0, 0, 30, 10)).clone();
    ladder[3].templ = damaged;
    ladder[4].templ = noise;
    ladder[5].templ = cv::Mat(400, 10, CV_8UC1, cv::Scalar(1));  // higher than the capture
    ladder[6].templ = templ;
    ladder[7].templ = templ;
    ladder[8].templ = noise;
    for (int workers : {1, 2}) {
        SCOPED_TRACE(workers);
        PreparedImage prepared(screen, engine_options(workers));
        const LadderOutcome hit = prepared.search(ladder, 0.5);
        EXPECT_TRUE(hit.hit);
        EXPECT_EQ(hit.index, 3);
        EXPECT_EQ(hit.location, cv::Point(100, 60));
        EXPECT_LT(hit.score, 0.99);
        // No hit: the best over all scales, the first of equal ones.
        const LadderOutcome best = prepared.search(ladder, 1.5);
        EXPECT_FALSE(best.hit);
        EXPECT_EQ(best.index, 6);
        EXPECT_EQ(best.score, 1.0);
        EXPECT_EQ(best.location, cv::Point(100, 60));
    }
}

TEST(MatchEngineLadder, InvertedHitAtAScaleBeatsAPlainHitAtALaterScale) {
    cv::Mat image = gray_of(make_screen({320, 180}, 9));
    const cv::Rect at(60, 50, 40, 20);
    const cv::Mat templ = image(at).clone();
    const cv::Mat other = image(cv::Rect(200, 120, 40, 20)).clone();
    // The screen shows the picture with dark and light swapped.
    cv::Mat swapped = 255 - templ;
    swapped.copyTo(image(at));
    const std::vector<LadderEntry> ladder = {{templ, {}, true}, {other, {}, true}};
    for (MatchOptions o : {engine_options(), reference_options()}) {
        PreparedImage prepared(image, o);
        const LadderOutcome out = prepared.search(ladder, 0.75);
        ASSERT_TRUE(out.hit);
        EXPECT_EQ(out.index, 0);
        EXPECT_EQ(out.mode, MatchMode::inverted);
        EXPECT_EQ(out.location, at.tl());
        EXPECT_NEAR(out.score, 1.0, 1e-4);
    }
}

TEST(MatchEngineLadder, MissWithNothingAboveZeroReportsNoBest) {
    const cv::Mat image(50, 50, CV_8UC1, cv::Scalar(10));
    cv::Mat templ(8, 8, CV_8UC1);
    cv::randu(templ, 0, 255);
    const std::vector<LadderEntry> ladder = {{templ, {}, true}, {cv::Mat(), {}, false}};
    for (MatchOptions o : {engine_options(), reference_options()}) {
        PreparedImage prepared(image, o);
        const LadderOutcome out = prepared.search(ladder, 0.5);
        EXPECT_FALSE(out.hit);
        EXPECT_EQ(out.index, -1);
        EXPECT_EQ(out.score, 0.0);
        EXPECT_EQ(out.location, cv::Point(-1, -1));
    }
}

TEST(MatchEngineLadder, BadInputIsAnErrorNotAThrow) {
    const cv::Mat image(50, 50, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat gray(8, 8, CV_8UC1);
    cv::randu(gray, 0, 255);
    const std::vector<LadderEntry> ladder = {{gray, {}, false}};
    for (MatchOptions o : {engine_options(), reference_options()}) {
        PreparedImage prepared(image, o);
        const LadderOutcome out = prepared.search(ladder, 0.5);
        EXPECT_FALSE(out.hit);
        EXPECT_FALSE(out.error.empty());
        cv::Mat map;
        std::string error;
        EXPECT_FALSE(prepared.score_map(gray, {}, map, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(MatchEngineLadder, SeparatePreparedImagesSearchConcurrently) {
    const cv::Mat a = gray_of(make_screen({320, 180}, 21));
    const cv::Mat b = gray_of(make_screen({320, 180}, 22));
    const cv::Mat ta = a(cv::Rect(150, 90, 30, 15)).clone();
    const cv::Mat tb = b(cv::Rect(20, 30, 30, 15)).clone();
    LadderOutcome oa, ob;
    {
        std::jthread other([&] {
            PreparedImage p(b, engine_options());
            ob = p.search(ladder_of(tb, kFastLadder, true), 0.95);
        });
        PreparedImage p(a, engine_options());
        oa = p.search(ladder_of(ta, kFastLadder, true), 0.95);
    }
    EXPECT_TRUE(oa.hit);
    EXPECT_EQ(oa.location, cv::Point(150, 90));
    EXPECT_TRUE(ob.hit);
    EXPECT_EQ(ob.location, cv::Point(20, 30));
}

// ---------------------------------------------------------------------------------------
// A lone score map (the first scale of a search, a one-template call) is shared by both
// workers in chunks of rows, strips and row groups; the candidates near the maximum are then
// collected in one pass over the rows. Hits at the edges and at the seams of the chunks, ties
// and near-ties across chunks, flat regions and each kind of template must give exactly what
// one worker gives, and that must be the answer of brute force and agree with the reference.

struct LoneMapCase {
    std::string name;
    bool colour = false;
    bool masked = false;
    bool inverted = false;  // the copies on the screen have dark and light swapped
    std::vector<cv::Point> copies;
    // A copy with one pixel changed by one grey level: a near-tie just below an exact copy.
    int nudged = -1;
    cv::Point expected;
};

class MatchEngineLoneMapTest : public ::testing::TestWithParam<LoneMapCase> {};

// 224 x 160 (above the size from which both workers share a map), a textured screen with a
// flat band and a flat block, so that flat windows border the copies.
cv::Mat lone_map_screen(bool colour) {
    cv::Mat screen = make_screen({224, 160}, 31);
    screen(cv::Rect(0, 120, 224, 12)).setTo(cv::Scalar(90, 90, 90));
    screen(cv::Rect(150, 20, 40, 30)).setTo(cv::Scalar(20, 200, 60));
    return colour ? screen : gray_of(screen);
}

TEST_P(MatchEngineLoneMapTest, SharedMapDecidesAsOneWorkerAndTheReference) {
    const LoneMapCase& c = GetParam();
    cv::Mat image = lone_map_screen(c.colour);
    cv::Mat templ(17, 23, image.type());
    cv::randu(templ, 0, 256);
    cv::GaussianBlur(templ, templ, {3, 3}, 0.8);
    for (std::size_t i = 0; i < c.copies.size(); ++i) {
        cv::Mat copy = c.inverted ? cv::Mat(255 - templ) : templ.clone();
        if (static_cast<int>(i) == c.nudged) {
            std::uint8_t& v = copy.ptr<std::uint8_t>(8)[11 * copy.channels()];
            v = static_cast<std::uint8_t>(v < 128 ? v + 1 : v - 1);
        }
        copy.copyTo(image(cv::Rect(c.copies[i], templ.size())));
    }
    cv::Mat mask;
    if (c.masked) {
        mask = cv::Mat(templ.size(), CV_8UC1, cv::Scalar(255));
        cv::circle(mask, {5, 5}, 4, cv::Scalar(0), cv::FILLED);
    }
    const std::vector<LadderEntry> ladder = {{templ, mask, c.inverted}};
    PreparedImage reference(image, reference_options());
    const LadderOutcome r = reference.search(ladder, 0.9);
    for (const EngineIsa isa : kEngineIsas) {
        SCOPED_TRACE(isa_name(isa));
        PreparedImage alone(image, engine_options(1, isa));
        PreparedImage shared(image, engine_options(2, isa));
        const LadderOutcome a = alone.search(ladder, 0.9);
        const LadderOutcome b = shared.search(ladder, 0.9);
        for (const LadderOutcome* o : {&a, &b}) {
            ASSERT_TRUE(o->hit);
            EXPECT_EQ(o->index, 0);
            EXPECT_EQ(o->mode, c.inverted ? MatchMode::inverted : MatchMode::plain);
            EXPECT_EQ(o->location, c.expected);
            // The reference's float scores may order exact ties and near-ties otherwise; brute
            // force then sides with the engine.
            expect_agrees_with_reference(image, ladder, 0.9, *o, r);
            const cv::Mat scored = c.inverted ? cv::Mat(255 - templ) : templ;
            EXPECT_NEAR(o->score, brute_score(image, scored, mask, o->location), 1e-6);
        }
        EXPECT_EQ(a.score, b.score);
        // The one-template calls share their map too.
        ScorePeak pa, pb;
        ASSERT_TRUE(alone.best(templ, mask, pa));
        ASSERT_TRUE(shared.best(templ, mask, pb));
        EXPECT_EQ(pa.location, pb.location);
        EXPECT_EQ(pa.score, pb.score);
        cv::Mat ma, mb;
        ASSERT_TRUE(alone.score_map(templ, mask, ma));
        ASSERT_TRUE(shared.score_map(templ, mask, mb));
        EXPECT_EQ(cv::norm(ma, mb, cv::NORM_INF), 0.0);
    }
}

// The map has 144 rows (shared in chunks of 18) and 202 columns.
INSTANTIATE_TEST_SUITE_P(
    Corpus, MatchEngineLoneMapTest,
    ::testing::Values(
        LoneMapCase{"top_left_corner", false, false, false, {{0, 0}}, -1, {0, 0}},
        LoneMapCase{"bottom_right_corner", false, false, false, {{201, 143}}, -1, {201, 143}},
        LoneMapCase{"on_a_chunk_seam", false, false, false, {{97, 18}}, -1, {97, 18}},
        LoneMapCase{"last_row_of_a_chunk", false, false, false, {{40, 71}}, -1, {40, 71}},
        // Exact copies in three chunks: the first in row-major order wins.
        LoneMapCase{"tie_across_chunks",
                    false,
                    false,
                    false,
                    {{180, 100}, {150, 36}, {5, 130}},
                    -1,
                    {150, 36}},
        LoneMapCase{"tie_in_one_row", false, false, false, {{120, 54}, {30, 54}}, -1, {30, 54}},
        // A copy one grey level off comes first (a score a hair below 1): the exact one wins.
        LoneMapCase{
            "near_tie_before_the_best", false, false, false, {{60, 5}, {160, 130}}, 0, {160, 130}},
        LoneMapCase{"beside_flat_regions", false, false, false, {{100, 103}}, -1, {100, 103}},
        LoneMapCase{"inverted", false, false, true, {{70, 90}, {12, 140}}, -1, {70, 90}},
        LoneMapCase{"colour", true, false, false, {{201, 0}, {3, 77}}, 0, {3, 77}},
        LoneMapCase{"colour_tie", true, false, false, {{190, 60}, {20, 60}}, -1, {20, 60}},
        LoneMapCase{"masked", true, true, false, {{0, 143}}, -1, {0, 143}}),
    [](const auto& info) { return info.param.name; });

// The default kernels follow the run-time switch; a PreparedImage keeps the kernels it was
// made with, and options choose them per object.
TEST(EngineIsaChoice, DefaultFollowsTheSwitchAndPreparedImagesKeepTheirKernels) {
    const EngineIsa before = default_engine_isa();
    const EngineIsa best = cpu_has_avx2_fma() ? EngineIsa::avx2 : EngineIsa::portable;
    const cv::Mat image = gray_of(make_screen({160, 120}, 4));
    set_default_engine_isa(EngineIsa::portable);
    EXPECT_EQ(default_engine_isa(), EngineIsa::portable);
    PreparedImage made_portable(image);
    EXPECT_EQ(made_portable.isa(), EngineIsa::portable);
    EXPECT_EQ(PreparedImage(image, engine_options(2, EngineIsa::avx2)).isa(), best);
    set_default_engine_isa(EngineIsa::avx2);
    EXPECT_EQ(default_engine_isa(), best);
    EXPECT_EQ(PreparedImage(image).isa(), best);
    EXPECT_EQ(made_portable.isa(), EngineIsa::portable);
    set_default_engine_isa(before);
}

cv::Mat live_noise(cv::Size size) {
    cv::Mat m(size, CV_8UC1);
    cv::RNG(9).fill(m, cv::RNG::UNIFORM, 0, 4);
    return m;
}

// A live 1080p frame and a picture that is not on it: the decision-only search misses as the
// reference does, proving most blocks below the threshold.
// (Here, after the pool's own tests: a 1080p search leaves mappings in the pool.)
TEST(MatchEngineLadder, LiveFrameMissIsDecidedMostlyByTheBounds) {
    cv::Mat frame(1080, 1920, CV_8UC1);
    for (int y = 0; y < frame.rows; ++y) {
        frame.row(y).setTo(40 + y / 12);
    }
    for (int i = 0; i < 40; ++i) {
        const cv::Point org(40 + (i * 397) % 1700, 60 + (i * 211) % 1000);
        cv::putText(frame, "FINISH 3:21.07", org, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(230),
                    2);
    }
    frame += live_noise(frame.size());
    cv::Mat templ(90, 360, CV_8UC1, cv::Scalar(20));
    cv::putText(templ, "VIDEO MEMORY", {10, 60}, cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar(250), 3);
    const std::vector<LadderEntry> ladder = {LadderEntry{templ, cv::Mat(), true}};
    PreparedImage reference(frame, reference_options());
    ASSERT_FALSE(reference.search(ladder, 0.8).hit);
    for (const EngineIsa isa : kEngineIsas) {
        SCOPED_TRACE(isa_name(isa));
        PreparedImage engine(frame, engine_options(2, isa));
        const LadderOutcome d = engine.search(ladder, 0.8, MissReport::decision_only);
        EXPECT_FALSE(d.hit);
        EXPECT_EQ(d.index, -1);
        const MatchStats stats = engine.stats();
        ASSERT_GT(stats.blocks, 0);
        EXPECT_LT(stats.open_blocks * 10, stats.blocks);
    }
}

// A live 1080p frame of smooth scenery and a dialog that is not on it: the coarse level decides
// every scale of the decision-only search after the first, on both kernel sets and worker counts,
// as the reference decides; the same dialog pasted on the frame is found at the reference's scale
// and place.
TEST(MatchEngineLadder, LiveSmoothFrameMissIsDecidedAtTheCoarseLevel) {
    cv::Mat hills(27, 48, CV_8UC1);
    cv::RNG(21).fill(hills, cv::RNG::UNIFORM, 30, 220);
    cv::Mat scenery;
    cv::resize(hills, scenery, {1920, 1080}, 0, 0, cv::INTER_CUBIC);
    cv::Mat dialog(300, 800, CV_8UC1, cv::Scalar(35));
    cv::rectangle(dialog, {20, 20}, {780, 280}, cv::Scalar(200), 4);
    cv::putText(dialog, "OUT OF VIDEO MEMORY", {60, 170}, cv::FONT_HERSHEY_SIMPLEX, 2.0,
                cv::Scalar(240), 4);
    const std::vector<LadderEntry> ladder = ladder_of(dialog, kFastLadder, false);
    const cv::Mat frame = scenery + live_noise(scenery.size());
    PreparedImage reference(frame, reference_options());
    ASSERT_FALSE(reference.search(ladder, 0.7).hit);
    for (const EngineIsa isa : kEngineIsas) {
        for (const int workers : {1, 2}) {
            SCOPED_TRACE(isa_name(isa) + " workers " + std::to_string(workers));
            PreparedImage engine(frame, engine_options(workers, isa));
            const LadderOutcome d = engine.search(ladder, 0.7, MissReport::decision_only);
            EXPECT_FALSE(d.hit);
            EXPECT_EQ(d.index, -1);
            // Every scale but the first, which goes straight to its transforms.
            EXPECT_EQ(engine.stats().coarse_maps, static_cast<std::int64_t>(ladder.size()) - 1);
        }
    }
    cv::Mat shown = scenery.clone();
    dialog.copyTo(shown(cv::Rect(560, 390, dialog.cols, dialog.rows)));
    shown += live_noise(shown.size());
    expect_same_decision(shown, ladder, 0.7, "shown");
}

TEST(MatchEngineMasked, SpectralSumsRoundToExactIntegersAt1080p) {
    const cv::Mat screen = make_screen({1920, 1080}, 3);
    cv::Mat templ = screen(cv::Rect(700, 500, 120, 40)).clone();
    cv::Mat mask(templ.size(), CV_8UC1, cv::Scalar(255));
    cv::circle(mask, {20, 20}, 15, cv::Scalar(0), cv::FILLED);
    PreparedImage prepared(screen, engine_options());
    ScorePeak peak;
    ASSERT_TRUE(prepared.best(templ, mask, peak));
    EXPECT_EQ(peak.location, cv::Point(700, 500));
    EXPECT_EQ(peak.score, 1.0);
    EXPECT_LT(prepared.stats().masked_rounding, 0.01);
}

// Searches of many sizes one after the other: every buffer goes back when its search ends,
// and what the pool keeps stays within its budget, also after a search that needed more.
TEST(MatchEnginePool, KeepsWithinItsBudgetAcrossCaptureSizes) {
    engine::MappingPool& pool = engine::MappingPool::instance();
    const cv::Size sizes[] = {{1920, 1080}, {1920, 540}, {960, 540}, {2560, 1440},
                              {1920, 1080}, {1300, 700}, {960, 540}};
    cv::RNG rng(17);
    for (const cv::Size size : sizes) {
        for (const int type : {CV_8UC1, CV_8UC3}) {
            cv::Mat frame(size, type);
            rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
            const cv::Mat templ = frame(cv::Rect(40, 30, 64, 48)).clone();
            cv::Mat mask(templ.size(), CV_8UC1, cv::Scalar(255));
            cv::circle(mask, {32, 24}, 10, cv::Scalar(0), cv::FILLED);
            // Plain, then (at the smallest size, masked matching in double precision costs)
            // masked: the masked search gives its converted planes back before the end.
            const std::vector<cv::Mat> masks = size.area() <= 960 * 540
                                                   ? std::vector<cv::Mat>{cv::Mat(), mask}
                                                   : std::vector<cv::Mat>{cv::Mat()};
            // The frame's own buffer may be one of the pool's (large image buffers).
            const std::size_t before = pool.in_use();
            for (const cv::Mat& m : masks) {
                const LadderEntry entries[] = {{templ, m, false}};
                {
                    PreparedImage prepared(frame);
                    EXPECT_TRUE(prepared.search(entries, 0.99).hit);
                    EXPECT_GT(pool.in_use(), before);
                }
                EXPECT_EQ(pool.in_use(), before) << size;
                EXPECT_LE(pool.held(), engine::MappingPool::kBudget) << size;
            }
        }
    }
}

// A matrix given back before its arena ends leaves the buffers in use at once and is not
// given again with the arena; one the arena did not make is only released.
TEST(MatchEnginePool, AMatrixGivenBackEarlyGoesBackOnce) {
    engine::MappingPool& pool = engine::MappingPool::instance();
    const std::size_t before = pool.in_use();
    {
        engine::Arena arena;
        cv::Mat early = arena.mat({1000, 1000}, CV_32F);
        const cv::Mat kept = arena.mat({500, 500}, CV_8UC3);
        const std::size_t both = pool.in_use();
        arena.give_back(early);
        EXPECT_TRUE(early.empty());
        EXPECT_GE(both - pool.in_use(), std::size_t{4000000});
        const std::size_t one = pool.in_use();
        EXPECT_GT(one, before);
        cv::Mat foreign(10, 10, CV_8UC1, cv::Scalar(1));
        arena.give_back(foreign);
        EXPECT_TRUE(foreign.empty());
        EXPECT_EQ(pool.in_use(), one);
    }
    EXPECT_EQ(pool.in_use(), before);
}

}  // namespace
}  // namespace korvane
