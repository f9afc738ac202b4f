// An application folder and a resource folder whose names hold Chinese characters and
// spaces, as a user's folders on Windows do ("D:/测试 目录/Korvane"): the settings file, the
// image copy, the template store and its cache, and the debug images all work there, byte for
// byte. Under Wine this is where the narrow-code-page paths of Windows would fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "diagnostics/debug_image.h"
#include "recognition/template_store.h"
#include "settings/app_resources.h"
#include "settings/config.h"
#include "settings/control_values.h"
#include "settings/settings_fakes.h"
#include "support/file_system.h"
#include "testsupport/recording_log.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A small picture with distinct pixels, and its PNG bytes.
cv::Mat test_picture(int seed) {
    cv::Mat image(12, 16, CV_8UC3);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x * 13 + seed), static_cast<uchar>(y * 17 + seed),
                          static_cast<uchar>((x + y) * 7 + seed));
        }
    }
    return image;
}

std::string png_bytes(const cv::Mat& image) {
    std::vector<unsigned char> png;
    EXPECT_TRUE(cv::imencode(".png", image, png));
    return std::string(png.begin(), png.end());
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

void put_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_bytes(path, bytes)) << path_to_utf8(path);
}

std::string bytes_of(const fs::path& path) {
    return read_file_bytes(path).value_or("<unreadable>");
}

class ChineseAppFolder : public ::testing::Test {
  protected:
    ChineseAppFolder() {
        put_file(resource_dir / "images" / "1080p" / "start.png", start_png);
        put_file(resource_dir / "images" / "1080p" / "obstacles" / "exit-b.png", exit_png);
        put_file(resource_dir / "images" / path_from_utf8("旧 图.png"), legacy_png);
        fs::create_directories(app_dir);
    }

    testing::TempDir tmp;
    const fs::path app_dir = tmp.path() / path_from_utf8("测试 目录") / "Korvane";
    const fs::path resource_dir = tmp.path() / path_from_utf8("资源 文件夹");
    const cv::Mat start_image = test_picture(1);
    const std::string start_png = png_bytes(start_image);
    const std::string exit_png = png_bytes(test_picture(2));
    const std::string legacy_png = png_bytes(test_picture(3));
    AppResources resources{app_dir, resource_dir};
    testing::RecordingLog log;
};

TEST_F(ChineseAppFolder, SettingsAreCreatedSavedAndReadBackThere) {
    settings_test::RecordingUi ui;
    SharedControlValues controls;
    const fs::path file = resources.user_config_file();
    {
        Settings settings(file, log, ui, controls);
        settings.load_config();
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(bytes_of(file).rfind("{\n    \"race_count\": 99,\n", 0), 0u);
        settings.set_value("race_count", 7);
        // A text setting the window's entries do not write (they save the share code as
        // its digits).
        settings.set_value("restart_cmd", "启动 游戏");
        ASSERT_TRUE(settings.save_config());
        // A second save replaces the file that is now there.
        settings.set_value("race_count", 8);
        ASSERT_TRUE(settings.save_config());
    }
    const std::string saved = bytes_of(file);
    EXPECT_NE(saved.find("\"race_count\": 8,\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"restart_cmd\": \"启动 游戏\""), std::string::npos) << saved;
    EXPECT_FALSE(fs::exists(path_from_utf8(path_to_utf8(file) + ".tmp")));

    Settings again(file, log, ui, controls);
    again.load_config();
    EXPECT_EQ(again.get_int("race_count", 0), 8);
    EXPECT_EQ(again.get_text("restart_cmd", ""), "启动 游戏");
    EXPECT_EQ(bytes_of(file), saved);
}

TEST_F(ChineseAppFolder, ImagesAreCopiedIntoTheProfileFolderWithTheirSubFolders) {
    std::ostringstream out;
    resources.auto_extract_images(out);
    EXPECT_EQ(out.str(), "");
    const fs::path target = app_dir / "images" / "1080p";
    EXPECT_EQ(bytes_of(target / "start.png"), start_png);
    EXPECT_EQ(bytes_of(target / "obstacles" / "exit-b.png"), exit_png);
    EXPECT_EQ(bytes_of(target / path_from_utf8("旧 图.png")), legacy_png);
    // The profile folder of the source is not repeated below the target.
    EXPECT_FALSE(fs::exists(target / "1080p"));

    // Names resolve to the copies, as UTF-8 texts that name those files.
    EXPECT_EQ(resources.get_img_path("obstacles/exit-b.png"),
              path_to_utf8(target / "obstacles" / "exit-b.png"));
    EXPECT_EQ(resources.get_img_path("旧 图.png"),
              path_to_utf8(target / path_from_utf8("旧 图.png")));
    EXPECT_EQ(bytes_of(path_from_utf8(resources.get_img_path("start.png"))), start_png);
}

TEST_F(ChineseAppFolder, TemplatesAndTheirCacheAreReadFromThere) {
    std::ostringstream out;
    resources.auto_extract_images(out);
    TemplateStore store(resources, log, [] { return std::vector<double>{1.0}; });

    const auto [image, resolved] = store.load_template("start.png");
    ASSERT_NE(image, nullptr) << resolved;
    EXPECT_TRUE(same_pixels(*image, start_image));
    ASSERT_NE(store.load_template("旧 图.png").first, nullptr);

    ASSERT_TRUE(store.build_template_file_cache());
    EXPECT_TRUE(store.is_template_cache_valid());
    const std::string meta = bytes_of(resources.template_meta_file());
    EXPECT_NE(meta.find("\"obstacles/exit-b.png\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"旧 图.png\""), std::string::npos) << meta;
    EXPECT_TRUE(store.load_template_file_cache());
    EXPECT_EQ(store.file_template_cache_size(), 3u);
}

TEST_F(ChineseAppFolder, DebugImagesAreWrittenThere) {
    const cv::Mat picture = test_picture(9);
    const fs::path file = app_dir / "debug" / "car_select" / path_from_utf8("调试 图.png");
    ASSERT_TRUE(write_debug_image(file, picture));
    const std::string bytes = bytes_of(file);
    EXPECT_EQ(bytes, png_bytes(picture));
    const std::vector<unsigned char> raw(bytes.begin(), bytes.end());
    EXPECT_TRUE(same_pixels(cv::imdecode(raw, cv::IMREAD_COLOR), picture));
}

}  // namespace
}  // namespace korvane
