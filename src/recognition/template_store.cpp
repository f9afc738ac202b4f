/*
 * Serves reference images by name, decoded in one of three modes or scaled, and keeps a prebuilt
 * file of scaled copies so that later runs can skip decoding and resizing. A scaled request looks
 * in memory first, then in the file cache's index, and only then decodes and resizes the source
 * image. The file cache counts as valid while its metadata matches a fresh walk of the images
 * folder; preparing it loads a valid cache or rebuilds and then loads it. One mutex guards the
 * in-memory maps and the pointer to the file cache, while image files are read and resized with it
 * released.
 */
#include "recognition/template_store.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include "imaging/image_codec.h"

#include "settings/app_resources.h"
#include "support/file_system.h"
#include "support/json_write.h"
#include "support/log_sink.h"
#include "support/py_format.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Compares the end of the lower-cased name, so "A.PNG" and "photo.JPeG" both count. Lower-casing
// goes through unsigned char because std::tolower is undefined for the negative values a UTF-8
// byte can have as plain char.
bool has_image_extension(const std::string& file_name) {
    std::string lower = file_name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp"}) {
        const std::string e(ext);
        // The length test comes first: without it the subtraction would wrap for a name shorter
        // than the extension.
        if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) {
            return true;
        }
    }
    return false;
}

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Gives the pair the validity check compares. A file that cannot be queried yields none, and walk
// then leaves it out of the metadata.
std::optional<TemplateMetaEntry> stat_entry(const fs::path& path) {
#ifdef _WIN32
    // The C runtime's stat on Windows keeps whole seconds only; as seconds since 1970.
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (ec) {
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    TemplateMetaEntry e;
    // file_clock need not count from 1970, so the time is converted to the system clock before it
    // is turned into fractional seconds.
    e.mtime =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch())
            .count();
    e.size = size;
    return e;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    TemplateMetaEntry e;
    e.mtime =
        static_cast<double>(st.st_mtim.tv_sec) + 1e-9 * static_cast<double>(st.st_mtim.tv_nsec);
    e.size = static_cast<std::uintmax_t>(st.st_size);
    return e;
#endif
}

// A folder's own image files (sorted by name) before those of its sub-folders.
void walk(const fs::path& root, const fs::path& dir, TemplateMeta& meta) {
    std::error_code ec;
    std::vector<fs::path> files;
    std::vector<fs::path> dirs;
    // An error while opening or advancing ends the loop without throwing; entries gathered up to
    // then are still used.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // symlink_status does not follow links, so a link to a folder lands among the files and is
        // not descended into. This keeps a link that points back up the tree from causing endless
        // recursion.
        const fs::file_status st = it->symlink_status(sec);
        if (sec) {
            continue;
        }
        if (fs::is_directory(st)) {
            dirs.push_back(it->path());
        } else {
            files.push_back(it->path());
        }
    }
    // Directory iteration has no specified order; sorting makes two walks of an unchanged tree
    // give the same sequence.
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path& f : files) {
        if (!has_image_extension(path_to_utf8(f.filename()))) {
            continue;
        }
        const std::optional<TemplateMetaEntry> e = stat_entry(f);
        if (!e) {
            continue;
        }
        // The key is relative to the root with forward slashes: ui\ok.png under the root becomes
        // "ui/ok.png". relative_key must produce the same form, or lookups in the file cache would
        // miss.
        meta.emplace_back(slashes(path_to_utf8(f.lexically_relative(root))), *e);
    }
    for (const fs::path& d : dirs) {
        walk(root, d, meta);
    }
}

}  // namespace

// The text under which a scale is stored in the file cache. Build and lookup both go through here,
// so 0.12345 and 0.123 lead to the same entry.
std::string scale_text(double scale) {
    return repr_float(py_round(scale, 3));
}

bool scale_gives_image(cv::Size size, double scale) {
    if (size.width <= 0 || size.height <= 0) {
        return false;
    }
    return scale == 1.0 || (cvRound(size.width * scale) > 0 && cvRound(size.height * scale) > 0);
}

