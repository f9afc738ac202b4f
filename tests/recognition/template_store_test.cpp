/*
 * Exercises the template store and its cache file against real files in a temporary folder. The
 * fixture tests write images, build or load the cache, and call restart() to drop what the store
 * holds in memory, so whatever is found afterwards came from disk; log lines and cache sizes show
 * which path was taken. The later tests work below the store: they take bytes from the real
 * writer, damage or craft them, and hand them to the byte parser and the chunked index reader.
 */
#include "recognition/template_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "imaging/image_codec.h"
#include "recognition/scale_ladder.h"
#include "recognition_fakes.h"
#include "settings/app_resources.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::RecordingLog;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// The seed fixes the pixels, so a test can call this again with the same arguments to get the
// expected image instead of keeping a copy. The upper bound 256 is exclusive, giving the full byte
// range.
cv::Mat pattern(int w, int h, int seed) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// Sets access and modification time alike, down to the nanosecond, so tests can choose exact
// stamps. A failed ASSERT leaves only this helper; the calling test goes on.
void set_mtime(const fs::path& p, long sec, long nsec) {
    timespec times[2];
    times[0].tv_sec = sec;
    times[0].tv_nsec = nsec;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Member order matters: app and images are built from tmp, and store comes after the resources and
// log it is given, so it is destroyed before them. The log is not replaced by restart(), so its
// lines carry over until a test takes them.
struct StoreFixture : ::testing::Test {
    TempDir tmp;
    fs::path app = tmp / "app";
    fs::path images = app / "images" / "1080p";
    RecordingLog log;
    std::vector<double> ladder{1.0, 0.75, 1.2};
    std::unique_ptr<AppResources> resources;
    std::unique_ptr<TemplateStore> store;

    void SetUp() override {
        fs::create_directories(images / "obstacles");
        fs::create_directories(tmp / "internal");
        restart();
    }
    // A new process: fresh memory maps over the same folders.
    void restart() {
        // The old store was built on the old resources object, so it has to go before that object
        // is replaced.
        store.reset();
        resources = std::make_unique<AppResources>(app, tmp / "internal");
        // The lambda reads the ladder member when called, so the store sees the fixture's current
        // three scales.
        store = std::make_unique<TemplateStore>(*resources, log, [this] { return ladder; });
    }
    // PNG is lossless, so the store decodes exactly the pixels given here. Writing to an existing
    // name replaces that file.
    void put(const std::string& rel, const cv::Mat& m) {
        ASSERT_TRUE(imaging::write_png_file(images / rel, m));
    }
};

TEST_F(StoreFixture, MetadataListsImagesRecursivelyWithSlashKeys) {
    put("a.png", pattern(8, 8, 1));
    put("C.PNG", pattern(8, 8, 2));
    put("obstacles/b.png", pattern(8, 8, 3));
    write_file(images / "notes.txt", "not an image");
    write_file(images / "photo.JpEg", "bytes");
    const TemplateMeta meta = store->get_template_meta();
    std::vector<std::string> keys;
    for (const auto& [k, v] : meta) {
        keys.push_back(k);
    }
    // Files of a folder come before those of its subfolders, and names sort by byte value, which
    // puts the capital C before a. The extension is matched in any letter case, and notes.txt is
    // dropped.
    EXPECT_EQ(keys, (std::vector<std::string>{"C.PNG", "a.png", "photo.JpEg", "obstacles/b.png"}));
    // Index 2 is photo.JpEg, whose content is the five letters "bytes"; it is listed although it
    // could not be decoded, so listing does not open the image.
    EXPECT_EQ(meta[2].second.size, 5u);
}

TEST_F(StoreFixture, MetadataFileBytes) {
    put("a.png", pattern(8, 8, 1));
    put("obstacles/b.png", pattern(8, 8, 3));
    // The half second checks that the fraction survives as 1700000000.5; the whole second below
    // must still be written with a decimal part, as 1700000001.0.
    set_mtime(images / "a.png", 1700000000, 500000000);
    set_mtime(images / "obstacles" / "b.png", 1700000001, 0);
    const auto size_a = fs::file_size(images / "a.png");
    const auto size_b = fs::file_size(images / "obstacles" / "b.png");
    ASSERT_TRUE(store->build_template_file_cache());
    EXPECT_EQ(
        read_file(resources->template_meta_file()),
        "{\n  \"a.png\": {\n    \"mtime\": 1700000000.5,\n    \"size\": " + std::to_string(size_a) +
            "\n  },\n  \"obstacles/b.png\": {\n    \"mtime\": 1700000001.0,\n    \"size\": " +
            std::to_string(size_b) + "\n  }\n}");
    // No .tmp file may be left beside the finished cache.
    EXPECT_FALSE(fs::exists(resources->template_cache_file().string() + ".tmp"));
    // With no entries the object closes at once, without the line breaks used above.
    EXPECT_EQ(template_meta_json({}), "{}");
}

TEST_F(StoreFixture, SecondStartLoadsTheCacheAndATouchRebuilds) {
    put("a.png", pattern(20, 10, 1));
    put("obstacles/b.png", pattern(12, 12, 2));
    store->prepare_template_cache();
    // take() also empties the log, so each later check sees only the lines written since the
    // previous one.
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "模板缓存不存在或已失效，开始后台重建（这可能需要几秒钟）...",
                  "开始构建模板缓存文件...", "模板缓存文件构建完成。", "模板缓存文件加载成功。"}));
    // This counts images, not scaled copies: two images at three scales still give 2.
    EXPECT_EQ(store->file_template_cache_size(), 2u);

    restart();
    store->prepare_template_cache();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"模板缓存文件加载成功。"}));

    // Only the modification time changes.
    const auto info = fs::last_write_time(images / "a.png");
    // The size stays the same, so only the time comparison can notice this change.
    fs::last_write_time(images / "a.png", info + std::chrono::seconds(3));
    restart();
    EXPECT_FALSE(store->is_template_cache_valid());
    store->prepare_template_cache();
    EXPECT_EQ(log.take().front(), "模板缓存不存在或已失效，开始后台重建（这可能需要几秒钟）...");
    EXPECT_TRUE(store->is_template_cache_valid());

    // A new image, then a removed one, invalidate too.
    put("new.png", pattern(9, 9, 4));
    // No restart is needed here: the check compares the folder as it is now with the stored
    // metadata.
    EXPECT_FALSE(store->is_template_cache_valid());
    // This rebuild takes new.png into the metadata, so that removing the file afterwards is a real
    // difference.
    store->prepare_template_cache();
    fs::remove(images / "new.png");
    EXPECT_FALSE(store->is_template_cache_valid());
}

