/*
 * Exercises the log display without a real window. The LogBox tests append numbered messages and
 * compare each returned change with the lines that are kept, so a trim that is off by one shows up
 * in the first and last line. The LogPanel tests toggle the panel against a FakeUi, whose recorded
 * calls give the requested sizes and also their order.
 */
#include <gtest/gtest.h>

#include "diagnostics/log_box.h"
#include "diagnostics/log_panel.h"
#include "log_fakes.h"

namespace korvane {
namespace {

TEST(LogBox, TrimsAfter1200MessagesToTheLast800Lines) {
    LogBox box;
    for (int i = 1; i <= 1200; ++i) {
        auto change = box.append("m" + std::to_string(i));
        EXPECT_EQ(change.lines_removed, 0u);
    }
    EXPECT_EQ(box.lines().size(), 1200u);
    EXPECT_EQ(box.line_count(), 1200);
    // Message 1201 is the first past the limit: 1201 - 800 = 401 lines go, which leaves m402 to
    // m1201.
    auto change = box.append("m1201");
    EXPECT_EQ(change.appended, "m1201\n");
    EXPECT_EQ(change.lines_removed, 401u);
    EXPECT_EQ(box.lines().size(), 800u);
    EXPECT_EQ(box.lines().front(), "m402");
    EXPECT_EQ(box.lines().back(), "m1201");
    EXPECT_EQ(box.line_count(), 800);
    // The next trim comes 401 messages later.
    for (int i = 1202; i <= 1601; ++i) {
        EXPECT_EQ(box.append("m" + std::to_string(i)).lines_removed, 0u) << i;
    }
    // The count restarted at 800, so 400 more messages only reach 1200. This one makes 1201, and
    // the first line kept is 1602 - 799 = 803.
    change = box.append("m1602");
    EXPECT_EQ(change.lines_removed, 401u);
    EXPECT_EQ(box.lines().front(), "m803");
    EXPECT_EQ(box.lines().size(), 800u);
}

TEST(LogBox, CountsMessagesButKeepsTextLines) {
    LogBox box;
    // 1201 messages of three lines each: the trim keeps 800 text lines, not 800 messages.
    for (int i = 1; i <= 1201; ++i) {
        box.append("a" + std::to_string(i) + "\nb\nc");
    }
    EXPECT_EQ(box.lines().size(), 800u);
    // Before a trim the count is of messages, but a trim sets it to the number of text lines kept.
    EXPECT_EQ(box.line_count(), 800);
    EXPECT_EQ(box.lines().back(), "c");
    EXPECT_EQ(box.lines()[box.lines().size() - 3], "a1201");
    // 800 lines = 266 whole messages and two lines of the one before.
    EXPECT_EQ(box.lines().front(), "b");
    EXPECT_EQ(box.text().substr(0, 9), "b\nc\na936\n");
}

TEST(LogBox, EmptyAndTrailingBreaks) {
    LogBox box;
    box.append("");
    box.append("x\n");
    // An empty message still takes a line, and a message's own trailing break is kept in addition
    // to the one the box adds.
    EXPECT_EQ(box.text(), "\nx\n\n");
    EXPECT_EQ(box.line_count(), 2);
}

TEST(LogPanel, CollapseResizeExpandRestoresHeight) {
    log_test::FakeUi ui;
    ui.size = UiWindowSize{1480, 820};
    LogPanel panel(ui);
    EXPECT_FALSE(panel.is_log_collapsed());
    EXPECT_EQ(panel.expanded_window_height(), 760);

    ASSERT_TRUE(panel.toggle_log_panel());
    EXPECT_TRUE(panel.is_log_collapsed());
    // Collapsing saves the current height, 820, in place of the initial 760.
    EXPECT_EQ(panel.expanded_window_height(), 820);
    EXPECT_EQ(ui.calls,
              (std::vector<std::string>{"log panel collapsed", "min 1320x510", "size 1480x510"}));
    ui.calls.clear();
    ui.size = UiWindowSize{1600, 900};  // the user resizes while collapsed
    ASSERT_TRUE(panel.toggle_log_panel());
    EXPECT_FALSE(panel.is_log_collapsed());
    // The width follows the resized window, 1600, but the height is the 820 saved at collapse and
    // not the current 900.
    EXPECT_EQ(ui.calls,
              (std::vector<std::string>{"log panel expanded", "min 1320x760", "size 1600x820"}));
}

TEST(LogPanel, NoWindowLeavesThePanelUnchanged) {
    // FakeUi starts with no size, so window_size() returns nullopt and the toggle must give up
    // before it changes any state.
    log_test::FakeUi ui;
    LogPanel panel(ui);
    EXPECT_FALSE(panel.toggle_log_panel());
    EXPECT_FALSE(panel.is_log_collapsed());
    EXPECT_EQ(panel.expanded_window_height(), 760);
    EXPECT_TRUE(ui.calls.empty());
}

}  // namespace
}  // namespace korvane