// Returns null for an empty input, a size that rounds to zero or an OpenCV error, so callers need
// only test the pointer.
ImagePtr scale_template(const cv::Mat& image, double scale) {
    if (image.empty()) {
        return nullptr;
    }
    if (scale == 1.0) {
        // The clone gives the result its own pixels; copying the Mat header alone would share them
        // with the input.
        return std::make_shared<const cv::Mat>(image.clone());
    }
    try {
        // The size resize would choose for a factor; an empty result is a failure.
        const int w = cvRound(image.cols * scale);
        const int h = cvRound(image.rows * scale);
        if (!(w > 0 && h > 0)) {
            return nullptr;
        }
        cv::Mat out;
        cv::resize(image, out, cv::Size(), scale, scale, cv::INTER_AREA);
        if (out.empty()) {
            return nullptr;
        }
        return std::make_shared<const cv::Mat>(std::move(out));
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

// The ordered JSON type keeps the images in walk order instead of sorting them by key.
std::string template_meta_json(const TemplateMeta& meta) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& [rel, e] : meta) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["mtime"] = e.mtime;
        entry["size"] = static_cast<std::uint64_t>(e.size);
        obj[rel] = std::move(entry);
    }
    return json_dump_indented(obj, 2);
}

TemplateStore::TemplateStore(AppResources& resources, LogSink& log,
                             std::function<std::vector<double>()> full_ladder)
    : resources_(resources), log_(log), full_ladder_(std::move(full_ladder)) {}

// Shared loader behind the three decode modes, each with its own map. Keys are resolved paths, so
// two names that resolve to one file share an entry. A failed decode is not stored, so the next
// call tries the file again; resolved_out is filled even then.
ImagePtr TemplateStore::load_form(const std::string& name, imaging::DecodeMode mode,
                                  std::unordered_map<std::string, ImagePtr>& map,
                                  std::string* resolved_out) {
    const std::string resolved = resources_.get_img_path(name);
    if (resolved_out) {
        *resolved_out = resolved;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map.find(resolved);
        if (it != map.end()) {
            return it->second;
        }
    }
    // Decoding runs without the lock so that other lookups need not wait for it. Two threads that
    // miss together both decode, and the later store replaces the earlier one; the shared pointer
    // keeps the first image alive for whoever holds it.
    cv::Mat image = imaging::read_image_file(path_from_utf8(resolved), mode);
    if (image.empty()) {
        return nullptr;
    }
    auto shared = std::make_shared<const cv::Mat>(std::move(image));
    std::lock_guard<std::mutex> lock(mutex_);
    map[resolved] = shared;
    return shared;
}

std::pair<ImagePtr, std::string> TemplateStore::load_template(const std::string& name) {
    std::string resolved;
    ImagePtr image = load_form(name, imaging::DecodeMode::Color, template_cache_, &resolved);
    return {image, resolved};
}

ImagePtr TemplateStore::load_template_gray(const std::string& name) {
    return load_form(name, imaging::DecodeMode::Gray, template_gray_cache_);
}

ImagePtr TemplateStore::load_template_transparent(const std::string& name) {
    return load_form(name, imaging::DecodeMode::Unchanged, template_transparent_cache_);
}

// Turns a resolved path into the key form used by the file cache. Without an images root, an
// existing file or a relative path between them, the bare file name is used instead.
std::string TemplateStore::relative_key(const std::string& resolved) const {
    const fs::path file = path_from_utf8(resolved);
    const std::string file_name = slashes(path_to_utf8(file.filename()));
    const std::optional<fs::path> root = get_images_root_dir();
    std::error_code ec;
    if (!root || !fs::exists(file, ec)) {
        return file_name;
    }
    // Both paths are made absolute and normalized first, since lexically_relative compares text
    // only and would be misled by "." or ".." parts.
    const fs::path abs_file = fs::absolute(file, ec).lexically_normal();
    const fs::path abs_root = fs::absolute(*root, ec).lexically_normal();
    const fs::path rel = abs_file.lexically_relative(abs_root);
    if (rel.empty()) {
        return file_name;
    }
    return slashes(path_to_utf8(rel));
}