TEST_F(StoreFixture, DamagedCacheWithValidMetadataLogsTheLoadFailureThenRebuilds) {
    put("a.png", pattern(20, 10, 1));
    store->prepare_template_cache();
    log.take();
    std::string bytes = read_file(resources->template_cache_file());
    // The metadata file is left alone, so the validity check passes and the damage shows only when
    // the cache is loaded. The store must then log the failure and go on to a rebuild.
    write_file(resources->template_cache_file(), bytes.substr(0, bytes.size() / 2));
    restart();
    store->prepare_template_cache();
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "加载模板缓存失败: template cache checksum mismatch (damaged or truncated file)",
                  "模板缓存不存在或已失效，开始后台重建（这可能需要几秒钟）...",
                  "开始构建模板缓存文件...", "模板缓存文件构建完成。", "模板缓存文件加载成功。"}));
}

TEST_F(StoreFixture, CorruptMetadataIsInvalid) {
    put("a.png", pattern(20, 10, 1));
    ASSERT_TRUE(store->build_template_file_cache());
    EXPECT_TRUE(store->is_template_cache_valid());
    const std::string good = read_file(resources->template_meta_file());
    // In order: text that does not parse, JSON of the wrong kind, an object that lacks the image,
    // and a well-formed entry whose time and size do not match the file.
    for (const std::string& bad : {std::string("{"), std::string("[]"), std::string("{}"),
                                   std::string("{\"a.png\": {\"mtime\": 1.0, \"size\": 3}}")}) {
        write_file(resources->template_meta_file(), bad);
        EXPECT_FALSE(store->is_template_cache_valid()) << bad;
    }
    // Putting the same bytes back is enough, so validity rests on the metadata's content and not
    // on when it was written.
    write_file(resources->template_meta_file(), good);
    EXPECT_TRUE(store->is_template_cache_valid());
    // Good metadata alone does not count; the cache file has to exist too.
    fs::remove(resources->template_cache_file());
    EXPECT_FALSE(store->is_template_cache_valid());
}

