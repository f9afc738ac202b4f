#pragma once

// The template store: reference images by name in three decoded forms (colour, gray,
// unchanged with alpha), resized colour copies per scale, and the file cache on disk that
// holds every image at every scale of the full ladder.
//
// One lock guards all five maps and is held only for lookups, insertions, the emptyings and
// the swap of the file cache; decoding, resizing and file I/O happen outside it. Images
// handed out are immutable and shared.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imaging/image_codec.h"
#include "recognition/template_cache_file.h"

namespace korvane {

class AppResources;
class LogSink;

// A scale rounded to 3 decimals in its shortest form ("1.0", "0.99", "1.188").
std::string scale_text(double scale);
// The image resized by `scale` on both axes with area interpolation (a copy for exactly
// 1.0); null when the result would have no pixels or resizing fails.
ImagePtr scale_template(const cv::Mat& image, double scale);
// Whether scale_template gives an image of this size at `scale` (it fails only when the
// result would have no pixels).
bool scale_gives_image(cv::Size size, double scale);
// The metadata JSON text (indent 2, "{}" when empty).
std::string template_meta_json(const TemplateMeta& meta);

class TemplateStore {
  public:
    // `full_ladder` gives the full scale ladder in force when the file cache is built.
    TemplateStore(AppResources& resources, LogSink& log,
                  std::function<std::vector<double>()> full_ladder);

    // (colour image or null, resolved path); the path is returned also on failure.
    std::pair<ImagePtr, std::string> load_template(const std::string& name);
    ImagePtr load_template_gray(const std::string& name);
    ImagePtr load_template_transparent(const std::string& name);
    // (colour image at that scale or null, resolved path).
    std::pair<ImagePtr, std::string> get_scaled_template(const std::string& name, double scale);

    std::optional<std::filesystem::path> get_images_root_dir() const;
    TemplateMeta get_template_meta() const;
    bool is_template_cache_valid() const;
    bool build_template_file_cache();
    bool load_template_file_cache();
    void prepare_template_cache();

    // Map sizes, for tests and diagnostics.
    std::size_t template_cache_size() const;
    std::size_t scaled_template_cache_size() const;
    std::size_t file_template_cache_size() const;

  private:
    ImagePtr load_form(const std::string& name, imaging::DecodeMode mode,
                       std::unordered_map<std::string, ImagePtr>& map,
                       std::string* resolved_out = nullptr);
    std::string relative_key(const std::string& resolved) const;

    AppResources& resources_;
    LogSink& log_;
    std::function<std::vector<double>()> full_ladder_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, ImagePtr> template_cache_;
    std::unordered_map<std::string, ImagePtr> template_gray_cache_;
    std::unordered_map<std::string, ImagePtr> template_transparent_cache_;
    std::map<std::pair<std::string, double>, ImagePtr> scaled_template_cache_;
    // Where every image of the file cache lies in the file; an image is read from the file
    // the first time it is asked for and then kept in scaled_template_cache_.
    struct FileCache {
        FileTemplateIndex index;
        CacheFileStamp stamp;
    };
    std::shared_ptr<const FileCache> file_template_cache_;
};

}  // namespace korvane
