/*
 * Scores catalogued reference images against screenshots of known screens and judges whether an
 * image is found where it belongs and absent where it must not match. load_verify_folder turns a
 * folder of screenshots into frames, verify_reference_images crosses those frames with the
 * catalogue into rows, and verify_table_text and all_passed condense the rows into a report and
 * one overall result. Single images go through search and card-and-tag pairs through search_pair,
 * both on a scale ladder built from the frame's width. Loaded images are shared across the whole
 * call, pair searches only within one frame.
 */
#include "recognition/image_verify.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "imaging/image_codec.h"
#include "recognition/composite.h"
#include "recognition/match_core.h"
#include "recognition/regions.h"
#include "recognition/scale_ladder.h"
#include "recognition/template_store.h"
#include "support/file_system.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Below these a template carries too little to be told apart from other screens.
constexpr int kMinSide = 12;
// Applies on top of the side limit: 12 x 12 passes the side test but has only 144 pixels and is
// still reported, while 20 x 20 just meets it.
constexpr int kMinArea = 400;
// Compared with the standard deviation of the gray levels, on the 0 to 255 scale.
constexpr double kMinContrast = 10.0;
// From this share of pure black pixels in a searched region on, a miss names them.
constexpr double kBlackShareHint = 0.2;

// One file in the forms the ladders need. For a plain BGR file `unchanged` and `bgr` share one
// pixel buffer, so neither may be modified in place.
struct LoadedImage {
    cv::Mat unchanged;  // as on disk (BGR or BGRA)
    cv::Mat bgr;
    cv::Mat gray;
};

