#pragma once

// Ground truth and comparisons for tests of the match engine (engine/match_engine.h): the
// score of one window straight from its sums, the ladder a matcher searches, and the check that
// the engine, on the kernels of each instruction set, decides a ladder search as the reference
// backend (cv::matchTemplate) does.

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/match_engine.h"

namespace korvane::testing::oracle {

// Ground truth: TM_CCOEFF_NORMED of one window in double precision, straight from the sums.
// Unmasked: a flat window scores 0 and a flat template 1. Masked: flat windows and flat
// templates score 0.
inline double brute_score(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask,
                          cv::Point p) {
    const int cn = image.channels();
    double n = 0;
    double tm[3] = {0, 0, 0};
    double im[3] = {0, 0, 0};
    for (int y = 0; y < templ.rows; ++y) {
        for (int x = 0; x < templ.cols; ++x) {
            if (!mask.empty() && mask.at<std::uint8_t>(y, x) == 0) {
                continue;
            }
            n += 1;
            for (int k = 0; k < cn; ++k) {
                tm[k] += templ.ptr<std::uint8_t>(y)[x * cn + k];
                im[k] += image.ptr<std::uint8_t>(p.y + y)[(p.x + x) * cn + k];
            }
        }
    }
    if (n == 0) {
        return 0.0;
    }
    for (int k = 0; k < cn; ++k) {
        tm[k] /= n;
        im[k] /= n;
    }
    double num = 0;
    double ii = 0;
    double tt = 0;
    for (int y = 0; y < templ.rows; ++y) {
        for (int x = 0; x < templ.cols; ++x) {
            if (!mask.empty() && mask.at<std::uint8_t>(y, x) == 0) {
                continue;
            }
            for (int k = 0; k < cn; ++k) {
                const double a = image.ptr<std::uint8_t>(p.y + y)[(p.x + x) * cn + k] - im[k];
                const double b = templ.ptr<std::uint8_t>(y)[x * cn + k] - tm[k];
                num += a * b;
                ii += a * a;
                tt += b * b;
            }
        }
    }
    if (tt == 0) {
        return mask.empty() ? 1.0 : 0.0;
    }
    if (ii <= 0.5) {
        return 0.0;
    }
    return std::clamp(num / std::sqrt(ii * tt), -1.0, 1.0);
}

inline cv::Mat gray_of(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

inline cv::Mat blurred(const cv::Mat& m) {
    cv::Mat b;
    cv::GaussianBlur(m, b, {5, 5}, 1.5);
    return b;
}

inline cv::Mat darkened(const cv::Mat& m) {
    cv::Mat d;
    m.convertTo(d, -1, 0.35, 3);
    return d;
}

inline cv::Mat resized(const cv::Mat& m, double scale) {
    if (scale == 1.0) {
        return m;
    }
    cv::Mat r;
    cv::resize(m, r, {}, scale, scale, cv::INTER_AREA);
    return r;
}

inline std::vector<LadderEntry> ladder_of(const cv::Mat& templ, const std::vector<double>& scales,
                                          bool inverted, const cv::Mat& mask = {}) {
    std::vector<LadderEntry> ladder;
    for (double s : scales) {
        LadderEntry e;
        e.templ = resized(templ, s);
        if (!mask.empty()) {
            cv::resize(mask, e.mask, e.templ.size(), 0, 0, cv::INTER_NEAREST);
        }
        e.try_inverted = inverted;
        ladder.push_back(e);
    }
    return ladder;
}

inline const std::vector<double> kFastLadder = {1.0,   1.2,   1.188, 1.212, 0.99,  1.01,
                                                0.75,  0.742, 0.758, 0.995, 1.005, 0.985,
                                                1.015, 0.97,  1.03,  0.95};

// Both instruction sets of the engine's kernels (a processor without AVX2 and FMA runs the
// portable kernels for both).
inline const std::vector<EngineIsa> kEngineIsas = {EngineIsa::avx2, EngineIsa::portable};

inline std::string isa_name(EngineIsa isa) {
    return isa == EngineIsa::avx2 ? "avx2" : "portable";
}

inline MatchOptions engine_options(int workers = 2, EngineIsa isa = default_engine_isa()) {
    return MatchOptions{MatchBackend::engine, workers, isa};
}
inline MatchOptions reference_options() {
    return MatchOptions{MatchBackend::reference, 1};
}

// Checks an engine outcome `e` against the reference's `r`. They must agree, unless the
// reference's deciding score is wrong against brute force; the engine's score is always
// within 1e-4 of brute force at its own position.
inline void expect_agrees_with_reference(const cv::Mat& image,
                                         const std::vector<LadderEntry>& ladder, double threshold,
                                         const LadderOutcome& e, const LadderOutcome& r) {
    ASSERT_TRUE(e.error.empty()) << e.error;
    auto truth = [&](const LadderOutcome& o) {
        const LadderEntry& entry = ladder[static_cast<std::size_t>(o.index)];
        const cv::Mat templ =
            o.mode == MatchMode::inverted ? cv::Mat(255 - entry.templ) : entry.templ;
        return brute_score(image, templ, entry.mask, o.location);
    };
    if (e.index >= 0) {
        EXPECT_NEAR(e.score, truth(e), 1e-4);
    }
    if (e.hit == r.hit && e.index == r.index && e.mode == r.mode && e.location == r.location) {
        return;
    }
    // They differ: brute force must side with the engine.
    const std::string detail =
        "engine hit=" + std::to_string(e.hit) + " index=" + std::to_string(e.index) +
        " score=" + std::to_string(e.score) + "; reference hit=" + std::to_string(r.hit) +
        " index=" + std::to_string(r.index) + " score=" + std::to_string(r.score);
    if (e.hit && (!r.hit || e.index < r.index)) {
        EXPECT_GE(truth(e), threshold) << detail;  // the reference missed a true hit
    } else if (r.hit && (!e.hit || r.index < e.index)) {
        EXPECT_LT(truth(r), threshold) << detail;  // the reference's hit is false
    } else {
        ASSERT_GE(e.index, 0) << detail;
        ASSERT_GE(r.index, 0) << detail;
        EXPECT_GE(truth(e), truth(r) - 1e-7) << detail;  // the engine's choice is as good
    }
}

// Runs the ladder search on the reference backend and on the engine with each instruction
// set's kernels. Every engine outcome must agree with the reference's as above, and the
// kernels must decide alike: the same hit, scale, mode and position, scores within 1e-4.
inline void expect_same_decision(const cv::Mat& image, const std::vector<LadderEntry>& ladder,
                                 double threshold, const std::string& label) {
    SCOPED_TRACE(label);
    PreparedImage reference(image, reference_options());
    const LadderOutcome r = reference.search(ladder, threshold);
    ASSERT_TRUE(r.error.empty()) << r.error;
    std::vector<LadderOutcome> outcomes;
    for (const EngineIsa isa : kEngineIsas) {
        SCOPED_TRACE(isa_name(isa));
        PreparedImage engine(image, engine_options(2, isa));
        ASSERT_EQ(engine.isa(), runnable_engine_isa(isa));
        outcomes.push_back(engine.search(ladder, threshold));
        expect_agrees_with_reference(image, ladder, threshold, outcomes.back(), r);
    }
    const LadderOutcome& a = outcomes[0];
    const LadderOutcome& b = outcomes[1];
    EXPECT_EQ(a.hit, b.hit);
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.location, b.location);
    EXPECT_NEAR(a.score, b.score, 1e-4);
    // A search that needs only the decision: the same hit, bit for bit, or a miss that reports
    // nothing.
    for (std::size_t i = 0; i < kEngineIsas.size(); ++i) {
        SCOPED_TRACE(isa_name(kEngineIsas[i]) + std::string(", decision only"));
        for (const int workers : {1, 2}) {
            PreparedImage engine(image, engine_options(workers, kEngineIsas[i]));
            const LadderOutcome d = engine.search(ladder, threshold, MissReport::decision_only);
            ASSERT_TRUE(d.error.empty()) << d.error;
            const LadderOutcome& full = outcomes[i];
            EXPECT_EQ(d.hit, full.hit);
            if (full.hit) {
                EXPECT_EQ(d.index, full.index);
                EXPECT_EQ(d.mode, full.mode);
                EXPECT_EQ(d.location, full.location);
                EXPECT_EQ(d.score, full.score);
            } else {
                EXPECT_EQ(d.index, -1);
                EXPECT_EQ(d.score, 0.0);
            }
        }
    }
}

}  // namespace korvane::testing::oracle