TEST_F(StoreFixture, CacheRoundTripKeepsEveryImageAtEveryScale) {
    put("a.png", pattern(20, 10, 1));
    put("obstacles/b.png", pattern(12, 12, 2));
    write_file(images / "broken.png", "not a png");
    // An image that cannot be decoded does not fail the build, which still returns true.
    ASSERT_TRUE(store->build_template_file_cache());
    std::string error;
    const auto cache = read_template_cache_file(resources->template_cache_file(), error);
    ASSERT_TRUE(cache) << error;
    ASSERT_EQ(cache->size(), 2u);  // the undecodable file is left out
    for (const char* rel : {"a.png", "obstacles/b.png"}) {
        const cv::Mat original = imaging::read_image_file(images / rel, imaging::DecodeMode::Color);
        const auto& scales = cache->at(rel);
        ASSERT_EQ(scales.size(), 3u);
        for (double s : ladder) {
            // Scales are keyed by text, so the lookup has to go through scale_text, as in "1.0"
            // for 1.
            const ImagePtr stored = scales.at(scale_text(s));
            const ImagePtr expected = scale_template(original, s);
            // cv::norm needs two images of the same size and type, so these are asserted first.
            // NORM_INF is the largest single difference; 0.0 means every pixel is equal.
            ASSERT_EQ(stored->size(), expected->size());
            ASSERT_EQ(stored->type(), CV_8UC3);
            EXPECT_EQ(cv::norm(*stored, *expected, cv::NORM_INF), 0.0);
        }
    }
}

// The file cache's images stay on disk until asked for: each comes back with the pixels that
// were stored, and once the file is no longer the one that was loaded (replaced, damaged)
// the image is made from the reference image instead of read from the file.
TEST_F(StoreFixture, FileCacheImagesAreReadOnDemandFromTheLoadedFileOnly) {
    const cv::Mat a = pattern(20, 10, 1);
    put("a.png", a);
    store->prepare_template_cache();
    (void)log.take();
    restart();
    store->prepare_template_cache();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"模板缓存文件加载成功。"}));
    // Loading brings in no pixels, so the in-memory map starts empty.
    EXPECT_EQ(store->scaled_template_cache_size(), 0u);
    const ImagePtr first = store->get_scaled_template("a.png", 0.75).first;
    ASSERT_TRUE(first);
    EXPECT_EQ(cv::norm(*first, *scale_template(a, 0.75), cv::NORM_INF), 0.0);
    EXPECT_EQ(store->template_cache_size(), 0u) << "read from the file, not decoded";

    // The same size, other bytes: a file that is not the one loaded is not read.
    std::string bytes = read_file(resources->template_cache_file());
    // The first 40 bytes stay and the rest are inverted, so any pixels read from this file would
    // be plainly wrong while its length is unchanged.
    for (std::size_t i = 40; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(~bytes[i]);
    }
    write_file(resources->template_cache_file(), bytes);
    // With the size unchanged the time has to tell the files apart. Setting it explicitly avoids
    // relying on the clock having moved on since the load.
    set_mtime(resources->template_cache_file(), 1600000000, 0);
    // 1.2 is asked for because 0.75 is already held in memory and would be answered without
    // looking at the file.
    const ImagePtr other = store->get_scaled_template("a.png", 1.2).first;
    ASSERT_TRUE(other);
    EXPECT_EQ(cv::norm(*other, *scale_template(a, 1.2), cv::NORM_INF), 0.0);
    EXPECT_EQ(store->template_cache_size(), 1u) << "made from the reference image";
}

TEST_F(StoreFixture, MissingImagesRootFailsTheBuild) {
    fs::remove_all(app / "images");
    store->prepare_template_cache();
    // The log ends at the missing folder: there is no "built" line and no load after a failed
    // build.
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "模板缓存不存在或已失效，开始后台重建（这可能需要几秒钟）...",
                  "开始构建模板缓存文件...", "未找到 images 目录，无法构建模板缓存。"}));
    EXPECT_EQ(store->file_template_cache_size(), 0u);
    // The cache folder is created even though the build then fails.
    EXPECT_TRUE(fs::is_directory(resources->cache_dir()));
}

