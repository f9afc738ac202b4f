#include "settings/app_resources.h"

#include <algorithm>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include "support/file_system.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Existence test that never throws (a path the system cannot even look at does not exist).
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

// A name as a path: both separators accepted, "." and ".." resolved lexically, no trailing
// separator; an empty result is ".".
std::string normalise_name(const std::string& name) {
    std::string unified = name;
    std::replace(unified.begin(), unified.end(), '\\', '/');
    std::string normal = path_to_utf8(path_from_utf8(unified).lexically_normal());
    std::replace(normal.begin(), normal.end(), '\\', '/');
    while (normal.size() > 1 && normal.back() == '/') {
        normal.pop_back();
    }
    if (normal.empty()) {
        return std::string(1, '.');
    }
    return normal;
}

// Where a folder of the resource images goes below the target folder: its path relative to
// the source, less a leading "1080p" folder (images/1080p/x and images/x both land in the
// target's x). Compared by component, so either separator of the system counts.
fs::path image_copy_subfolder(const fs::path& relative) {
    auto it = relative.begin();
    if (it != relative.end() && *it == fs::path(DEFAULT_IMAGES_DIRNAME)) {
        ++it;
    }
    fs::path rest;
    for (; it != relative.end(); ++it) {
        if (!it->empty()) {
            rest /= *it;
        }
    }
    return rest;
}

std::string last_component(const std::string& normalised) {
    auto slash = normalised.find_last_of('/');
    if (slash == std::string::npos) {
        return normalised;
    }
    return normalised.substr(slash + 1);
}

}  // namespace

AppResources::AppResources(fs::path app_dir, fs::path internal_dir)
    : app_dir_(std::move(app_dir)), internal_dir_(std::move(internal_dir)) {}

fs::path AppResources::config_dir() const {
    return app_dir_ / "config";
}
fs::path AppResources::user_config_file() const {
    return app_dir_ / "config.json";
}
fs::path AppResources::cache_dir() const {
    return app_dir_ / "cache";
}
fs::path AppResources::template_cache_file() const {
    return cache_dir() / "template_cache.pkl";
}
fs::path AppResources::template_meta_file() const {
    return cache_dir() / "template_meta.json";
}

std::optional<fs::path> AppResources::get_images_dir(const fs::path& base) {
    fs::path profiled = base / "images" / DEFAULT_IMAGES_DIRNAME;
    if (is_dir(profiled)) {
        return profiled;
    }
    fs::path legacy = base / "images";
    if (is_dir(legacy)) {
        return legacy;
    }
    return std::nullopt;
}

std::string AppResources::get_img_path(const std::string& name) {
    // A name with a NUL byte names no file; the system would only see part of it.
    if (name.find('\0') != std::string::npos) {
        std::lock_guard<std::mutex> lock(memo_mutex_);
        return memo_.emplace(name, name).first->second;
    }
    const std::string normalised = normalise_name(name);
    {
        std::lock_guard<std::mutex> lock(memo_mutex_);
        auto it = memo_.find(normalised);
        if (it != memo_.end()) {
            return it->second;
        }
    }

    // The lookup runs outside the lock; when two threads race on one name the first stored
    // result wins and both return it.
    std::string result = name;
    bool found = false;
    const fs::path as_path = path_from_utf8(normalised);
    if (as_path.is_absolute() && path_exists(as_path)) {
        result = normalised;
        found = true;
    }
    if (!found) {
        std::vector<std::string> candidates{normalised};
        const std::string base = last_component(normalised);
        if (base != normalised) {
            candidates.push_back(base);
        }
        for (const auto& candidate_text : candidates) {
            const fs::path candidate = path_from_utf8(candidate_text);
            const fs::path places[] = {
                app_dir_ / "images" / DEFAULT_IMAGES_DIRNAME / candidate,
                internal_dir_ / "images" / DEFAULT_IMAGES_DIRNAME / candidate,
                app_dir_ / "images" / candidate,
                internal_dir_ / "images" / candidate,
            };
            for (const auto& place : places) {
                if (path_exists(place)) {
                    result = path_to_utf8(place);
                    found = true;
                    break;
                }
            }
            if (found) {
                break;
            }
        }
    }

    std::lock_guard<std::mutex> lock(memo_mutex_);
    return memo_.emplace(normalised, std::move(result)).first->second;
}

