// Ladder searches: the scales of one search on the two workers with the first-hit rule, the
// sequential loop's decision over their peaks, and the reference backend (cv::matchTemplate).
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/detail/prepared_image.h"

namespace korvane {

namespace {

bool counts(double score) {
    return std::isfinite(score);
}

struct ScaleResult {
    bool done = false;
    bool skipped = false;
    bool has_inv = false;
    ScorePeak plain;
    ScorePeak inv;
    std::string error;
};

// A coarse level's tally over a search's scales: it is not tried once it has failed on
// kCoarseGiveUp more scales than it decided (dense text on the capture).
struct LevelTally {
    std::atomic<int> decided{0};
    std::atomic<int> failed{0};
    [[nodiscard]] bool worth() const {
        return failed.load() < decided.load() + engine::kCoarseGiveUp;
    }
    void count(bool was_decided) { ++(was_decided ? decided : failed); }
};

bool entry_fits(const LadderEntry& e, const cv::Mat& image) {
    return !e.templ.empty() && template_fits(e.templ.size(), image.size());
}

// The sequential loop's decision over per-scale peaks, in ladder order.
LadderOutcome decide(const std::vector<ScaleResult>& results, double threshold) {
    LadderOutcome out;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ScaleResult& r = results[i];
        if (!r.error.empty()) {
            LadderOutcome failed;
            failed.error = r.error;
            return failed;
        }
        if (r.skipped) {
            continue;
        }
        const int index = static_cast<int>(i);
        auto consider = [&](const ScorePeak& p, MatchMode mode) {
            if (counts(p.score) && p.score > out.score) {
                out.score = p.score;
                out.index = index;
                out.mode = mode;
                out.location = p.location;
            }
            if (counts(p.score) && p.score >= threshold) {
                out = LadderOutcome{true, index, mode, p.score, p.location, {}};
                return true;
            }
            return false;
        };
        if (consider(r.plain, MatchMode::plain)) {
            return out;
        }
        if (r.has_inv && consider(r.inv, MatchMode::inverted)) {
            return out;
        }
    }
    return out;
}

}  // namespace

void PreparedImage::Impl::reference_scores(const cv::Mat& templ, const cv::Mat& mask, bool want_inv,
                                           ScorePeak& best, ScorePeak& inv, cv::Mat& map) const {
    cv::matchTemplate(image, templ, map, cv::TM_CCOEFF_NORMED, mask);
    best = find_peak(map);
    if (want_inv) {
        cv::Mat inverted, inv_map;
        cv::subtract(cv::Scalar::all(255), templ, inverted);
        cv::matchTemplate(image, inverted, inv_map, cv::TM_CCOEFF_NORMED, mask);
        inv = find_peak(inv_map);
    }
}

LadderOutcome PreparedImage::Impl::search_reference(std::span<const LadderEntry> entries,
                                                    double threshold) {
    std::vector<ScaleResult> results(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LadderEntry& e = entries[i];
        ScaleResult& r = results[i];
        r.done = true;
        if (!entry_fits(e, image)) {
            r.skipped = true;
            continue;
        }
        try {
            cv::Mat map;
            cv::matchTemplate(image, e.templ, map, cv::TM_CCOEFF_NORMED, e.mask);
            r.plain = find_peak(map);
            if (counts(r.plain.score) && r.plain.score >= threshold) {
                break;
            }
            if (e.try_inverted) {
                cv::Mat inverted;
                cv::subtract(cv::Scalar::all(255), e.templ, inverted);
                cv::matchTemplate(image, inverted, map, cv::TM_CCOEFF_NORMED, e.mask);
                r.inv = find_peak(map);
                r.has_inv = true;
                if (counts(r.inv.score) && r.inv.score >= threshold) {
                    break;
                }
            }
        } catch (const std::exception& ex) {
            r.error = ex.what();
            break;
        }
    }
    return decide(results, threshold);
}

