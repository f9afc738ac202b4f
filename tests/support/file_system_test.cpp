/*
 * Checks that UTF-8 text becomes a path and comes back unchanged, and that files are read, written
 * and appended byte for byte. The fixture names a folder inside a temporary one but does not
 * create it: tests that need it call create_directories first, and the failure test relies on its
 * absence.
 */
#include "support/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(PathFromUtf8, NamesTheSameFileAsTheUnicodePathAndComesBackUnchanged) {
    const char* const names[] = {
        "plain.txt",
        "测试 目录/Korvane/config.json",
        "D:/测试 目录/Korvane",
        "images/1080p/旧 图.png",
        "émoji 😀 名字",
    };
    for (const char* name : names) {
        const std::string text(name);
        const fs::path path = path_from_utf8(text);
        // A u8string is taken as UTF-8 on every platform; a plain char string on Windows would go
        // through the local code page.
        EXPECT_EQ(path, fs::path(std::u8string(text.begin(), text.end()))) << text;
        EXPECT_EQ(path_to_utf8(path), text);
    }
}

TEST(PathFromUtf8, IllFormedTextStillGivesAPath) {
    const std::string text = "bad \xff\xfe name";
    fs::path path;
    EXPECT_NO_THROW(path = path_from_utf8(text));
    EXPECT_FALSE(path.empty());
    EXPECT_NO_THROW(static_cast<void>(path_to_utf8(path)));
}

class FileBytes : public ::testing::Test {
  protected:
    // Members are built in this order and dir and file derive from tmp, so tmp must stay first.
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / path_from_utf8("测试 目录");
    const fs::path file = dir / path_from_utf8("数据 文件.bin");
    // Line ends and a NUL byte must survive as they are: the files are binary on Windows too.
    const std::string bytes = std::string("a\r\nb\nc\0d", 8) + "\xe4\xb8\xad\x1a end";
};

TEST_F(FileBytes, ComeBackExactlyAsWritten) {
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_bytes(file, bytes));
    EXPECT_EQ(read_file_bytes(file), bytes);
    EXPECT_EQ(fs::file_size(file), bytes.size());
    // The second, shorter write must leave no tail of the first.
    ASSERT_TRUE(write_file_bytes(file, "short"));
    EXPECT_EQ(read_file_bytes(file), "short");
}

TEST_F(FileBytes, AppendsGoToTheEnd) {
    fs::create_directories(dir);
    // The file is not there yet, so the first append has to create it.
    ASSERT_TRUE(append_file_bytes(file, bytes));
    ASSERT_TRUE(append_file_bytes(file, "+more"));
    EXPECT_EQ(read_file_bytes(file), bytes + "+more");
}

TEST_F(FileBytes, ALimitRefusesLargerFiles) {
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_bytes(file, bytes));
    EXPECT_EQ(read_file_bytes(file, bytes.size()), bytes);
    // The limit is inclusive: one byte too many gives no result rather than a cut one.
    EXPECT_EQ(read_file_bytes(file, bytes.size() - 1), std::nullopt);
}

TEST_F(FileBytes, MissingFilesAndFoldersAreFailures) {
    EXPECT_EQ(read_file_bytes(file), std::nullopt);
    EXPECT_FALSE(write_file_bytes(file, bytes));  // the folder does not exist
    EXPECT_FALSE(append_file_bytes(file, bytes));
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace korvane