std::pair<ImagePtr, std::string> TemplateStore::get_scaled_template(const std::string& name,
                                                                    double scale) {
    const std::string resolved = resources_.get_img_path(name);
    const std::string rel = relative_key(resolved);
    // Scales that agree to three decimals share a key: after 0.5 has been stored, a request for
    // 0.5004 gets that same image.
    const std::pair<std::string, double> key{resolved, py_round(scale, 3)};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = scaled_template_cache_.find(key);
        if (it != scaled_template_cache_.end()) {
            return {it->second, resolved};
        }
    }
    // The file cache's image, read from the file outside the lock.
    std::shared_ptr<const FileCache> file_cache;
    {
        // Copying the pointer keeps this index and its stamp alive together, even if
        // load_template_file_cache installs another cache while the image is being read.
        std::lock_guard<std::mutex> lock(mutex_);
        file_cache = file_template_cache_;
    }
    if (file_cache) {
        auto f = file_cache->index.find(rel);
        if (f != file_cache->index.end()) {
            auto s = f->second.find(scale_text(scale));
            if (s != f->second.end()) {
                // A null here means the file has changed or could not be read; control then falls
                // through to decoding the source image.
                if (ImagePtr stored = read_cached_template(file_cache->stamp, s->second)) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    scaled_template_cache_[key] = stored;
                    return {stored, resolved};
                }
            }
        }
    }
    // load_template takes the mutex itself, and std::mutex is not recursive, so no lock may be
    // held at this call.
    const auto [base, path] = load_template(name);
    if (!base) {
        return {nullptr, resolved};
    }
    ImagePtr scaled = scale_template(*base, scale);
    if (!scaled) {
        return {nullptr, resolved};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    scaled_template_cache_[key] = scaled;
    return {scaled, resolved};
}

// The application folder wins; the internal folder is consulted only when the first has no images
// folder.
std::optional<fs::path> TemplateStore::get_images_root_dir() const {
    if (auto app = AppResources::get_images_dir(resources_.get_app_dir())) {
        return app;
    }
    return AppResources::get_images_dir(resources_.get_internal_dir());
}

TemplateMeta TemplateStore::get_template_meta() const {
    TemplateMeta meta;
    const std::optional<fs::path> root = get_images_root_dir();
    if (root) {
        walk(*root, *root, meta);
    }
    return meta;
}

// Checks that both files exist and that the metadata matches the images on disk, but does not open
// the cache file. Damage inside it shows up in load_template_file_cache.
bool TemplateStore::is_template_cache_valid() const {
    std::error_code ec;
    const fs::path cache_file = resources_.template_cache_file();
    const fs::path meta_file = resources_.template_meta_file();
    if (!fs::exists(cache_file, ec) || !fs::exists(meta_file, ec)) {
        return false;
    }
    const std::optional<std::string> text = read_file_bytes(meta_file);
    if (!text) {
        return false;
    }
    return template_meta_matches(*text, get_template_meta());
}