std::optional<fs::path> AppResources::get_asset_path(
    std::initializer_list<std::string> parts) const {
    fs::path rel;
    for (const auto& part : parts) {
        rel /= path_from_utf8(part);
    }
    for (const auto* base : {&internal_dir_, &app_dir_}) {
        fs::path p = *base / "assets" / rel;
        if (path_exists(p)) {
            return p;
        }
    }
    return std::nullopt;
}

void AppResources::auto_extract_configs() {
    std::error_code ec;
    fs::create_directories(config_dir(), ec);
    const fs::path old_files[] = {
        app_dir_ / "bot_config.json",     app_dir_ / "bot-config.json",
        config_dir() / "bot-config.json", config_dir() / "bot_config.json",
        config_dir() / "config.json",
    };
    const fs::path target = user_config_file();
    for (const auto& old : old_files) {
        // Only files take part: a folder of that name is neither a settings file nor
        // something to move into the settings file's place.
        std::error_code st_ec;
        if (!fs::is_regular_file(fs::symlink_status(old, st_ec)) || st_ec) {
            continue;
        }
        std::error_code op_ec;
        if (!path_exists(target) && !fs::is_symlink(fs::symlink_status(target, op_ec))) {
            fs::rename(old, target, op_ec);
            if (op_ec) {
                // Another file system: copy, then remove the old one.
                std::error_code copy_ec;
                if (fs::copy_file(old, target, fs::copy_options::none, copy_ec) && !copy_ec) {
                    fs::remove(old, copy_ec);
                }
            }
        } else {
            fs::remove(old, op_ec);
        }
    }
}

void AppResources::auto_extract_images(std::ostream& out, const std::string& folder_name) {
    const fs::path folder = path_from_utf8(folder_name);
    const fs::path source = internal_dir_ / folder;
    const fs::path target = app_dir_ / folder / DEFAULT_IMAGES_DIRNAME;
    if (!is_dir(source)) {
        out << "[auto_extract_images] missing internal directory: " << path_to_utf8(source)
            << std::endl;
        return;
    }
    try {
        fs::create_directories(app_dir_ / folder);
        fs::create_directories(target);

        // Top-down walk: the source itself, then every folder below it (symbolic links to
        // folders are not followed).
        std::vector<fs::path> folders{source};
        for (auto it = fs::recursive_directory_iterator(source);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && !it->is_symlink()) {
                folders.push_back(it->path());
            }
        }
        for (const auto& from : folders) {
            const fs::path rel =
                from == source ? fs::path() : image_copy_subfolder(from.lexically_relative(source));
            const fs::path dest = rel.empty() ? target : target / rel;
            fs::create_directories(dest);
            for (const auto& entry : fs::directory_iterator(from)) {
                if (entry.is_directory()) {
                    continue;
                }
                if (!entry.is_regular_file()) {
                    continue;  // sockets, fifos, broken links: nothing to copy
                }
                fs::path dest_file = dest / entry.path().filename();
                std::error_code ec;
                if (fs::exists(fs::symlink_status(dest_file, ec))) {
                    continue;  // never replace what the user has
                }
                fs::copy_file(entry.path(), dest_file, fs::copy_options::none);
                fs::last_write_time(dest_file, fs::last_write_time(entry.path()));
            }
        }
    } catch (const std::exception& e) {
        out << "[auto_extract_images] extract failed: " << e.what() << std::endl;
    }
}

}  // namespace korvane
