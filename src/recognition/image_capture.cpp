/*
 * Plans which reference images a user still has to take, cuts one out of a window screenshot and
 * puts it in the image folder. capture_plan compares the user's files with the factory ones,
 * next_capture_step picks the first left to do, and cut_reference_image yields pixels that
 * write_reference_image stores under a catalogue name. Failures of the cut and the write come back
 * as text in the result's error field, so callers test ok() before using the rest. Nothing is kept
 * between calls but the files on disk.
 */
#include "recognition/image_capture.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "diagnostics/debug_image.h"
#include "support/file_system.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

std::string rect_text(const platform::Rect& r) {
    return fmt::format("{},{},{},{}", r.x, r.y, r.width, r.height);
}

// Right and bottom edges are exclusive: x 1820 with width 100 fits a 1920 wide window. Positive
// sizes are the caller's check, made before this one.
bool inside(const platform::Rect& r, int width, int height) {
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= width && r.y + r.height <= height;
}

}  // namespace

std::vector<CaptureStep> capture_plan(const fs::path& images_dir, const fs::path& factory_dir) {
    std::vector<CaptureStep> plan;
    // Screens form the outer loop so that the images of one screen come together and the user
    // reaches each screen once; an entry whose screen id is not in the list gets no step.
    for (const ScreenInfo& screen : catalogue_screens()) {
        for (const CatalogueEntry& entry : image_catalogue()) {
            if (entry.screen != screen.id) {
                continue;
            }
            CaptureStep step;
            step.entry = &entry;
            step.screen = &screen;
            step.example = factory_dir / path_from_utf8(entry.file);
            const auto mine = read_file_bytes(images_dir / path_from_utf8(entry.file));
            const auto factory = read_file_bytes(step.example);
            // A missing file counts as not replaced, and so does a byte-identical copy of the
            // factory image. A file without a factory counterpart counts as replaced.
            step.replaced = mine && (!factory || *mine != *factory);
            plan.push_back(step);
        }
    }
    return plan;
}

std::optional<CaptureStep> next_capture_step(const std::vector<CaptureStep>& plan) {
    for (const CaptureStep& step : plan) {
        if (!step.replaced) {
            return step;
        }
    }
    return std::nullopt;
}

std::vector<std::string> describe_capture_step(const CaptureStep& step) {
    std::vector<std::string> lines;
    lines.push_back("image:   " + std::string(step.entry->file));
    lines.push_back("shows:   " + std::string(step.entry->shows));
    lines.push_back("screen:  " + std::string(step.screen->id) + " (" +
                    std::string(step.screen->description) + ")");
    std::string where;
    for (const ImageUse& use : step.entry->uses) {
        where += (where.empty() ? "" : ", ") + std::string(region_text(use.region)) + " (" +
                 std::string(match_kind_text(use.kind)) + ")";
    }
    lines.push_back("searched in: " + where);
    if (step.entry->needs_alpha) {
        lines.push_back("needs transparent parts: give them with --transparent x,y,w,h");
    }
    lines.push_back("example: " + path_to_utf8(step.example));
    return lines;
}

ReferenceCut cut_reference_image(const CutParams& p) {
    ReferenceCut cut;
    const int W = p.window.cols;
    const int H = p.window.rows;
    if (p.window.empty() || p.window.type() != CV_8UC3) {
        cut.error = "no screenshot of the game window";
        return cut;
    }
    if (p.rect.width <= 0 || p.rect.height <= 0) {
        cut.error = "the rectangle " + rect_text(p.rect) + " has no pixels (zero width or height)";
        return cut;
    }
    if (!inside(p.rect, W, H)) {
        cut.error = fmt::format("the rectangle {} lies outside the game window ({} x {})",
                                rect_text(p.rect), W, H);
        return cut;
    }
    if (!p.needs_alpha && !p.transparent.empty()) {
        cut.error = "this image is matched without transparency: leave out --transparent";
        return cut;
    }
    for (const platform::Rect& t : p.transparent) {
        const cv::Rect inter = cv::Rect(t.x, t.y, t.width, t.height) &
                               cv::Rect(p.rect.x, p.rect.y, p.rect.width, p.rect.height);
        // Touching the crop is enough here; whatever sticks out is clipped when the alpha is
        // filled.
        if (t.width <= 0 || t.height <= 0 || inter.area() == 0) {
            cut.error = "the transparent part " + rect_text(t) + " does not lie in the crop";
            return cut;
        }
    }
    try {
        const cv::Rect roi(p.rect.x, p.rect.y, p.rect.width, p.rect.height);
        cv::Mat crop = p.window(roi).clone();
        cv::Mat alpha;
        if (p.needs_alpha) {
            alpha = cv::Mat(crop.size(), CV_8UC1, cv::Scalar(255));
            for (const platform::Rect& t : p.transparent) {
                // Moved from window to crop coordinates and clipped: with a 50 x 50 crop at
                // 100,100 and a part at 90,110 sized 30 x 10, x runs from -10 to 20 and the
                // cleared area is 20 x 10 at 0,10.
                cv::Rect r = cv::Rect(t.x - p.rect.x, t.y - p.rect.y, t.width, t.height) &
                             cv::Rect(0, 0, crop.cols, crop.rows);
                alpha(r).setTo(0);
            }
            if (p.transparent.empty()) {
                cut.warnings.push_back(
                    "no transparent parts given: every pixel of the image takes part");
            }
        }
        // Scaled to the reference frame: the flows' ladder scales the images back to the
        // window's size.
        const double sx = static_cast<double>(kReferenceWidth) / W;
        const double sy = static_cast<double>(kReferenceHeight) / H;
        if (W != kReferenceWidth || H != kReferenceHeight) {
            // A 100 x 40 crop from a 1280 x 720 window grows by 1.5 to 150 x 60. The lower bound
            // of one pixel keeps a tiny crop from a very large window from rounding to an empty
            // size.
            const cv::Size size(std::max(1, static_cast<int>(std::lround(crop.cols * sx))),
                                std::max(1, static_cast<int>(std::lround(crop.rows * sy))));
            const int interpolation = sx < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC;
            cv::resize(crop, crop, size, 0, 0, interpolation);
            if (!alpha.empty()) {
                // Nearest neighbour keeps the alpha at exactly 0 or 255; a blending filter would
                // create half-transparent edges.
                cv::resize(alpha, alpha, size, 0, 0, cv::INTER_NEAREST);
            }
        }
        if (alpha.empty()) {
            cut.image = crop;
        } else {
            std::vector<cv::Mat> channels;
            cv::split(crop, channels);
            channels.push_back(alpha);
            cv::merge(channels, cut.image);
        }
    } catch (const cv::Exception& e) {
        cut.error = std::string("cannot cut the image: ") + e.what();
    }
    return cut;
}