TEST_F(StoreFixture, UnwritableCacheFolderLogsTheWriteFailure) {
    put("a.png", pattern(20, 10, 1));
    // A regular file blocks the folder's path, so the write fails whatever rights the user running
    // the tests has.
    write_file(app / "cache", "a file where the folder should be");
    EXPECT_FALSE(store->build_template_file_cache());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // line is left open because it depends on the error reported.
    EXPECT_EQ(lines[1].rfind("写入模板缓存失败: ", 0), 0u) << lines[1];
}

TEST_F(StoreFixture, LoadsAreKeptAndFailuresAreNot) {
    put("a.png", pattern(20, 10, 1));
    auto [colour, path] = store->load_template("a.png");
    ASSERT_TRUE(colour);
    EXPECT_EQ(path, (images / "a.png").string());
    // Comparing the pointers shows that the second call did not decode the file again.
    EXPECT_EQ(store->load_template("a.png").first, colour);  // the same shared image
    EXPECT_EQ(store->load_template_gray("a.png")->type(), CV_8UC1);

    write_file(images / "late.png", "garbage");
    EXPECT_FALSE(store->load_template("late.png").first);
    EXPECT_FALSE(store->load_template_gray("late.png"));
    // Only the colour form of a.png is counted: its gray form and the failed late.png add nothing.
    EXPECT_EQ(store->template_cache_size(), 1u);
    put("late.png", pattern(6, 6, 9));  // read again on the next request
    EXPECT_TRUE(store->load_template("late.png").first);

    auto [missing, missing_path] = store->load_template("nowhere.png");
    EXPECT_FALSE(missing);
    // A file that is not found gives back the name as it was asked for, whereas a found one gives
    // the full path.
    EXPECT_EQ(missing_path, "nowhere.png");
}

TEST_F(StoreFixture, TransparentFormKeepsAlpha) {
    cv::Mat rgba(10, 10, CV_8UC4, cv::Scalar(10, 20, 30, 0));
    put("alpha.png", rgba);
    // The same file is loaded in both forms, the four-channel one first, to show that one does not
    // stand in for the other.
    EXPECT_EQ(store->load_template_transparent("alpha.png")->channels(), 4);
    EXPECT_EQ(store->load_template("alpha.png").first->channels(), 3);
}

TEST_F(StoreFixture, ScaleLookupsRoundToThreeDecimals) {
    // 10 pixels at 0.75 round to 8; at 0.7499999 to 7: the two resizes differ.
    put("t.png", pattern(10, 10, 5));
    auto [miss, p1] = store->get_scaled_template("t.png", 0.7499999);
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->size(), cv::Size(7, 7));  // resized by the factor asked for
    // The key is rounded but the resize factor is not, so whichever request comes first decides
    // the pixels: 0.75 now gets the 7 by 7 image, although it would itself give 8 by 8.
    EXPECT_EQ(store->get_scaled_template("t.png", 0.75).first, miss);  // kept under 0.75

    // With the file cache loaded, 0.7499999 finds the file entry stored for 0.75.
    store->prepare_template_cache();
    // A new store forgets the 7 by 7 image, so the next lookup has to come from the file.
    restart();
    store->prepare_template_cache();
    auto [from_file, p2] = store->get_scaled_template("t.png", 0.7499999);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->size(), cv::Size(8, 8));
    // An image read from the file is also kept in memory, under its rounded scale.
    EXPECT_EQ(store->scaled_template_cache_size(), 1u);
    // Scales outside the file cache are computed and kept in memory.
    EXPECT_EQ(store->get_scaled_template("t.png", 1.5).first->size(), cv::Size(15, 15));
    EXPECT_EQ(store->scaled_template_cache_size(), 2u);
    // Exactly 1.0 is a copy of the template, not the template itself.
    auto one = store->get_scaled_template("t.png", 1.0).first;
    EXPECT_NE(one, store->load_template("t.png").first);
    // A resize to nothing fails without storing anything.
    EXPECT_FALSE(store->get_scaled_template("t.png", 0.01).first);
    // The three are 0.75, 1.5 and 1.0. For 0.01, 10 pixels round to 0, and that failure adds no
    // entry.
    EXPECT_EQ(store->scaled_template_cache_size(), 3u);
}