LadderOutcome PreparedImage::Impl::search_engine(std::span<const LadderEntry> entries,
                                                 double threshold, MissReport report) {
    // A decision-only search needs no score of a window proved below the threshold. Bounds
    // prove nothing for thresholds of 0 or less: flat windows score 0.
    const std::optional<double> prune_below = report == MissReport::decision_only && threshold > 0.0
                                                  ? std::optional<double>(threshold)
                                                  : std::nullopt;
    const std::size_t n = entries.size();
    std::vector<ScaleResult> results(n);
    // Both workers share the capture's spectra and the first scale, then part.
    std::optional<LoneTeam> team;
    team.emplace(*this);
    auto plain_entry = [&](const LadderEntry& e) {
        return e.mask.empty() && entry_fits(e, image) && supported(e.templ, e.mask);
    };
    // Gray scales the coarse level may prove below the threshold before their transforms; the
    // capture's spectra are then made only once a scale needs them. The first scale (the
    // calibrated one, where a hit is most often found) goes straight to its transforms: a hit
    // there pays nothing for the coarse level.
    auto coarse_entry = [&](const LadderEntry& e) {
        return prune_below && cn == 1 && plain_entry(e) &&
               engine::coarse_fits(e.templ.cols, e.templ.rows);
    };
    try {
        // The capture's integral images serve every scale's bounds and open blocks.
        if (prune_below && std::any_of(entries.begin(), entries.end(), plain_entry)) {
            ensure_integral();
        }
        for (const LadderEntry& e : entries) {
            if (entry_fits(e, image) && !coarse_entry(e)) {
                prepare_for(e.templ, e.mask);
            }
        }
    } catch (const std::exception& ex) {
        LadderOutcome failed;
        failed.error = ex.what();
        return failed;
    }
    LevelTally coarse_tally;
    LevelTally fine_tally;
    std::mutex prepare_mutex;

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> lowest_stop{n};
    auto lower_stop = [&](std::size_t i) {
        std::size_t cur = lowest_stop.load();
        while (i < cur && !lowest_stop.compare_exchange_weak(cur, i)) {
        }
    };
    // Claims scales in ladder order; with `first_only` returns after the first scale that is
    // computed (not skipped). With `aid` (the other worker's workspace, idle meanwhile) both
    // workers share the steps of each scale.
    auto run = [&](engine::Workspace& w, engine::Workspace* aid, bool first_only) {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            // Never start a scale above the lowest hit found so far.
            if (i >= n || i > lowest_stop.load()) {
                return;
            }
            const LadderEntry& e = entries[i];
            ScaleResult& r = results[i];
            if (!entry_fits(e, image)) {
                r.skipped = true;
                r.done = true;
                continue;
            }
            const engine::Cancel cancelled{&lowest_stop, i};
            try {
                if (coarse_entry(e)) {
                    // The 8 x 8 level first (cheap, enough over smooth pictures), then, where it
                    // left few blocks open, the 4 x 4 one with the exact scores of the windows
                    // that one leaves open.
                    if (i > 0 && (coarse_tally.worth() || fine_tally.worth())) {
                        bool decided = false;
                        bool fine_worth = fine_tally.worth();
                        const engine::TemplStats ts = engine::template_stats(e.templ, cv::Mat());
                        if (coarse_tally.worth()) {
                            {
                                const std::lock_guard<std::mutex> lock(prepare_mutex);
                                ensure_coarse();
                            }
                            const engine::CoarseVerdict v = coarse_decides(w, e, ts, *prune_below);
                            decided = v == engine::CoarseVerdict::miss;
                            coarse_tally.count(decided);
                            if (v == engine::CoarseVerdict::many_open) {
                                // The fine level would fail here too.
                                fine_tally.count(false);
                                fine_worth = false;
                            }
                        }
                        if (!decided && fine_worth) {
                            {
                                const std::lock_guard<std::mutex> lock(prepare_mutex);
                                ensure_coarse_fine();
                            }
                            decided = region_decides(w, e, ts, *prune_below);
                            fine_tally.count(decided);
                        }
                        if (decided) {
                            // Every window of both modes below the threshold: no peak counts.
                            r.plain = r.inv =
                                ScorePeak{-std::numeric_limits<double>::infinity(), {-1, -1}};
                            r.has_inv = e.try_inverted;
                            r.done = true;
                            continue;
                        }
                    }
                    // The first scale computed is the lone one (both workers on it), so the
                    // capture's spectra are made there, before the workers part; later calls
                    // find them made.
                    const std::lock_guard<std::mutex> lock(prepare_mutex);
                    prepare_for(e.templ, e.mask);
                }
                cv::Mat map;
                if (!scores(w, aid, e.templ, e.mask, e.try_inverted, cancelled, r.plain, r.inv, map,
                            prune_below)) {
                    continue;
                }
                r.has_inv = e.try_inverted;
                r.done = true;
                const bool hit = (counts(r.plain.score) && r.plain.score >= threshold) ||
                                 (r.has_inv && counts(r.inv.score) && r.inv.score >= threshold);
                if (hit) {
                    lower_stop(i);
                }
                if (first_only) {
                    return;
                }
            } catch (const std::exception& ex) {
                r.error = ex.what();
                r.done = true;
                lower_stop(i);
            }
        }
    };
    const int workers = std::clamp(options.workers, 1, 2);
    // A masked scale's double-precision sums and transforms are as large as the capture's
    // spectra; two of them at once would double the search's memory.
    const bool masked = std::any_of(entries.begin(), entries.end(), [&](const LadderEntry& e) {
        return !e.mask.empty() && entry_fits(e, image) && supported(e.templ, e.mask);
    });
    if (workers == 2 && masked && lone_aid() != nullptr) {
        // Every scale in turn, its steps shared by both workers.
        run(ws[0], lone_aid(), false);
        team.reset();
    } else if (workers == 2) {
        // The first scale (the calibrated one) alone, its steps shared by both workers: a hit
        // there, the common case, wastes no work on a second scale. Then each worker takes
        // scales of its own.
        run(ws[0], lone_aid(), true);
        team.reset();
        if (lowest_stop.load() == n && next.load() < n) {
            engine::Workspace* none = nullptr;
            std::jthread helper(run, std::ref(ws[1]), none, false);
            run(ws[0], nullptr, false);
        }
    } else {
        team.reset();
        run(ws[0], nullptr, false);
    }
    collect_stats();
    LadderOutcome out = decide(results, threshold);
    if (report == MissReport::decision_only && !out.hit) {
        LadderOutcome miss;
        miss.error = std::move(out.error);
        return miss;
    }
    return out;
}

}  // namespace korvane