fs::path backup_dir_of(const fs::path& images_dir) {
    fs::path dir = images_dir.lexically_normal();
    // A path with a trailing separator, such as images/1080p/, has an empty file name; its parent
    // is the folder itself, so both spellings give images/1080p-backup.
    if (!dir.has_filename()) {
        dir = dir.parent_path();
    }
    return dir.parent_path() / (dir.filename().native() + fs::path("-backup").native());
}

WriteOutcome write_reference_image(const WriteParams& p) {
    WriteOutcome out;
    if (!checked_catalogue_name(p.name)) {
        out.error = "'" + p.name + "' is not a reference image of the catalogue";
        return out;
    }
    if (p.image.empty()) {
        out.error = "no image to write";
        return out;
    }
    std::vector<unsigned char> png;
    if (!encode_png(p.image, png)) {
        out.error = "cannot encode the image as PNG";
        return out;
    }
    const fs::path target = p.images_dir / path_from_utf8(p.name);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec || !fs::is_directory(target.parent_path(), ec)) {
        out.error = "cannot create the folder " + path_to_utf8(target.parent_path());
        return out;
    }
    // The temporary file sits in the target's own folder so that the final rename does not have to
    // cross file systems.
    fs::path temporary = target;
    temporary += ".capture-tmp";
    const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
    if (!write_file_bytes(temporary, bytes)) {
        fs::remove(temporary, ec);
        out.error = "cannot write in the folder " + path_to_utf8(target.parent_path()) +
                    " (is it read-only?)";
        return out;
    }
    if (fs::exists(target, ec)) {
        // The name's subfolder is repeated under the backups, so obstacles/restarta.png and
        // restarta.png number their copies apart.
        const fs::path backups = backup_dir_of(p.images_dir) / path_from_utf8(p.name).parent_path();
        fs::create_directories(backups, ec);
        const fs::path stem = path_from_utf8(p.name).stem();
        const fs::path ext = path_from_utf8(p.name).extension();
        std::optional<fs::path> backup;
        // Takes the lowest free number: start.png is kept as start.1.png, then start.2.png, so
        // earlier backups are not overwritten. With 1 to 9999 all taken, no backup is made and the
        // write is refused.
        for (int i = 1; i < 10000 && !backup; ++i) {
            fs::path candidate =
                backups /
                (stem.native() + fs::path("." + std::to_string(i)).native() + ext.native());
            if (!fs::exists(candidate, ec)) {
                backup = candidate;
            }
        }
        ec.clear();
        // A copy, not a move, so the old image stays in place until the rename. A backup folder
        // that could not be created also ends here, as a failed copy.
        if (!backup || !fs::copy_file(target, *backup, fs::copy_options::none, ec) || ec) {
            fs::remove(temporary, ec);
            out.error = "cannot keep a backup of " + path_to_utf8(target) + " in " +
                        path_to_utf8(backups) + "; nothing was replaced";
            return out;
        }
        out.backup = backup;
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        // The message is read before the clean-up, which overwrites ec.
        const std::string why = ec.message();
        fs::remove(temporary, ec);
        out.error = "cannot replace " + path_to_utf8(target) + ": " + why;
        return out;
    }
    out.written = target;
    return out;
}

}  // namespace korvane