// Gives none for a file that decodes to nothing, is not 8 bits per channel (a 16-bit PNG, for
// instance) or makes OpenCV throw. Callers treat these cases alike, as an unreadable image.
std::optional<LoadedImage> load_image(const fs::path& path) {
    LoadedImage img;
    try {
        img.unchanged = imaging::read_image_file(path, imaging::DecodeMode::Unchanged);
        if (img.unchanged.empty() || img.unchanged.depth() != CV_8U) {
            return std::nullopt;
        }
        // The alpha is dropped, not blended: transparent pixels keep their stored colour in `bgr`
        // and `gray`. Only `unchanged` still carries the mask that the transparent search needs.
        if (img.unchanged.channels() == 4) {
            cv::cvtColor(img.unchanged, img.bgr, cv::COLOR_BGRA2BGR);
        } else if (img.unchanged.channels() == 1) {
            // A single-channel file is widened to three, because both the gray conversion below
            // and the colour ladder work from a BGR image.
            cv::cvtColor(img.unchanged, img.bgr, cv::COLOR_GRAY2BGR);
        } else {
            img.bgr = img.unchanged;
        }
        cv::cvtColor(img.bgr, img.gray, cv::COLOR_BGR2GRAY);
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    return img;
}

// `match.centre` is relative to the searched capture, so the caller adds the region's origin.
// `size` is the template's size at the matched scale.
struct Search {
    LadderMatch match;
    cv::Size size;
};

// Runs one use of a single image over one region. Anchors go the gray way, and a transparent use
// whose file has no alpha falls through to colour. The threshold comes separately because the
// caller may have calibrated it; `params.threshold` is not read here. `window_width` must be the
// whole frame's width, not the region's, since the scales depend on the window.
Search search(const LoadedImage& img, const cv::Mat& capture, const ImageUse& use,
              const SearchParams& params, double threshold, int window_width,
              double preferred_scale) {
    const std::vector<double> scales =
        build_scale_ladder(window_width, preferred_scale, params.fast_mode);
    Search s;
    const bool gray = use.kind == MatchKind::gray || use.kind == MatchKind::anchor;
    if (gray) {
        const cv::Mat frame = to_gray_image(capture);
        PreparedImage prepared(frame);
        // Copies only the matrix header; the pixels stay shared with `img`.
        const auto templ = std::make_shared<const cv::Mat>(img.gray);
        s.match = match_ladder(prepared, gray_ladder(templ, scales, params.invert_mode), threshold);
    } else if (use.kind == MatchKind::transparent && img.unchanged.channels() == 4) {
        PreparedImage prepared(capture);
        s.match = match_ladder(prepared, masked_ladder(img.unchanged, scales), threshold);
    } else {
        TemplateLadder ladder;
        ladder.scales = scales;
        for (const double scale : scales) {
            const ImagePtr t = scale_template(img.bgr, scale);
            // A scale at which no template can be made still gets an empty entry, so that entry i
            // keeps belonging to scale i.
            ladder.entries.push_back(LadderEntry{t ? *t : cv::Mat(), cv::Mat(), false});
        }
        PreparedImage prepared(capture);
        s.match = match_ladder(prepared, ladder, threshold);
    }
    // Fractions are cut off: a template 101 pixels wide matched at scale 0.75 is reported as 75
    // wide.
    s.size = cv::Size(static_cast<int>(img.bgr.cols * s.match.scale),
                      static_cast<int>(img.bgr.rows * s.match.scale));
    return s;
}

// The composite recogniser over one capture, with the pair of images it takes (main card,
// then its tag) at the scales of the flows' ladder.
CompositeResult search_pair(const LoadedImage& main, const LoadedImage& element,
                            const cv::Mat& capture, const CompositeParams& params, int window_width,
                            double preferred_scale) {
    CompositeSearch search;
    search.capture = capture;
    search.scales = build_scale_ladder(window_width, preferred_scale, params.fast_mode);
    search.params = params;
    // Captures the two images by reference, which holds because the search finishes before this
    // function returns.
    search.templates_at = [&](double scale) -> std::optional<CompositeTemplates> {
        const ImagePtr m = scale_template(main.bgr, scale);
        const ImagePtr e = scale_template(element.bgr, scale);
        // A card is judged together with its tag, so a scale that fails for one of them yields
        // nothing for both.
        if (!m || !e) {
            return std::nullopt;
        }
        return CompositeTemplates{*m, *e};
    };
    return search_composite(search);
}

// The share of pure black pixels of a capture: parts of a window that lie on no monitor
// are grabbed black.
double black_share(const cv::Mat& capture) {
    // Without this an empty capture would divide zero by zero below.
    if (capture.empty()) {
        return 0.0;
    }
    cv::Mat any;
    // Sums the three channels into one, since countNonZero takes single-channel images only. The
    // sum saturates at 255 instead of wrapping, so it is zero only for pure black; a pixel of (0,
    // 0, 3) counts as lit. With 750 lit pixels out of 1000 the share is 0.25.
    cv::transform(capture, any, cv::Matx13f(1.0F, 1.0F, 1.0F));
    return 1.0 - static_cast<double>(cv::countNonZero(any)) / static_cast<double>(any.total());
}

// Judges the image by itself, without any screenshot. Both hints can apply at once, and neither
// changes a verdict.
std::vector<std::string> image_hints(const LoadedImage& img) {
    std::vector<std::string> hints;
    if (img.gray.cols < kMinSide || img.gray.rows < kMinSide ||
        img.gray.cols * img.gray.rows < kMinArea) {
        hints.push_back(fmt::format("too small ({} x {} px): cut a larger part of the element",
                                    img.gray.cols, img.gray.rows));
    }
    cv::Scalar mean;
    cv::Scalar stddev;
    // The deviation measures how much the gray levels spread. Half the pixels at 100 and half at
    // 110 give 5.0, which is too plain; 100 and 140 give 20.0, which is enough.
    cv::meanStdDev(img.gray, mean, stddev);
    if (stddev[0] < kMinContrast) {
        hints.push_back(fmt::format(
            "too plain (contrast {:.1f}): the image must hold the element's text or edges",
            stddev[0]));
    }
    return hints;
}

}  // namespace

// The return after the switch covers a value outside the enumeration, which then reads as a
// failure and not as a pass.
std::string_view verdict_text(Verdict verdict) {
    switch (verdict) {
        case Verdict::pass:
            return "PASS";
        case Verdict::weak:
            return "WEAK";
        case Verdict::fail:
            return "FAIL";
    }
    return "FAIL";
}