TEST_F(StoreFixture, RebuildEmptiesTheColourMaps) {
    put("t.png", pattern(10, 10, 5));
    // Making a scaled copy decodes the reference image first, so this one call fills both maps
    // that the rebuild must empty.
    store->get_scaled_template("t.png", 1.5);
    EXPECT_EQ(store->template_cache_size(), 1u);
    store->prepare_template_cache();
    EXPECT_EQ(store->template_cache_size(), 0u);
    EXPECT_EQ(store->scaled_template_cache_size(), 0u);
}

TEST(ScaleText, ShortestForms) {
    EXPECT_EQ(scale_text(1.0), "1.0");
    EXPECT_EQ(scale_text(0.99), "0.99");
    EXPECT_EQ(scale_text(1.188), "1.188");
    EXPECT_EQ(scale_text(0.7499999), "0.75");
    // The product may differ from the literal 1.188 in its last bits; three-decimal text makes
    // both find the same cache entry.
    EXPECT_EQ(scale_text(1.2 * 0.99), "1.188");
}

// --- the cache file reader against damaged input --------------------------------------------

std::string valid_cache_bytes(const TempDir& tmp) {
    std::vector<TemplateCacheEntry> entries;
    entries.push_back({"a.png", "1.0", std::make_shared<const cv::Mat>(pattern(7, 5, 1))});
    entries.push_back(
        {"obstacles/b.png", "0.75", std::make_shared<const cv::Mat>(pattern(6, 6, 2))});
    // Rows come first: this is 9 wide and 5 high, with one channel, so the reader is also tried on
    // an image that is not three-channel.
    cv::Mat gray(5, 9, CV_8UC1, cv::Scalar(7));
    entries.push_back({"g.png", "1.2", std::make_shared<const cv::Mat>(gray)});
    std::string error;
    const fs::path p = tmp / "valid.pkl";
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed write is recorded
    // and the read still follows.
    EXPECT_TRUE(write_template_cache_file(p, entries, error)) << error;
    return read_file(p);
}

// Recomputes the trailing checksum so a crafted body reaches the structural checks.
std::string with_checksum(std::string body) {
    const std::uint64_t h = template_cache_checksum(body);
    // Lowest byte first: a checksum of 0x0102030405060708 is appended as 08 07 06 05 04 03 02 01.
    // The body passed in must not include the old eight checksum bytes.
    for (int i = 0; i < 8; ++i) {
        body.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
    }
    return body;
}

TEST(TemplateCacheFile, ValidFileParses) {
    TempDir tmp;
    std::string error;
    const auto cache = parse_template_cache(valid_cache_bytes(tmp), error);
    ASSERT_TRUE(cache) << error;
    EXPECT_EQ(cache->at("obstacles/b.png").at("0.75")->size(), cv::Size(6, 6));
    EXPECT_EQ(cv::norm(*cache->at("a.png").at("1.0"), pattern(7, 5, 1), cv::NORM_INF), 0.0);
    EXPECT_EQ(cache->at("g.png").at("1.2")->type(), CV_8UC1);
}

// The checksum is the same however the bytes are fed in, pinned to known values (computed
// apart from this code), and changes with any one byte or with a trailing zero byte.
TEST(TemplateCacheFile, ChecksumIsOneValueForAnySplitAndChangesWithAnyByte) {
    EXPECT_EQ(template_cache_checksum(""), 17517515134462538797ull);
    EXPECT_EQ(template_cache_checksum("abc"), 15911935122380276034ull);

    std::mt19937 rng(20261218);
    // 1003 is 125 times 8 plus 3, so the input does not end on an eight-byte boundary.
    std::string bytes(1003, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(rng() & 0xFF);
    }
    const std::uint64_t whole = template_cache_checksum(bytes);
    for (const std::size_t piece : {1, 3, 7, 8, 9, 64, 1000}) {
        SCOPED_TRACE(piece);
        TemplateCacheChecksum sum;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // The last piece may be short: with 64, fifteen full pieces cover 960 bytes and 43
            // remain.
            sum.add(bytes.data() + at, std::min(piece, bytes.size() - at));
        }
        EXPECT_EQ(sum.value(), whole);
    }
    // These are both ends of the first eight bytes, the start of the next eight, the middle, and
    // the first and last of the three bytes left over. Flipping the top bit is sure to change the
    // byte.
    for (const std::size_t at : {0, 7, 8, 500, 1000, 1002}) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x80);
        EXPECT_NE(template_cache_checksum(changed), whole) << at;
    }
    EXPECT_NE(template_cache_checksum(bytes + '\0'), whole);
}

