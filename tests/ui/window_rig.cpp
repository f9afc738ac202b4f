/*
 * Builds a bot, its main window and a simulated game in one process, and checks widget layouts.
 * The constructor writes the settings, creates the world and its platform, puts an optional
 * wrapper over the screen, then joins bot and window. From then on tests drive the event loop by
 * hand: pump() settles posted work, pump_until() waits for a worker thread. The destructor stops
 * the bot before it closes the window's port.
 */
#include "window_rig.h"

#include <gtest/gtest.h>
#include <QAbstractScrollArea>
#include <QThread>

#include "ui/ui_style.h"

namespace korvane::testing {

QApplication& qt_app() {
    // QApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    // Created on the first call and never deleted, so rigs that follow one another share it.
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
    // Runs after the settings are written, so it may replace them, and before the bot reads the
    // folder.
    if (options.prepare_app_dir) {
        options.prepare_app_dir(app_dir.path());
    }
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
    // Start-up work has to end before the pump, so that what it posted is already in the widgets
    // when a test begins.
    bot->wait_background_init();
    pump();
}

WindowRig::~WindowRig() {
    bot->shutdown();
    // Calls posted during shutdown are run while bot and window both still exist.
    pump();
    window.close_port();
    bot.reset();
}

void WindowRig::pump() {
    // Handling one event can post another, so a single pass may leave work behind.
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents);
        QApplication::sendPostedEvents();
    }
}

bool WindowRig::pump_until(const std::function<bool()>& done, double seconds) {
    // Real time is needed here: the rig's own clock is virtual and says nothing about how long a
    // worker takes.
    RealClock real;
    const double deadline = real.now() + seconds;
    while (!done()) {
        if (real.now() > deadline) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        // The short sleep leaves the processor to the worker between looks.
        real.sleep(0.005);
    }
    // Whatever was posted just before the condition came true is run too.
    pump();
    return true;
}

namespace {

std::string describe(const QWidget* w) {
    const QRect g = w->geometry();
    return (w->objectName().isEmpty() ? std::string(w->metaObject()->className())
                                      : w->objectName().toStdString()) +
           " at " + std::to_string(g.x()) + "," + std::to_string(g.y()) + " " +
           std::to_string(g.width()) + "x" + std::to_string(g.height()) + " in " +
           (w->parentWidget()->objectName().isEmpty()
                ? std::string(w->parentWidget()->metaObject()->className())
                : w->parentWidget()->objectName().toStdString());
}

}  // namespace

// Every widget that is not hidden on purpose is visible, whole (not below the size its
// content needs), inside its parent and clear of its siblings; the widgets a scroll area
// keeps inside are its own business.
void check_layout(const QWidget* parent, int* widgets) {
    std::vector<const QWidget*> shown;
    for (const QObject* child : parent->children()) {
        const auto* w = qobject_cast<const QWidget*>(child);
        // Dialogs are children of the window but top-level windows themselves, with geometry in
        // screen coordinates.
        if (w == nullptr || w->isWindow() || w->isHidden()) {
            continue;
        }
        ++*widgets;
        SCOPED_TRACE(describe(w));
        EXPECT_TRUE(w->isVisible());
        EXPECT_FALSE(w->geometry().isEmpty());
        EXPECT_TRUE(parent->rect().contains(w->geometry())) << "outside its parent";
        const QSize needed = w->minimumSizeHint();
        // A widget without a hint reports -1, which the test for a positive size skips.
        if (w->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored && needed.width() > 0) {
            EXPECT_GE(w->width(), needed.width()) << "narrower than its content";
        }
        if (w->sizePolicy().verticalPolicy() != QSizePolicy::Ignored && needed.height() > 0) {
            EXPECT_GE(w->height(), needed.height()) << "lower than its content";
        }
        // Comparing with the siblings seen so far covers each pair once. Edges that touch do not
        // count as an overlap.
        for (const QWidget* other : shown) {
            EXPECT_FALSE(w->geometry().intersects(other->geometry()))
                << "overlaps " << describe(other);
        }
        shown.push_back(w);
        if (qobject_cast<const QAbstractScrollArea*>(w) == nullptr) {
            check_layout(w, widgets);
        }
    }
}

}  // namespace korvane::testing
