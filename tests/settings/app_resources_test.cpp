/*
 * Checks where the program finds its files and how it moves old ones into place, on real files
 * below a temporary folder. The object under test is built from an application folder and a
 * resources folder, and image and asset lookups search both. Image lookups return a string, fall
 * back to the name they were given and remember their answers, so it matters whether a test writes
 * a file before or after asking for it. Extraction copies bundled images to the application's
 * image folder and reports trouble to a stream, while the settings migration moves an older file
 * to config.json.
 */
#include "settings/app_resources.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "support/file_system.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using korvane::path_from_utf8;
using korvane::path_to_utf8;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// app() and res() are path arithmetic alone. The folders come into being through make() or
// write_file, which is how a test controls what a lookup can find.
class AppResourcesTest : public ::testing::Test {
  protected:
    fs::path app() const { return tmp_ / "app"; }
    fs::path res() const { return tmp_ / "app" / "resources"; }
    AppResources make() {
        fs::create_directories(app());
        fs::create_directories(res());
        return AppResources(app(), res());
    }
    TempDir tmp_;
};

TEST_F(AppResourcesTest, FixedPaths) {
    // These paths are joined from the constructor's arguments, so the folders need not exist.
    AppResources r(fs::path("/a"), fs::path("/a/resources"));
    EXPECT_EQ(r.config_dir(), fs::path("/a/config"));
    EXPECT_EQ(r.user_config_file(), fs::path("/a/config.json"));
    EXPECT_EQ(r.cache_dir(), fs::path("/a/cache"));
    EXPECT_EQ(r.template_cache_file(), fs::path("/a/cache/template_cache.pkl"));
    EXPECT_EQ(r.template_meta_file(), fs::path("/a/cache/template_meta.json"));
    EXPECT_STREQ(CURRENT_VERSION, "4.1");
}

TEST_F(AppResourcesTest, ImagesDirPrefersProfiledFolder) {
    EXPECT_FALSE(AppResources::get_images_dir(app()).has_value());
    fs::create_directories(app() / "images");
    EXPECT_EQ(AppResources::get_images_dir(app()), app() / "images");
    // The 1080p folder wins as soon as it exists, even while it is empty.
    fs::create_directories(app() / "images" / "1080p");
    EXPECT_EQ(AppResources::get_images_dir(app()), app() / "images" / "1080p");
}

TEST_F(AppResourcesTest, ImagePathSearchOrder) {
    auto r = make();
    // Each name settles one question: legacy.png is in both trees, start.png and only_res.png are
    // in resources alone, and exit-b.png lies in a sub-folder of one tree and directly in the
    // other.
    write_file(res() / "images" / "legacy.png", "r-legacy");
    write_file(app() / "images" / "legacy.png", "a-legacy");
    write_file(res() / "images" / "1080p" / "start.png", "r");
    write_file(res() / "images" / "1080p" / "obstacles" / "exit-b.png", "r");
    write_file(app() / "images" / "1080p" / "exit-b.png", "a");
    write_file(res() / "images" / "only_res.png", "r");

    EXPECT_EQ(r.get_img_path("start.png"), (res() / "images" / "1080p" / "start.png").string());
    // With a copy in both trees at the same level, the application folder wins over resources.
    EXPECT_EQ(r.get_img_path("legacy.png"), (app() / "images" / "legacy.png").string());
    EXPECT_EQ(r.get_img_path("only_res.png"), (res() / "images" / "only_res.png").string());
    // The sub-folder form is looked for everywhere before the base name alone.
    EXPECT_EQ(r.get_img_path("obstacles/exit-b.png"),
              (res() / "images" / "1080p" / "obstacles" / "exit-b.png").string());
    // No folder called other exists, so the name is cut to exit-b.png and found in the
    // application's 1080p folder.
    EXPECT_EQ(r.get_img_path("other/exit-b.png"),
              (app() / "images" / "1080p" / "exit-b.png").string());
    // Folders resolve like files.
    EXPECT_EQ(r.get_img_path("obstacles"), (res() / "images" / "1080p" / "obstacles").string());
}

TEST_F(AppResourcesTest, ImageNamesAreNormalised) {
    auto r = make();
    write_file(app() / "images" / "1080p" / "obstacles" / "exit-b.png", "a");
    write_file(app() / "images" / "1080p" / path_from_utf8("开始.png"), "a");
    const std::string expected = (app() / "images" / "1080p" / "obstacles" / "exit-b.png").string();
    EXPECT_EQ(r.get_img_path("obstacles\\exit-b.png"), expected);
    // The dots are resolved in the text, as no folder x exists: ./obstacles/./x/../exit-b.png
    // becomes obstacles/exit-b.png.
    EXPECT_EQ(r.get_img_path("./obstacles/./x/../exit-b.png"), expected);
    EXPECT_EQ(r.get_img_path("开始.png"),
              path_to_utf8(app() / "images" / "1080p" / path_from_utf8("开始.png")));
    // A name found nowhere comes back unchanged and not as an error or an empty string.
    EXPECT_EQ(r.get_img_path("缺失.png"), "缺失.png");
}

