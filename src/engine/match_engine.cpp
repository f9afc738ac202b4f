// The score-map engine's public face: the default backend, PreparedImage and the one-shot
// helpers.
#include "engine/match_engine.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "engine/detail/prepared_image.h"

namespace korvane {

namespace {

// Scores templates against one prepared image and holds the process-wide default backend. Each
// PreparedImage reads the backend from its own options, so storing a new default here does not
// switch one that already exists. Calls that score or search take the object's mutex first, then
// branch: the reference backend goes to cv::matchTemplate, the other prepares transforms for the
// template and runs the engine's scoring on shared workspaces. Ladder searches are handed on
// whole, while single-template calls turn exceptions into a false return and a message.
std::atomic<MatchBackend> g_default_backend{MatchBackend::engine};

}  // namespace

MatchBackend default_match_backend() {
    return g_default_backend.load();
}

void set_default_match_backend(MatchBackend backend) {
    g_default_backend.store(backend);
}

// Equal sizes fit and give a map of one score; a 4 x 20 template never fits. Ladder searches skip
// an entry that fails this test.
bool template_fits(cv::Size templ_size, cv::Size image_size) {
    return templ_size.width >= 5 && templ_size.height >= 5 &&
           templ_size.width <= image_size.width && templ_size.height <= image_size.height;
}

ScorePeak find_peak(const cv::Mat& map) {
    ScorePeak peak;
    bool any = false;
    for (int y = 0; y < map.rows; ++y) {
        const float* row = map.ptr<float>(y);
        for (int x = 0; x < map.cols; ++x) {
            const float v = row[x];
            if (!std::isfinite(v)) {
                continue;
            }
            // The flag lets the first finite score in whatever the peak's initial score is. The
            // strict comparison keeps the earliest of equal scores in row order: 0.4, NaN, 0.9,
            // 0.9 gives x = 2.
            if (!any || v > peak.score) {
                peak = ScorePeak{v, {x, y}};
                any = true;
            }
        }
    }
    return peak;
}

// The kernels are chosen from the member isa, the runnable set rather than the requested one, so
// isa must stay declared before kernels in the class.
PreparedImage::Impl::Impl(const cv::Mat& image_, MatchOptions options_)
    : image(image_),
      options(options_),
      isa(runnable_engine_isa(options_.isa)),
      kernels(isa == EngineIsa::avx2 ? engine::avx2_row_kernels() : engine::generic_row_kernels()),
      dft_size(fft::fft_size(image_.cols, true), fft::fft_size(image_.rows, false)),
      cn(std::max(1, image_.channels())) {}

PreparedImage::PreparedImage(const cv::Mat& image, MatchOptions options)
    : impl_(std::make_unique<Impl>(image, options)) {}

PreparedImage::~PreparedImage() = default;

const cv::Mat& PreparedImage::image() const {
    return impl_->image;
}

MatchBackend PreparedImage::backend() const {
    return impl_->options.backend;
}

EngineIsa PreparedImage::isa() const {
    return impl_->isa;
}

bool PreparedImage::score_map(const cv::Mat& templ, const cv::Mat& mask, cv::Mat& map,
                              std::string* error) {
    std::lock_guard lock(impl_->mutex);
    try {
        if (impl_->options.backend == MatchBackend::reference) {
            cv::matchTemplate(impl_->image, templ, map, cv::TM_CCOEFF_NORMED, mask);
            return true;
        }
        // Declared after the lock, so the team ends before the mutex is released, also when an
        // exception leaves the block.
        const LoneTeam team(*impl_);
        impl_->prepare_for(templ, mask);
        ScorePeak best, inv;
        cv::Mat view;
        impl_->scores(impl_->ws[0], impl_->lone_aid(), templ, mask, false, engine::Cancel{}, best,
                      inv, view);
        // The clone gives the caller pixels of its own, whatever buffer the view refers to.
        map = view.clone();
        impl_->collect_stats();
        return true;
    } catch (const std::exception& ex) {
        impl_->collect_stats();
        // Written only on failure: after a success the caller's string still holds its earlier
        // text.
        if (error != nullptr) {
            *error = ex.what();
        }
        return false;
    }
}

bool PreparedImage::best(const cv::Mat& templ, const cv::Mat& mask, ScorePeak& peak,
                         std::string* error) {
    std::lock_guard lock(impl_->mutex);
    try {
        if (impl_->options.backend == MatchBackend::reference) {
            cv::Mat map;
            cv::matchTemplate(impl_->image, templ, map, cv::TM_CCOEFF_NORMED, mask);
            peak = find_peak(map);
            return true;
        }
        const LoneTeam team(*impl_);
        impl_->prepare_for(templ, mask);
        ScorePeak inv;
        cv::Mat view;
        impl_->scores(impl_->ws[0], impl_->lone_aid(), templ, mask, false, engine::Cancel{}, peak,
                      inv, view);
        impl_->collect_stats();
        return true;
    } catch (const std::exception& ex) {
        impl_->collect_stats();
        if (error != nullptr) {
            *error = ex.what();
        }
        return false;
    }
}

LadderOutcome PreparedImage::search(std::span<const LadderEntry> entries, double threshold,
                                    MissReport report) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->options.backend == MatchBackend::reference) {
        LadderOutcome out = impl_->search_reference(entries, threshold);
        // A miss keeps only its error. With threshold 0.8 and a best score of 0.7, the caller gets
        // a default outcome, not the 0.7; search_engine trims its misses the same way.
        if (report == MissReport::decision_only && !out.hit) {
            LadderOutcome miss;
            miss.error = std::move(out.error);
            return miss;
        }
        return out;
    }
    return impl_->search_engine(entries, threshold, report);
}

MatchStats PreparedImage::stats() const {
    // Waits for a running search to finish; the returned copy is made before the lock is released.
    std::lock_guard lock(impl_->mutex);
    return impl_->stats;
}

bool match_score_map(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask, cv::Mat& map,
                     MatchOptions options, std::string* error) {
    // The preparation lasts for this one call, so scoring several templates on one image is
    // cheaper through a kept PreparedImage.
    PreparedImage prepared(image, options);
    return prepared.score_map(templ, mask, map, error);
}

}  // namespace korvane
