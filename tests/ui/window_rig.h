#pragma once

// A main window over a bot that plays the simulated game, with a small settings file, for
// the window's suites (offscreen and under Xvfb).

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "app/korvane_bot.h"
#include "sim/sim_platform.h"
#include "sim/world.h"
#include "support/clock.h"
#include "testsupport/temp_dir.h"
#include "ui/ui_layout.h"

namespace korvane::testing {

// The one QApplication of the test process.
QApplication& qt_app();

// Every widget under `parent` that is not hidden on purpose is visible, whole (not below the
// size its content needs), inside its parent and clear of its siblings (gtest failures
// otherwise); `widgets` counts those seen.
void check_layout(const QWidget* parent, int* widgets);

// The settings file the rig starts from.
inline constexpr const char* kFixtureConfig = R"({
    "race_count": 7,
    "buy_count": 4,
    "cj_count": 2,
    "chk_2": false,
    "global_loops": 3,
    "share_code": "123456789",
    "cr_amount": 0,
    "race_timeout": 120,
    "smart_page": true
})";

struct WindowRigOptions {
    std::string config = kFixtureConfig;
    sim::Scenario scenario{};
    platform::HotkeyListener* hotkeys = nullptr;  // none: the simulator's recording listener
    // Puts files into the application folder before the bot starts; none: only the settings.
    std::function<void(const std::filesystem::path& app_dir)> prepare_app_dir;
    // Wraps the simulated game's screen (the rig keeps the wrapper); none: the screen as is.
    std::function<std::unique_ptr<platform::Screen>(platform::Screen&)> wrap_screen;
};

class WindowRig {
  public:
    explicit WindowRig(WindowRigOptions options = {});
    ~WindowRig();

    template <class T>
    T* find(const char* name) {
        return window.findChild<T*>(QString::fromUtf8(name));
    }
    QString label(const char* name) { return find<QLabel>(name)->text(); }
    // Runs the event loop until `done` holds or `seconds` of real time have passed.
    bool pump_until(const std::function<bool()>& done, double seconds = 60.0);
    // Posted calls so far run.
    void pump();
    std::string log_text() { return find<QPlainTextEdit>("log_box")->toPlainText().toStdString(); }
    std::string config_file() { return read_file(app_dir / "config.json"); }

    // The application exists before the window.
    struct AppFirst {
        AppFirst() { qt_app(); }
    } app_first;
    TempDir app_dir;
    VirtualClock clock;
    std::unique_ptr<sim::World> world;
    std::unique_ptr<sim::SimPlatform> sim;
    std::unique_ptr<platform::Screen> wrapped_screen;
    std::unique_ptr<platform::Platform> bundle;
    ui::MainWindow window;
    std::ostringstream console;
    std::unique_ptr<KorvaneBot> bot;
};

}  // namespace korvane::testing
