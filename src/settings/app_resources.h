#pragma once

// The application folder and the resource folder, their fixed paths, the start-up copy of
// the reference images, the migration of old settings files, and the name resolution of
// reference images.

#include <filesystem>
#include <initializer_list>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "support/version.h"

namespace korvane {

inline constexpr const char* CURRENT_VERSION = kVersion;
inline constexpr const char* DEFAULT_IMAGES_DIRNAME = "1080p";

class AppResources {
  public:
    // app_dir: APP_DIR (the executable's folder unless overridden); internal_dir: the
    // resource folder.
    AppResources(std::filesystem::path app_dir, std::filesystem::path internal_dir);

    const std::filesystem::path& get_app_dir() const { return app_dir_; }
    const std::filesystem::path& get_internal_dir() const { return internal_dir_; }
    std::filesystem::path config_dir() const;           // APP_DIR/config
    std::filesystem::path user_config_file() const;     // APP_DIR/config.json
    std::filesystem::path cache_dir() const;            // APP_DIR/cache
    std::filesystem::path template_cache_file() const;  // cache/template_cache.pkl
    std::filesystem::path template_meta_file() const;   // cache/template_meta.json

    // base/images/1080p, else base/images, else none.
    static std::optional<std::filesystem::path> get_images_dir(const std::filesystem::path& base);
    // The path of a reference image or image folder (memoised for the life of the object;
    // thread-safe). A name found nowhere comes back exactly as given.
    std::string get_img_path(const std::string& name);
    // resource folder/assets/parts, else application folder/assets/parts, else none.
    std::optional<std::filesystem::path> get_asset_path(
        std::initializer_list<std::string> parts) const;

    // The settings migration (once at start-up, before the settings are loaded).
    void auto_extract_configs();
    // The image copy (once at start-up, on the background thread); messages go to `out`.
    void auto_extract_images(std::ostream& out, const std::string& folder_name = "images");

  private:
    std::filesystem::path app_dir_;
    std::filesystem::path internal_dir_;
    std::mutex memo_mutex_;
    std::unordered_map<std::string, std::string> memo_;
};

}  // namespace korvane
