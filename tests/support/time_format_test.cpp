/*
 * Checks format_local_time, which turns seconds since 1970, held in a double, into text in the
 * process's time zone. Each test picks its zone before formatting, because the expected strings
 * hold only there, and the fixture saves TZ before the test and restores it afterwards. TZ belongs
 * to the whole process, so these tests must not share it with threads that read or change it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "support/time_format.h"
#include "testsupport/environment.h"

namespace korvane {
namespace {

// Sets the process's time zone (a POSIX rule, so no zone files are needed) for one test and
// puts the previous one back afterwards.
class LocalTimeFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            korvane::testing::use_time_zone(*saved_);
        } else {
            // An unset TZ is not the same as an empty one, hence the optional. The reload makes
            // the C runtime drop the test's zone.
            korvane::testing::unset_env("TZ");
            korvane::testing::reload_time_zone();
        }
    }
    static void use_zone(const char* tz) { korvane::testing::use_time_zone(tz); }

  private:
    std::optional<std::string> saved_;
};

constexpr double kNewYear2026 = 1767225600.0;  // 2026-01-01 00:00:00 UTC

TEST_F(LocalTimeFormat, WritesTheLocalTimeInTheGivenForm) {
    // POSIX offsets count westwards, so -8 means eight hours ahead of UTC: midnight UTC reads
    // 08:00:00.
    use_zone("CST-8");
    struct Case {
        double epoch;
        const char* format;
        const char* expected;
    };
    // 3723 s is 1 h 2 min 3 s, so 08:00:00 becomes 09:02:03.
    const Case cases[] = {
        {kNewYear2026, "%Y-%m-%d %H:%M:%S", "2026-01-01 08:00:00"},
        {kNewYear2026, "%H:%M:%S", "08:00:00"},
        {kNewYear2026 + 3723.0, "%Y%m%d_%H%M%S", "20260101_090203"},
        {kNewYear2026 + 0.999, "%H:%M:%S", "08:00:00"},  // fractions dropped
        {kNewYear2026 - 8 * 3600 - 0.5, "%Y-%m-%d %H:%M:%S", "2025-12-31 23:59:59"},
        {kNewYear2026, "[%H:%M:%S] 开始", "[08:00:00] 开始"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_local_time(c.epoch, c.format), c.expected) << c.format;
    }
}

TEST_F(LocalTimeFormat, NegativeTimesRoundDownToTheEarlierSecond) {
    use_zone("UTC0");
    // Rounding down gives second -1; cutting towards zero would give 0 and print 1970-01-01
    // 00:00:00.
    EXPECT_EQ(format_local_time(-0.5, "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:59:59");
    EXPECT_EQ(format_local_time(-1.0, "%H:%M:%S"), "23:59:59");
    EXPECT_EQ(format_local_time(0.0, "%H:%M:%S"), "00:00:00");
}

TEST_F(LocalTimeFormat, LongResultsAreWrittenWhole) {
    use_zone("UTC0");
    std::string format;
    std::string expected;
    // Fifty pieces of 20 characters make a 1000-character result.
    for (int i = 0; i < 50; ++i) {
        format += "%Y-%m-%d %H:%M:%S|";
        expected += "2026-01-01 00:00:00|";
    }
    EXPECT_EQ(format_local_time(kNewYear2026, format.c_str()), expected);
}

TEST_F(LocalTimeFormat, UnusableInputGivesAnEmptyText) {
    use_zone("UTC0");
    EXPECT_EQ(format_local_time(kNewYear2026, ""), "");
    EXPECT_EQ(format_local_time(kNewYear2026, nullptr), "");
    EXPECT_EQ(format_local_time(std::numeric_limits<double>::quiet_NaN(), "%H"), "");
    EXPECT_EQ(format_local_time(std::numeric_limits<double>::infinity(), "%H"), "");
    // Finite, so a check for NaN and infinity alone would let it through to a time it cannot fit.
    EXPECT_EQ(format_local_time(1e300, "%H"), "");
}

}  // namespace
}  // namespace korvane
