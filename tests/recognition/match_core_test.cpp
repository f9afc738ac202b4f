#include "recognition/match_core.h"

#include <gtest/gtest.h>

#include <memory>

#include "matcher_fixture.h"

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

}  // namespace
}  // namespace korvane
