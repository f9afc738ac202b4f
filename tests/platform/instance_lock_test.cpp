#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("korvane-instance-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "应用 文件夹");
        fs::create_directories(root_ / "other");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(InstanceLockTest, ASecondClaimOfTheFolderIsRefusedUntilTheFirstEnds) {
    const fs::path folder = root_ / "应用 文件夹";
    InstanceClaim first = claim_instance(folder);
    ASSERT_EQ(first.state, InstanceClaimState::kClaimed) << first.error;
    ASSERT_NE(first.lock, nullptr);
    const InstanceClaim second = claim_instance(folder);
    EXPECT_EQ(second.state, InstanceClaimState::kHeldByOther);
    EXPECT_EQ(second.lock, nullptr);
    // Another folder is another instance.
    const InstanceClaim other = claim_instance(root_ / "other");
    EXPECT_EQ(other.state, InstanceClaimState::kClaimed) << other.error;

    first.lock.reset();
    const InstanceClaim again = claim_instance(folder);
    EXPECT_EQ(again.state, InstanceClaimState::kClaimed) << again.error;
}

// Every spelling of the one folder is the one claim.
TEST_F(InstanceLockTest, SpellingsOfTheSameFolderAreOneClaim) {
    const fs::path folder = root_ / "应用 文件夹";
    const InstanceClaim first = claim_instance(folder);
    ASSERT_EQ(first.state, InstanceClaimState::kClaimed) << first.error;
    std::vector<fs::path> spellings = {
        folder / "",                             // trailing separator
        root_ / "other" / ".." / "应用 文件夹",  // through another folder
    };
#ifdef _WIN32
    std::wstring upper = folder.wstring();
    for (wchar_t& c : upper) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    spellings.emplace_back(upper);  // the file system ignores letter case
#endif
    const fs::path saved = fs::current_path();
    fs::current_path(root_);
    spellings.emplace_back("应用 文件夹");  // relative to the working folder
    for (const fs::path& spelling : spellings) {
        EXPECT_EQ(claim_instance(spelling).state, InstanceClaimState::kHeldByOther) << spelling;
    }
    fs::current_path(saved);
}

}  // namespace
}  // namespace korvane::platform