// Makes one row per use of an image, but only on the image's own screen and on those it must not
// match; other combinations leave no row. Rows come in the order of the frames, then the
// catalogue, then the uses. A file that cannot be read or a search that throws becomes a hint on
// its row and does not end the run.
std::vector<VerifyRow> verify_reference_images(const VerifyParams& p) {
    std::vector<VerifyRow> rows;
    std::map<std::string, std::optional<LoadedImage>> images;
    // Loads on first use and remembers failures too, so a missing file is tried once per call. The
    // returned references stay valid while more images are added, because std::map never moves its
    // elements; the pair search below relies on that when it holds several at once.
    auto image_of = [&](const CatalogueEntry& e) -> const std::optional<LoadedImage>& {
        const std::string key(e.file);
        auto it = images.find(key);
        if (it == images.end()) {
            it = images.emplace(key, load_image(p.images_dir / path_from_utf8(key))).first;
        }
        return it->second;
    };
    for (const VerifyFrame& frame : p.frames) {
        if (frame.bgr.empty()) {
            continue;
        }
        // The origin is 0,0 because a screenshot starts at its own corner, so the regions index
        // the frame's pixels directly.
        const RegionsSnapshot regions = build_regions(0, 0, frame.bgr.cols, frame.bgr.rows);
        // A composite search, and the check of the card it picks, are made once per frame and
        // reported on each image of its pair.
        struct PairOutcome {
            CompositeResult result;
            std::optional<std::optional<std::string>> other_card;  // the hint, once checked
        };
        // Declared inside the frame loop on purpose: an outcome belongs to one screenshot and must
        // not be reused for the next.
        std::map<SearchId, PairOutcome> composites;
        for (const CatalogueEntry& entry : image_catalogue()) {
            // If a screen were both the image's own and on its forbidden list, `expected` would
            // win, since the verdict looks at that flag alone.
            const bool expected = entry.screen == frame.screen;
            const bool forbidden =
                std::find(entry.must_not_match.begin(), entry.must_not_match.end(), frame.screen) !=
                entry.must_not_match.end();
            if (!expected && !forbidden) {
                continue;
            }
            for (const ImageUse& use : entry.uses) {
                VerifyRow row;
                row.name = std::string(entry.file);
                row.screen = frame.screen;
                row.region = use.region;
                row.kind = use.kind;
                row.expected = expected;
                const SearchParams params = use_search_params(use, p.config);
                // The calibration offset applies to gray uses only. Anchors are also matched in
                // gray but keep their configured threshold.
                row.threshold =
                    use.kind == MatchKind::gray
                        ? calibrated_gray_threshold(params.threshold, p.gray_threshold_offset)
                        : params.threshold;
                const auto& img = image_of(entry);
                if (!img) {
                    // Set directly, before any search: on a forbidden screen an unreadable image
                    // would otherwise look correctly absent.
                    row.verdict = Verdict::fail;
                    row.hints.push_back("the file is missing or cannot be read");
                    rows.push_back(std::move(row));
                    continue;
                }
                const Region& r = regions.at(use.region);
                // A view into the frame, not a copy. The region must lie inside the frame or
                // OpenCV throws, and match positions need r.x and r.y added to become frame
                // positions.
                const cv::Mat capture = frame.bgr(cv::Rect(r.x, r.y, r.width, r.height));
                bool other_card = false;
                if (use.kind == MatchKind::composite) {
                    // The pair as the flow searches it: the card and the tag on it together.
                    const std::vector<std::string>& pair = catalogue_search(use.search).names;
                    // The first name of the pair is the card and the last is its tag. Both must be
                    // in the catalogue, as the pointers are used without a test.
                    const CatalogueEntry* main_entry = find_catalogue_entry(pair.front());
                    const CatalogueEntry* element_entry = find_catalogue_entry(pair.back());
                    const auto& main = image_of(*main_entry);
                    const auto& element = image_of(*element_entry);
                    const CompositeParams cp = composite_search_params(use.search, p.config);
                    // The composite search has its own acceptance limit, which replaces the one
                    // derived from the use so that the row shows the value that applied.
                    row.threshold = cp.final_threshold;
                    if (!main || !element) {
                        row.verdict = Verdict::fail;
                        // If the card loaded, the tag is the one that failed, and the other way
                        // round.
                        row.hints.push_back("the other image of its pair, " +
                                            std::string(main ? pair.back() : pair.front()) +
                                            ", is missing or cannot be read");
                        rows.push_back(std::move(row));
                        continue;
                    }
                    auto it = composites.find(use.search);
                    try {
                        // The outcome is stored only after the search returns. If it throws,
                        // nothing is kept and the next row of the same pair searches again.
                        if (it == composites.end()) {
                            it = composites
                                     .emplace(
                                         use.search,
                                         PairOutcome{search_pair(*main, *element, capture, cp,
                                                                 frame.bgr.cols, p.preferred_scale),
                                                     std::nullopt})
                                     .first;
                        }
                        const CompositeResult& c = it->second.result;
                        row.found = c.centre.has_value();
                        // On a miss the score is that of the best rejected card, so the row still
                        // shows how near the search came.
                        row.score = row.found ? c.scores.blended : c.best_rejected.blended;
                        if (c.centre) {
                            row.position = platform::Point{c.centre->x + r.x, c.centre->y + r.y};
                            row.size = cv::Size(static_cast<int>(main->bgr.cols * c.scale),
                                                static_cast<int>(main->bgr.rows * c.scale));
                        }
                        // The outer optional says whether the check was made, the inner one holds
                        // its complaint, if any. The first row of the pair to get here does the
                        // work and later ones reuse it. Forbidden screens are left out, as a hit
                        // there is already wrong.
                        if (expected && c.centre && !it->second.other_card) {
                            // The card the pair picks must be the card the main image shows.
                            ImageUse alone = use;
                            // Turning the copied use into a colour one makes search() look for the
                            // main image alone, against the main image's own threshold.
                            alone.kind = MatchKind::colour;
                            alone.field = ThresholdField::main_threshold;
                            const SearchParams main_params = use_search_params(alone, p.config);
                            const Search best =
                                search(*main, capture, alone, main_params, main_params.threshold,
                                       frame.bgr.cols, p.preferred_scale);
                            std::optional<std::string> hint;
                            // Two centres more than half a card apart, in either direction, count
                            // as different cards. For a card 200 wide, 90 pixels apart gives 180
                            // and is the same card, while 101 gives 202 and is another. Doubling
                            // the distance avoids rounding a halved odd size.
                            if (best.match.scored &&
                                (std::abs(best.match.centre.x - c.centre->x) * 2 >
                                     best.size.width ||
                                 std::abs(best.match.centre.y - c.centre->y) * 2 >
                                     best.size.height)) {
                                hint = fmt::format(
                                    "the pair picks the card at {},{}, but {} alone matches "
                                    "best at {},{}: the tag sits on another card than the one "
                                    "cut; cut both from the same card",
                                    row.position->x, row.position->y, pair.front(),
                                    best.match.centre.x + r.x, best.match.centre.y + r.y);
                            }
                            // Stored even when there is no complaint, which marks the check as
                            // done.
                            it->second.other_card = hint;
                        }
                        // The first two conditions repeat those of the check above, which
                        // guarantees that the outer optional is filled before it is read.
                        if (expected && c.centre && *it->second.other_card) {
                            other_card = true;
                            row.hints.push_back(**it->second.other_card);
                        }
                        if (expected && !row.found) {
                            row.hints.push_back(fmt::format(
                                "{} with {} on it is not found as the car list is searched first "
                                "(best card: blended {:.3f}, tag {:.3f} against {:.3f}), only by "
                                "the slower search from the tags: cut the tag from the very card "
                                "the other image shows",
                                pair.front(), pair.back(), c.best_rejected.blended,
                                c.best_rejected.element, cp.like_threshold));
                        }
                    } catch (const std::exception& e) {
                        row.hints.push_back(std::string("the search failed: ") + e.what());
                    }
                } else {
                    try {
                        const Search s = search(*img, capture, use, params, row.threshold,
                                                frame.bgr.cols, p.preferred_scale);
                        row.score = s.match.score;
                        row.found = s.match.hit;
                        row.size = s.size;
                        // Filled for a scored match even when it is no hit, so the table can show
                        // where the best candidate lay.
                        if (s.match.scored) {
                            row.position =
                                platform::Point{s.match.centre.x + r.x, s.match.centre.y + r.y};
                        }
                        // An error met inside the ladder comes back in this field; the catch below
                        // handles what is thrown instead.
                        if (!s.match.error.empty()) {
                            row.hints.push_back("the search failed: " + s.match.error);
                        }
                    } catch (const std::exception& e) {
                        row.hints.push_back(std::string("the search failed: ") + e.what());
                    }
                }
                // A card the composite search misses on its own screen is still looked for by
                // the flows from the tags on screen (the colour rows): weak, not failed.
                const bool composite_miss =
                    use.kind == MatchKind::composite && expected && !row.found;
                // Picking the wrong card fails although something was found as expected, so it is
                // tested along with a plain mismatch and before the margin.
                if (other_card || (row.found != expected && !composite_miss)) {
                    row.verdict = Verdict::fail;
                } else if (composite_miss) {
                    row.verdict = Verdict::weak;
                } else {
                    // Reached only when presence or absence came out right; a result too close to
                    // its threshold is then lowered to weak.
                    row.verdict = row.margin() < kWeakMargin ? Verdict::weak : Verdict::pass;
                }
                // Passing rows get no advice, and the black share is computed only where it may be
                // needed.
                if (row.verdict != Verdict::pass) {
                    const double black = black_share(capture);
                    // Only a miss on the image's own screen can be explained by black areas. A
                    // share of 0.25 is reported as 25%.
                    if (expected && !row.found && black >= kBlackShareHint) {
                        row.hints.push_back(fmt::format(
                            "{:.0f}% of the region '{}' is pure black in this screenshot: is "
                            "part of the game window off the screen, or covered?",
                            black * 100.0, region_text(use.region)));
                    }
                    if (expected && !row.found) {
                        row.hints.push_back(fmt::format(
                            "not found on its own screen '{}': cut it again from that screen",
                            frame.screen));
                    } else if (!expected) {
                        row.hints.push_back(fmt::format(
                            "too close to another screen: '{}' scores {:.3f} against the "
                            "threshold {:.3f}; cut a part that only its own screen '{}' shows",
                            frame.screen, row.score, row.threshold, entry.screen));
                    } else {
                        row.hints.push_back(
                            fmt::format("found with a margin of only {:.3f}", row.margin()));
                    }
                    for (std::string& h : image_hints(*img)) {
                        row.hints.push_back(std::move(h));
                    }
                }
                rows.push_back(std::move(row));
            }
        }
    }
    return rows;
}

