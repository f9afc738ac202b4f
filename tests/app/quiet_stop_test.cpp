// A stop is final and quiet: the user stops a run while its recovery presses ESC into a game
// that never shows its main menu. From the stop on no key press or click reaches the game,
// the recovery ends without its failure lines, and the stop line is the run's last line.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "input/dik_codes.h"
#include "input/input_injector.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

constexpr const char* kStopLine = "!!! 任务已停止，所有物理按键状态已强制重置";

// The input records the game receives, and a waiter for the n-th ESC press.
class WatchedInput : public platform::Input {
  public:
    explicit WatchedInput(platform::Input& inner) : inner_(inner) {}

    void send_input(const platform::InputRecord& record) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool press = record.type == platform::InputRecord::kKeyboard &&
                               (record.ki.dwFlags & kKeyEventKeyUp) == 0;
            if (press && stopped_) {
                ++presses_after_stop_;
            }
            if (press && record.ki.wScan == find_dik_code("esc")->scan) {
                ++esc_presses_;
                changed_.notify_all();
            }
        }
        inner_.send_input(record);
    }
    int system_metric(int index) override { return inner_.system_metric(index); }
    void left_button_down() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                ++presses_after_stop_;
            }
        }
        inner_.left_button_down();
    }
    void left_button_up() override { inner_.left_button_up(); }

    // False when the run ended before `n` ESC presses.
    bool wait_for_esc(int n, const std::function<bool()>& ended) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [&] {
            return esc_presses_ >= n || ended();
        }) && esc_presses_ >= n;
    }
    void mark_stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    int presses_after_stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        return presses_after_stop_;
    }

  private:
    platform::Input& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int esc_presses_ = 0;
    int presses_after_stop_ = 0;
    bool stopped_ = false;
};

// A game whose picture stays one flat dark grey (not black: black captures end the run at
// once): no menu anchor is ever found, so the task fails after its ESC presses and the
// recovery presses ESC again.
class BlackScreen : public platform::Screen {
  public:
    explicit BlackScreen(platform::Screen& inner) : inner_(inner) {}
    std::optional<platform::ImageBuffer> grab_virtual(
        const std::optional<platform::Rect>& rect) override {
        auto frame = inner_.grab_virtual(rect);
        if (frame) {
            std::fill(frame->data.begin(), frame->data.end(), kGrey);
        }
        return frame;
    }
    platform::ImageBuffer grab_primary(const std::optional<platform::Rect>& rect) override {
        platform::ImageBuffer frame = inner_.grab_primary(rect);
        std::fill(frame.data.begin(), frame.data.end(), kGrey);
        return frame;
    }
    platform::Size primary_size() override { return inner_.primary_size(); }

  private:
    static constexpr std::uint8_t kGrey = 16;
    platform::Screen& inner_;
};

std::vector<std::string> log_lines(const std::string& printed) {
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        // "[HH:MM:SS] ..." lines; the status lines begin with "[状态]".
        if (line.size() > 10 && line[0] == '[' && line[3] == ':' && line[6] == ':') {
            lines.push_back(line);
        }
    }
    return lines;
}

bool has_text(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct Case {
    const char* name;
    bool from_listener;  // F8 on the listener thread, else the stop button on the UI thread
};

class QuietStop : public ::testing::TestWithParam<Case> {};

TEST_P(QuietStop, DuringARecoveryNothingFollowsTheStopLine) {
    testing::TempDir app_dir;
    VirtualClock clock;
    sim::World world(sim::Scenario{}, clock);
    sim::SimPlatform sim_platform(world, clock);
    WatchedInput input(sim_platform.input);
    BlackScreen screen(sim_platform.screen);
    platform::Platform bundle{clock,
                              screen,
                              input,
                              sim_platform.windows,
                              sim_platform.hotkeys,
                              sim_platform.system,
                              sim_platform.detector};
    std::ostringstream out;
    std::ostringstream console;
    HeadlessUi ui(clock, out, false);
    ui.start();
    auto bot = std::make_unique<KorvaneBot>(bundle, ui, app_dir / "app",
                                            testing::source_resources(), console);
    bot->wait_background_init();
    bot->controls.update([](ControlValues& v) { v.var_chk1 = false; });
    std::atomic<bool> finished{false};
    bot->run.set_on_run_finished([&] { finished = true; });

    ui.call_and_wait([&] { bot->start_pipeline("buy"); });
    // The buy task's menu return presses ESC 60 times; the recovery's presses follow.
    ASSERT_TRUE(input.wait_for_esc(60 + 5, [&] { return finished.load(); }))
        << "the run ended before its recovery pressed ESC";
    if (GetParam().from_listener) {
        sim_platform.hotkeys.press(platform::kVkF8);
    } else {
        ui.call_and_wait([&] { bot->stop_all(); });
    }
    input.mark_stopped();
    bot->run.join_worker();
    ui.call_and_wait([] {});

    EXPECT_EQ(input.presses_after_stop(), 0);
    const sim::GroundTruth truth = world.truth();
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_FALSE(truth.left_button_down);
    EXPECT_EQ(bot->run.last_run_ending(), RunEnding::kStopped);

    std::string printed;
    ui.call_and_wait([&] { printed = out.str(); });
    const std::vector<std::string> lines = log_lines(printed);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(has_text(lines, "正在使用【高级恢复模式】尝试退回主菜单..."));
    EXPECT_NE(lines.back().find(kStopLine), std::string::npos) << lines.back();
    EXPECT_FALSE(has_text(lines, "高级动态退回失败"));
    EXPECT_FALSE(has_text(lines, "致命错误"));
    bot->shutdown();
    ui.quit();
    bot.reset();
}

INSTANTIATE_TEST_SUITE_P(Stops, QuietStop,
                         ::testing::Values(Case{"f8", true}, Case{"stop_button", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
