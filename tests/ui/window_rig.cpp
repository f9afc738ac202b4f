#include "window_rig.h"

#include <QThread>

#include "ui/ui_style.h"

namespace korvane::testing {

QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* created = new QApplication(argc, argv);
        ui::apply_application_font(*created);
        return created;
    }();
    return *app;
}

WindowRig::WindowRig(WindowRigOptions options) {
    qt_app();
    write_file(app_dir / "config.json", options.config);
    world = std::make_unique<sim::World>(options.scenario, clock);
    sim = std::make_unique<sim::SimPlatform>(*world, clock);
    platform::Platform b = sim->bundle();
    if (options.wrap_screen) {
        wrapped_screen = options.wrap_screen(b.screen);
    }
    platform::Screen& screen = wrapped_screen ? *wrapped_screen : b.screen;
    bundle = std::make_unique<platform::Platform>(
        platform::Platform{b.clock, screen, b.input, b.windows,
                           options.hotkeys ? *options.hotkeys : b.hotkeys, b.system, b.detector});
    bot = std::make_unique<KorvaneBot>(*bundle, window, app_dir.path(),
                                       std::filesystem::path(KORVANE_TEST_RESOURCES), console);
    window.setup_ui(*bot);
    bot->wait_background_init();
    pump();
}

WindowRig::~WindowRig() {
    bot->shutdown();
    pump();
    window.close_port();
    bot.reset();
}

void WindowRig::pump() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents);
        QApplication::sendPostedEvents();
    }
}

bool WindowRig::pump_until(const std::function<bool()>& done, double seconds) {
    RealClock real;
    const double deadline = real.now() + seconds;
    while (!done()) {
        if (real.now() > deadline) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        real.sleep(0.005);
    }
    pump();
    return true;
}

}  // namespace korvane::testing