// A file of the previous format (version 1, checksummed a byte at a time) is refused, so the
// store builds the cache again.
TEST(TemplateCacheFile, AFileOfThePreviousFormatIsRefused) {
    TempDir tmp;
    std::string old = valid_cache_bytes(tmp);
    old.resize(old.size() - 8);
    old[8] = 1;
    std::uint64_t h = 1469598103934665603ull;
    // unsigned char keeps bytes above 0x7F from being sign-extended before the xor. The product
    // wraps modulo 2^64, as unsigned arithmetic does.
    for (unsigned char c : old) {
        h ^= c;
        h *= 1099511628211ull;
    }
    for (int i = 0; i < 8; ++i) {
        old.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
    }
    std::string error;
    EXPECT_FALSE(parse_template_cache(old, error));
    // The error names the checksum and not the version, so the checksum is compared before the
    // version is judged.
    EXPECT_EQ(error, "template cache checksum mismatch (damaged or truncated file)");
    write_file(tmp / "old.pkl", old);
    EXPECT_FALSE(read_template_cache_index(tmp / "old.pkl", error));
    EXPECT_EQ(error, "template cache checksum mismatch (damaged or truncated file)");
}

TEST(TemplateCacheFile, ForeignAndCraftedFilesFailCleanly) {
    TempDir tmp;
    const std::string valid = valid_cache_bytes(tmp);
    const std::string body = valid.substr(0, valid.size() - 8);
    std::string error;
    EXPECT_FALSE(parse_template_cache("", error));
    EXPECT_EQ(error, "not a template cache file");
    EXPECT_FALSE(parse_template_cache("\x80\x04\x95pickle-ish data here....", error));
    EXPECT_EQ(error, "not a template cache file");

    // A huge entry count with a correct checksum.
    std::string huge = body;
    for (int i = 0; i < 8; ++i) {
        // The eight-byte entry count starts at offset 12; all bits set makes it 2^64 - 1, which
        // must be refused before it is used to size anything.
        huge[12 + i] = '\xFF';
    }
    EXPECT_FALSE(parse_template_cache(with_checksum(huge), error));
    EXPECT_NE(error.find("exceeds the file"), std::string::npos);

    // A pixel byte count far past the end, with a correct checksum.
    std::string big = body;
    // Twenty header bytes, a 4-byte field before the 5 characters of "a.png", another before the 3
    // of "1.0", then 12 more bytes: the pixel byte count of the first entry starts at offset 48.
    const std::size_t first_len_at = 20 + 4 + 5 + 4 + 3 + 12;
    for (int i = 0; i < 8; ++i) {
        big[first_len_at + i] = '\x7F';
    }
    EXPECT_FALSE(parse_template_cache(with_checksum(big), error));
    EXPECT_EQ(error, "template cache entry 0 is malformed");

    // Another version.
    std::string other_version = body;
    // Only the first byte of the version, at offset 8, is changed. The checksum is made right
    // again so that the version check is the one that refuses the file.
    other_version[8] = static_cast<char>(kTemplateCacheVersion + 1);
    EXPECT_FALSE(parse_template_cache(with_checksum(other_version), error));
    EXPECT_EQ(error,
              "unsupported template cache version " + std::to_string(kTemplateCacheVersion + 1));

    // Missing file.
    EXPECT_FALSE(read_template_cache_file(tmp / "none.pkl", error));
    EXPECT_NE(error.find("none.pkl"), std::string::npos);
}