// The file name without its extension must be a known screen id; that is how a frame learns which
// screen it shows. Files with other names and unreadable ones are left out and, if `skipped` is
// given, listed there by file name. Subfolders are not entered, and a folder that cannot be opened
// gives no frames.
std::vector<VerifyFrame> load_verify_folder(const fs::path& folder,
                                            std::vector<std::string>* skipped) {
    std::vector<VerifyFrame> frames;
    std::error_code ec;
    std::vector<fs::path> files;
    // The error_code forms keep the iteration from throwing on file system errors; an error ends
    // the loop with the files gathered so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    // Directory order is unspecified, so sorting keeps the order of the report's rows the same
    // from run to run.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string id = path_to_utf8(file.stem());
        // The id is tested first, so files with unknown names are not decoded at all.
        const auto img = find_catalogue_screen(id) ? load_image(file) : std::nullopt;
        if (!img) {
            if (skipped) {
                skipped->push_back(path_to_utf8(file.filename()));
            }
            continue;
        }
        // Keeps the three-channel form, so that a screenshot saved with alpha is searched like one
        // without.
        frames.push_back(VerifyFrame{id, img->bgr});
    }
    return frames;
}

std::string verify_table_text(const std::vector<VerifyRow>& rows) {
    // Region names are Chinese (three bytes, two columns each): padded by hand.
    auto region_cell = [](std::string_view text) {
        // Two characters are 6 bytes and 4 columns, so 7 spaces follow: 11 in total, the header's
        // 10-wide column plus its separator. At least one space is kept for longer names, and the
        // row format below therefore has no space after this cell.
        const int columns = static_cast<int>(text.size() / 3) * 2;
        return std::string(text) +
               std::string(static_cast<std::size_t>(std::max(1, 11 - columns)), ' ');
    };
    std::string out = fmt::format("{:<24} {:<24} {:<10} {:<8} {:<11} {:>6} {:>9} {:>7} {:<12} {}\n",
                                  "name", "screen", "region", "expected", "kind", "score",
                                  "threshold", "margin", "position", "verdict");
    for (const VerifyRow& r : rows) {
        const std::string pos =
            r.position ? fmt::format("{},{}", r.position->x, r.position->y) : std::string("-");
        out += fmt::format("{:<24} {:<24} {}{:<8} {:<11} {:>6.3f} {:>9.3f} {:>+7.3f} {:<12} {}\n",
                           r.name, r.screen, region_cell(region_text(r.region)),
                           r.expected ? "found" : "absent", match_kind_text(r.kind), r.score,
                           r.threshold, r.margin(), pos, verdict_text(r.verdict));
        for (const std::string& h : r.hints) {
            out += "    hint: " + h + "\n";
        }
    }
    return out;
}

// Weak rows do not spoil the result, and an empty list counts as passed.
bool all_passed(const std::vector<VerifyRow>& rows) {
    return std::none_of(rows.begin(), rows.end(),
                        [](const VerifyRow& r) { return r.verdict == Verdict::fail; });
}

}  // namespace korvane