TEST_F(AppResourcesTest, EscapingNamesAreAPlainLookup) {
    auto r = make();
    write_file(app() / "images" / "outside.png", "a");
    write_file(app() / "images" / "1080p" / "x.png", "a");
    // "../outside.png" from images/1080p is images/outside.png: found as a path, no crash.
    EXPECT_EQ(r.get_img_path("../outside.png"),
              (app() / "images" / "1080p" / ".." / "outside.png").string());
    // Escaping beyond every folder: the base name is tried and then the name comes back.
    EXPECT_EQ(r.get_img_path("../../../../../../../../nowhere.png"),
              "../../../../../../../../nowhere.png");
    EXPECT_EQ(r.get_img_path("../../../../../../../../x.png"),
              (app() / "images" / "1080p" / "x.png").string());
    // The length is given because a C string would end at the NUL. A name containing one is
    // returned as it is.
    EXPECT_EQ(r.get_img_path(std::string("a\0b.png", 7)), std::string("a\0b.png", 7));
    // An empty name normalises to "." and so names the image folder itself.
    EXPECT_EQ(r.get_img_path(""), (app() / "images" / "1080p" / ".").string());
}

TEST_F(AppResourcesTest, AbsolutePaths) {
    auto r = make();
    write_file(tmp_ / "elsewhere" / "pic.png", "x");
    const std::string abs = (tmp_ / "elsewhere" / "pic.png").string();
    EXPECT_EQ(r.get_img_path(abs), abs);
    const std::string missing = (tmp_ / "elsewhere" / "missing.png").string();
    // A missing absolute path is handed back too, so the result is no proof that the file exists.
    EXPECT_EQ(r.get_img_path(missing), missing);
}

TEST_F(AppResourcesTest, MemoKeepsFirstAnswer) {
    auto r = make();
    EXPECT_EQ(r.get_img_path("late.png"), "late.png");
    write_file(app() / "images" / "1080p" / "late.png", "a");
    // The miss was stored, so the file written since then goes unseen.
    EXPECT_EQ(r.get_img_path("late.png"), "late.png");
    // The memo goes by the normalised name: ./late.png gets the stored answer late.png and not its
    // own spelling.
    EXPECT_EQ(r.get_img_path("./late.png"), "late.png");
}

TEST_F(AppResourcesTest, ConcurrentLookupsAgree) {
    auto r = make();
    // Written before the first lookup, since a remembered miss would hide it.
    write_file(app() / "images" / "1080p" / "a.png", "a");
    // Sized in advance so that each thread writes to its own slot and needs no lock.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; ++k) {
                // Odd rounds ask for the same file and even ones for a new missing name, which
                // mixes repeated hits with 100 different misses. The last round, k = 199, is odd,
                // so each slot ends with the found path.
                results[i] = r.get_img_path(k % 2 ? "a.png" : "missing-" + std::to_string(k));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& s : results) {
        EXPECT_EQ(s, (app() / "images" / "1080p" / "a.png").string());
    }
}

TEST_F(AppResourcesTest, AssetPathPrefersResources) {
    auto r = make();
    EXPECT_FALSE(r.get_asset_path({"icon.ico"}).has_value());
    write_file(app() / "assets" / "icon.ico", "a");
    // Found although the same request failed a moment ago: asset lookups, unlike image lookups,
    // don't hold on to a miss.
    EXPECT_EQ(r.get_asset_path({"icon.ico"}), app() / "assets" / "icon.ico");
    write_file(res() / "assets" / "icon.ico", "r");
    // Here resources wins over the application folder, the reverse of the order for images.
    EXPECT_EQ(r.get_asset_path({"icon.ico"}), res() / "assets" / "icon.ico");
}