// The index reader checks a file as the byte parser does, reading it in chunks: the same
// verdict and error for valid, crafted, truncated and mutated files, and for a valid one every
// image read back from the index equals the parsed one.
TEST(TemplateCacheFile, IndexReaderAgreesWithTheByteParser) {
    TempDir tmp;
    const std::string valid = valid_cache_bytes(tmp);
    const std::string body = valid.substr(0, valid.size() - 8);
    std::vector<std::string> files = {"", "\x80\x04\x95pickle-ish data here....", valid};
    std::string huge = body;
    for (int i = 0; i < 8; ++i) {
        huge[12 + i] = '\xFF';
    }
    files.push_back(with_checksum(huge));
    std::string other_version = body;
    other_version[8] = static_cast<char>(kTemplateCacheVersion + 1);
    files.push_back(with_checksum(other_version));
    // Here the checksum is right and the entries are whole, but one byte is left over after the
    // last of them.
    files.push_back(with_checksum(body + "x"));
    std::mt19937 rng(20261216);
    // The rounds split evenly: 100 truncated files, 100 with one overwritten byte and a stale
    // checksum, and 100 with the checksum recomputed after the overwrite.
    for (int round = 0; round < 300; ++round) {
        std::string bytes = valid;
        if (round % 3 == 0) {
            bytes.resize(rng() % bytes.size());
        } else {
            bytes[rng() % bytes.size()] = static_cast<char>(rng() & 0xFF);
            if (round % 3 == 2) {
                // If the overwritten byte lay in the checksum itself, this restores the valid
                // file, so some of these rounds may parse.
                bytes = with_checksum(bytes.substr(0, bytes.size() - 8));
            }
        }
        files.push_back(bytes);
    }
    const fs::path path = tmp / "case.pkl";
    int indexed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        write_file(path, files[i]);
        std::string parse_error;
        std::string index_error;
        const auto parsed = parse_template_cache(files[i], parse_error);
        const auto index = read_template_cache_index(path, index_error);
        ASSERT_EQ(parsed.has_value(), index.has_value()) << i << ": " << parse_error;
        if (!parsed) {
            EXPECT_EQ(index_error, parse_error) << i;
            continue;
        }
        ++indexed;
        // The stamp has to be taken before the next round rewrites the same path, since it
        // describes the file that the index was read from.
        const auto stamp = cache_file_stamp(path);
        ASSERT_TRUE(stamp);
        ASSERT_EQ(index->size(), parsed->size());
        for (const auto& [rel, scales] : *parsed) {
            ASSERT_EQ(index->at(rel).size(), scales.size());
            for (const auto& [scale, image] : scales) {
                const ImagePtr read = read_cached_template(*stamp, index->at(rel).at(scale));
                ASSERT_TRUE(read) << rel << " " << scale;
                ASSERT_EQ(read->size(), image->size());
                ASSERT_EQ(read->type(), image->type());
                EXPECT_EQ(cv::norm(*read, *image, cv::NORM_INF), 0.0);
            }
        }
    }
    // The valid file is always in the list, so zero here would mean that the image comparison
    // never ran.
    EXPECT_GE(indexed, 1);
    std::string error;
    EXPECT_FALSE(read_template_cache_index(tmp / "none.pkl", error));
    EXPECT_NE(error.find("none.pkl"), std::string::npos);
}

TEST(TemplateCacheFile, RandomMutationsAndTruncationsNeverCrash) {
    TempDir tmp;
    const std::string valid = valid_cache_bytes(tmp);
    // A fixed seed gives the same 3000 inputs on each run, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    int parsed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = valid;
        const int kind = round % 4;
        if (kind == 0) {
            bytes.resize(rng() % bytes.size());
        } else {
            // One to eight bytes are overwritten; an overwrite may hit the same place twice or
            // write the value already there, so a round can leave the file unchanged.
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; ++i) {
                bytes[rng() % bytes.size()] = static_cast<char>(rng() & 0xFF);
            }
        }
        // Half the rounds repair the checksum so the structure checks are exercised too.
        if (kind >= 2 && bytes.size() >= 8) {
            bytes = with_checksum(bytes.substr(0, bytes.size() - 8));
        }
        std::string error;
        const auto cache = parse_template_cache(bytes, error);
        if (cache) {
            ++parsed;
            for (const auto& [rel, scales] : *cache) {
                for (const auto& [s, img] : scales) {
                    ASSERT_FALSE(img->empty());
                    // An accepted image may not claim more pixel bytes than the whole file has,
                    // which catches dimensions that were believed without being checked against
                    // the data.
                    ASSERT_LE(img->total() * img->elemSize(), valid.size());
                }
            }
        } else {
            // error is new in each round, so the text must come from this refusal.
            EXPECT_FALSE(error.empty());
        }
    }
    EXPECT_LT(parsed, 3000);
}

}  // namespace
}  // namespace korvane