bool TemplateStore::build_template_file_cache() {
    log_.log("开始构建模板缓存文件...");
    std::error_code ec;
    fs::create_directories(resources_.cache_dir(), ec);
    const std::optional<fs::path> root = get_images_root_dir();
    if (!root) {
        log_.log("未找到 images 目录，无法构建模板缓存。");
        return false;
    }
    // The metadata is taken before any image is decoded. If an image is modified during the build,
    // its recorded time or size no longer fits and the next validity check fails.
    const TemplateMeta meta = get_template_meta();
    // Without a ladder function only the unscaled images are cached.
    const std::vector<double> ladder = full_ladder_ ? full_ladder_() : std::vector<double>{1.0};
    // The images are decoded first and each scaled copy is made only when it is written, so
    // that one scaled image at a time is held.
    struct Source {
        std::string rel;
        cv::Mat image;
        std::vector<double> scales;  // those that give an image
    };
    std::vector<Source> sources;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (source, scale) per entry
    for (const auto& [rel, info] : meta) {
        cv::Mat image =
            imaging::read_image_file(*root / path_from_utf8(rel), imaging::DecodeMode::Color);
        // An undecodable image gets no cache entry but stays in the metadata, which must list the
        // same files as a fresh walk to match.
        if (image.empty()) {
            continue;
        }
        Source src{rel, std::move(image), {}};
        for (const double scale : ladder) {
            if (scale_gives_image(src.image.size(), scale)) {
                // Both sizes are read before the matching push_back, so they are the indices the
                // source and scale are about to get. Two images with two usable scales each give
                // (0,0), (0,1), (1,0), (1,1), and produce(2) makes the first scale of the second
                // image.
                order.emplace_back(sources.size(), src.scales.size());
                src.scales.push_back(scale);
            }
        }
        sources.push_back(std::move(src));
    }
    std::string error;
    const auto produce = [&](std::size_t i) {
        const Source& src = sources[order[i].first];
        const double scale = src.scales[order[i].second];
        return TemplateCacheEntry{src.rel, scale_text(scale), scale_template(src.image, scale)};
    };
    // The cache goes first and the metadata last, because matching metadata is what marks the
    // cache as valid. If the first write fails, the second is not attempted.
    if (!write_template_cache_file(resources_.template_cache_file(), order.size(), produce,
                                   error) ||
        !write_file_atomically(resources_.template_meta_file(), template_meta_json(meta), error)) {
        log_.log("写入模板缓存失败: " + error);
        return false;
    }
    log_.log("模板缓存文件构建完成。");
    return true;
}

bool TemplateStore::load_template_file_cache() {
    std::string error;
    const fs::path path = resources_.template_cache_file();
    // Stamps taken before and after the read must agree, since the index holds byte offsets that
    // fit only the exact file they came from.
    const std::optional<CacheFileStamp> stamp = cache_file_stamp(path);
    std::optional<FileTemplateIndex> loaded = read_template_cache_index(path, error);
    const std::optional<CacheFileStamp> after = cache_file_stamp(path);
    if (loaded &&
        (!stamp || !after || stamp->size != after->size || stamp->written != after->written)) {
        loaded.reset();
        error = "template cache changed while it was read: '" + path_to_utf8(path) + "'";
    }
    if (!loaded) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A failed load installs an empty index in place of any earlier one, so scaled
            // requests go back to the source images.
            file_template_cache_ = std::make_shared<const FileCache>();
        }
        log_.log("加载模板缓存失败: " + error);
        return false;
    }
    // Dereferencing the stamp is sound here: a missing stamp has already reset the loaded index
    // and led to the return above.
    auto shared = std::make_shared<const FileCache>(FileCache{std::move(*loaded), *stamp});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_template_cache_ = std::move(shared);
    }
    log_.log("模板缓存文件加载成功。");
    return true;
}

// Loads the cache when it is valid and readable, otherwise rebuilds it and loads the result. A
// cache that passes the metadata check but fails to load is rebuilt too.
void TemplateStore::prepare_template_cache() {
    std::error_code ec;
    fs::create_directories(resources_.cache_dir(), ec);
    if (is_template_cache_valid() && load_template_file_cache()) {
        return;
    }
    log_.log("模板缓存不存在或已失效，开始后台重建（这可能需要几秒钟）...");
    if (!build_template_file_cache()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Color and scaled images held from before the rebuild may come from older files, so they
        // are dropped and fetched again on demand.
        template_cache_.clear();
        scaled_template_cache_.clear();
    }
    load_template_file_cache();
}

std::size_t TemplateStore::template_cache_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return template_cache_.size();
}

std::size_t TemplateStore::scaled_template_cache_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scaled_template_cache_.size();
}

// Counts image paths in the index, not scaled copies: three images at five scales each give 3.
std::size_t TemplateStore::file_template_cache_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_template_cache_ ? file_template_cache_->index.size() : 0;
}

}  // namespace korvane