TEST_F(AppResourcesTest, ExtractCopiesWithoutOverwriting) {
    auto r = make();
    write_file(res() / "images" / "1080p" / "start.png", "factory");
    write_file(res() / "images" / "1080p" / "obstacles" / "exit-b.png", "obst");
    write_file(res() / "images" / "foo.png", "foo");
    write_file(app() / "images" / "1080p" / "start.png", "user");
    // Whole seconds: a Windows copy keeps no finer time than that.
    const auto stamp = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                                std::chrono::hours(1000));
    // A time 1000 hours back can't be mistaken for the moment of the copy, so the check below
    // proves that the source's time is carried over.
    fs::last_write_time(res() / "images" / "foo.png", stamp);

    std::ostringstream out;
    r.auto_extract_images(out);
    EXPECT_EQ(out.str(), "");
    const fs::path t = app() / "images" / "1080p";
    EXPECT_EQ(read_file(t / "start.png"), "user");
    EXPECT_EQ(read_file(t / "obstacles" / "exit-b.png"), "obst");
    // Images that lie directly in the source's images folder land in 1080p as well.
    EXPECT_EQ(read_file(t / "foo.png"), "foo");
    EXPECT_EQ(fs::last_write_time(t / "foo.png"), stamp);
    // The source's 1080p folder is merged into the target, not nested in it.
    EXPECT_FALSE(fs::exists(t / "1080p"));
}

TEST_F(AppResourcesTest, ExtractReportsMissingSource) {
    auto r = make();
    std::ostringstream out;
    r.auto_extract_images(out);
    EXPECT_EQ(out.str(), "[auto_extract_images] missing internal directory: " +
                             (res() / "images").string() + "\n");
}

TEST_F(AppResourcesTest, ExtractReportsFailureAndKeepsCopies) {
    auto r = make();
    write_file(res() / "images" / "1080p" / "a.png", "a");
    write_file(res() / "images" / "1080p" / "sub" / "b.png", "b");
    // A regular file where the target sub-folder must go makes the copy fail part-way.
    write_file(app() / "images" / "1080p" / "sub", "blocker");
    std::ostringstream out;
    r.auto_extract_images(out);
    // The start alone is compared, because the reason that follows varies with the system.
    EXPECT_EQ(out.str().rfind("[auto_extract_images] extract failed: ", 0), 0u) << out.str();
    EXPECT_EQ(out.str().back(), '\n');
    EXPECT_EQ(read_file(app() / "images" / "1080p" / "a.png"), "a");
}

TEST_F(AppResourcesTest, MigrationMovesFirstAndDeletesRest) {
    auto r = make();
    write_file(app() / "bot_config.json", "first");
    write_file(app() / "config" / "config.json", "second");
    r.auto_extract_configs();
    EXPECT_EQ(read_file(app() / "config.json"), "first");
    EXPECT_FALSE(fs::exists(app() / "bot_config.json"));
    // A candidate that loses is deleted, not kept as a backup; the folder it was in stays.
    EXPECT_FALSE(fs::exists(app() / "config" / "config.json"));
    EXPECT_TRUE(fs::is_directory(app() / "config"));
}

TEST_F(AppResourcesTest, MigrationOrderAndExistingSettings) {
    auto r = make();
    write_file(app() / "config" / "bot_config.json", "c-underscore");
    write_file(app() / "config" / "bot-config.json", "c-dash");
    r.auto_extract_configs();
    // bot-config.json comes before bot_config.json in the search.
    EXPECT_EQ(read_file(app() / "config.json"), "c-dash");
    EXPECT_FALSE(fs::exists(app() / "config" / "bot_config.json"));

    // Once config.json exists, an old file is removed without its contents being used.
    write_file(app() / "bot-config.json", "old");
    r.auto_extract_configs();
    EXPECT_EQ(read_file(app() / "config.json"), "c-dash");
    EXPECT_FALSE(fs::exists(app() / "bot-config.json"));
}

TEST_F(AppResourcesTest, MigrationLeavesFoldersAlone) {
    auto r = make();
    // A folder with a candidate's name is passed over, and the search goes on to
    // config/config.json.
    fs::create_directories(app() / "bot_config.json");
    write_file(app() / "config" / "config.json", "real");
    r.auto_extract_configs();
    EXPECT_EQ(read_file(app() / "config.json"), "real");
    EXPECT_TRUE(fs::is_directory(app() / "bot_config.json"));
}

TEST_F(AppResourcesTest, MigrationUnderUnwritableFolderIsSilent) {
    // A regular file as the parent makes it impossible to create folders below it, without relying
    // on permissions.
    write_file(tmp_ / "file", "x");
    AppResources r(tmp_ / "file" / "app", tmp_ / "file" / "res");
    r.auto_extract_configs();
    std::ostringstream out;
    r.auto_extract_images(out);
    EXPECT_EQ(out.str().rfind("[auto_extract_images] missing internal directory: ", 0), 0u);
}

}  // namespace
}  // namespace korvane
