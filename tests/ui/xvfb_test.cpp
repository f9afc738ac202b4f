// Under an X server of the test's own (tests/ui/with-xvfb.sh): the window driven by real
// synthetic input through XTest, the global F8/F3 grabs, and the CJK glyphs rendered.

#include <gtest/gtest.h>
#include <QFontMetrics>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QRawFont>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/desktop_hotkeys.h"
#include "platform/x11/x11_hotkeys.h"
#include "ui/ui_style.h"
#include "window_rig.h"
#include "xtest_input.h"

namespace korvane {
namespace {

using testing::WindowRig;
using testing::XTestInput;

// The mutex lets the listener's callback add keys from another thread while the test reads; keys()
// returns a copy, so no lock is held during a comparison.
class KeyLog {
  public:
    void add(int vk) {
        std::lock_guard<std::mutex> lock(mutex_);
        keys_.push_back(vk);
    }
    std::vector<int> keys() {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }

  private:
    std::mutex mutex_;
    std::vector<int> keys_;
};

// Polls every 10 ms of real time for up to 10 s. The condition is tested before the deadline, so
// one that already holds returns true at once. It runs no Qt events, so a condition that depends
// on the window needs pump_until instead.
bool wait_for(const std::function<bool()>& done) {
    RealClock real;
    const double deadline = real.now() + 10.0;
    while (!done()) {
        if (real.now() > deadline) {
            return false;
        }
        real.sleep(0.01);
    }
    return true;
}

TEST(X11Hotkeys, GrabbedKeysArriveWhateverTheLocks) {
    XTestInput x;
    ASSERT_TRUE(x.ok()) << "no X display";
    // Declared before the listener, whose callbacks hold references to it and to reports: locals
    // are destroyed in reverse order, so both outlive the listener.
    KeyLog log;
    std::vector<std::string> reports;
    auto listener = platform::x11::make_x11_hotkeys(
        {.display_name = {}, .report = [&](const std::string& line) { reports.push_back(line); }});
    ASSERT_TRUE(listener->start([&](int vk) { log.add(vk); }));
    EXPECT_TRUE(reports.empty());
    x.key("F8");
    x.key("F3");
    x.key("F5");  // not grabbed
    ASSERT_TRUE(wait_for([&] { return log.keys().size() >= 2; }));
    // Caps Lock and Num Lock on: the grabs hold for every combination.
    x.key("Caps_Lock");
    // A lock that is on sets a modifier bit in the key event, and an X grab matches only its exact
    // modifier state. A grab for the bare key alone would miss this F8.
    x.key("Num_Lock");
    x.key("F8");
    ASSERT_TRUE(wait_for([&] { return log.keys().size() >= 3; }));
    // The locks belong to the server, not to this connection, so they are toggled back for the
    // tests that follow.
    x.key("Caps_Lock");
    x.key("Num_Lock");
    listener->stop();
    // Comparing the whole list also shows that F5, sent between the first two waits, was not
    // delivered.
    EXPECT_EQ(log.keys(), (std::vector<int>{platform::kVkF8, platform::kVkF3, platform::kVkF8}));
}

TEST(X11Hotkeys, AKeyHeldByAnotherClientIsReported) {
    XTestInput other;
    ASSERT_TRUE(other.ok());
    // The grab has to be in place before start(), so that the listener's own request for F8 is the
    // one refused.
    other.grab_key("F8");

    std::vector<std::string> reports;
    auto listener = platform::x11::make_x11_hotkeys(
        {.display_name = {}, .report = [&](const std::string& line) { reports.push_back(line); }});
    KeyLog log;
    EXPECT_TRUE(listener->start([&](int vk) { log.add(vk); }));  // F3 is still free
    listener->stop();
    // Exactly one line: nothing about F3, and no repeat for F8.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "全局热键 F8 已被其他程序占用（X11 BadAccess），该热键不可用。");
    other.ungrab_key("F8");
}

TEST(X11Hotkeys, NoDisplayIsAFailedStart) {
    std::vector<std::string> reports;
    auto listener = platform::x11::make_x11_hotkeys(
        {.display_name = ":999999",
         .report = [&](const std::string& line) { reports.push_back(line); }});
    EXPECT_FALSE(listener->start([](int) {}));
    ASSERT_EQ(reports.size(), 1u);
}

// Answers the race notice with OK by a real click on its button.
void click_ok_when_shown(XTestInput& x) {
    // Returns at once and looks again every 20 ms until a visible message box turns up. It is
    // armed before the action that opens the box, because a modal box holds up its caller while
    // its own event loop still fires timers. The timer keeps a reference to x, which must outlive
    // it.
    QTimer::singleShot(20, [&x] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                QAbstractButton* ok = box->button(QMessageBox::Ok);
                const QPoint at = ok->mapToGlobal(ok->rect().center());
                x.click(at.x(), at.y());
                return;
            }
        }
        click_ok_when_shown(x);
    });
}

// Member order matters: hotkeys is built before the constructor body passes its raw pointer to the
// rig, and is destroyed after the rig that uses it.
struct XvfbRig {
    explicit XvfbRig(testing::WindowRigOptions options = {}) {
        options.hotkeys = hotkeys.get();
        rig = std::make_unique<WindowRig>(std::move(options));
        rig->window.show();
        rig->window.move(0, 0);
        rig->window.raise();
        rig->window.activateWindow();
        (void)rig->pump_until([&] {
            // isVisible() turns true on show(), before the server has displayed anything;
            // isExposed() waits for the window to be really on screen, where a click can reach it.
            return rig->window.isVisible() && rig->window.windowHandle() != nullptr &&
                   rig->window.windowHandle()->isExposed();
        });
    }
    std::unique_ptr<platform::HotkeyListener> hotkeys =
        platform::make_desktop_hotkeys([](const std::string&) {});
    std::unique_ptr<WindowRig> rig;
    XTestInput x;
};

TEST(UiXvfb, ClickingStartOfTheRaceCardPlaysOneRace) {
    testing::WindowRigOptions options;
    options.config = R"({"race_count": 1, "chk_1": false})";
    XvfbRig r(options);
    WindowRig& rig = *r.rig;
    ASSERT_TRUE(r.x.ok());
    QPushButton* start = rig.find<QPushButton>("btn_race");
    // Armed before the click on start, since the notice may already be open when the next pump
    // runs.
    click_ok_when_shown(r.x);
    const QPoint at = start->mapToGlobal(start->rect().center());
    r.x.click(at.x(), at.y());
    ASSERT_TRUE(rig.pump_until([&] { return rig.bot->run.is_running.running(); }));
    EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "运行中");
    // Both conditions are needed: the running flag can drop while the worker is still finishing,
    // and the checks below read its final state.
    ASSERT_TRUE(rig.pump_until(
        [&] { return !rig.bot->run.is_running.running() && !rig.bot->run.worker_active(); },
        600.0));
    const auto truth = rig.world->truth();
    EXPECT_EQ(truth.races_finished, 1);
    EXPECT_TRUE(truth.keys_held.empty());
    EXPECT_EQ(rig.bot->run.last_run_ending(), RunEnding::kUnticked);
    EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "待机");
    EXPECT_NE(rig.log_text().find("!!! 任务已停止，所有物理按键状态已强制重置"), std::string::npos);
    // The screenshot of the README, taken at the end of the run.
    if (const char* shot = std::getenv("KORVANE_UI_SCREENSHOT")) {
        rig.window.grab().save(QString::fromUtf8(shot));
    }
}

// On a real X server, at its minimum size, expanded and with the log collapsed, the window's
// layout holds. KORVANE_UI_MIN_SCREENSHOTS=DIR writes the README's two pictures there.
TEST(UiXvfb, TheWindowAtItsMinimumSizeExpandedAndCollapsed) {
    XvfbRig r;
    WindowRig& rig = *r.rig;
    const char* dir = std::getenv("KORVANE_UI_MIN_SCREENSHOTS");
    // The expanded pass comes first because the toggle is clicked just once, on the second pass.
    for (const bool collapsed : {false, true}) {
        SCOPED_TRACE(collapsed ? "collapsed" : "expanded");
        if (collapsed) {
            rig.find<QPushButton>("btn_toggle_log")->click();
        }
        rig.window.resize(rig.window.minimumSize());
        // The size is waited for, since the X server may apply a resize later than the call.
        ASSERT_TRUE(rig.pump_until([&] { return rig.window.size() == rig.window.minimumSize(); }));
        rig.pump();
        int widgets = 0;
        testing::check_layout(&rig.window, &widgets);
        // Guards against a layout check that passes because it visited almost nothing.
        EXPECT_GT(widgets, 100);
        if (dir != nullptr) {
            const QString name = collapsed ? QStringLiteral("/main-window-minimum-collapsed.png")
                                           : QStringLiteral("/main-window-minimum.png");
            EXPECT_TRUE(rig.window.grab().save(QString::fromUtf8(dir) + name));
        }
    }
}

TEST(UiXvfb, F8ThroughXTestStopsADrivingRaceWithNothingHeld) {
    testing::WindowRigOptions options;
    options.config = R"({"race_count": 50})";
    // Long enough that the race cannot finish by itself before F8 arrives, so zero finished races
    // means the key stopped it.
    options.scenario.drive_time = 100000.0;
    XvfbRig r(options);
    WindowRig& rig = *r.rig;
    ASSERT_TRUE(r.x.ok());
    click_ok_when_shown(r.x);
    rig.find<QPushButton>("btn_race")->click();
    // Waits until the game really has a key held; otherwise the empty set checked after the stop
    // would prove nothing.
    ASSERT_TRUE(rig.pump_until([&] { return !rig.world->truth().keys_held.empty(); }, 600.0));
    r.x.key("F8");
    ASSERT_TRUE(rig.pump_until(
        [&] { return !rig.bot->run.is_running.running() && !rig.bot->run.worker_active(); }));
    EXPECT_TRUE(rig.world->truth().keys_held.empty());
    EXPECT_EQ(rig.world->truth().races_finished, 0);
    EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "待机");
}

TEST(UiXvfb, F3RunsTheTemplateTestWithoutAClickOrAKey) {
    XvfbRig r;
    WindowRig& rig = *r.rig;
    ASSERT_TRUE(r.x.ok());
    // Marks where the event list stands now, so that only what F3 causes is examined below.
    const std::size_t events_before = rig.world->truth().events.size();
    r.x.key("F3");
    // The finishing line alone is not enough: the worker must have ended too, so that its last
    // events are in the list.
    ASSERT_TRUE(rig.pump_until([&] {
        return rig.log_text().find("F3 测试完成") != std::string::npos &&
               !rig.bot->run.worker_active();
    }));
    const std::string log = rig.log_text();
    EXPECT_NE(log.find("====== 开始 F3 测试原二阶段找图 ======"), std::string::npos);
    EXPECT_NE(log.find("第 1 次查找：未找到新的目标，测试结束。"), std::string::npos);
    EXPECT_NE(log.find("F3 测试完成，共找到 0 个目标。"), std::string::npos);
    EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "待机");
    // No press reached the game: only the releases of the stop sequence that ends every run.
    const auto events = rig.world->truth().events;
    int releases = 0;
    for (std::size_t i = events_before; i < events.size(); ++i) {
        EXPECT_EQ(events[i].find("key down"), std::string::npos) << events[i];
        EXPECT_EQ(events[i].find("mouse down"), std::string::npos) << events[i];
        EXPECT_EQ(events[i].find("click"), std::string::npos) << events[i];
        // rfind with position 0 is a prefix test: an event counts 1 only if it starts with "key up
        // ", and 0 if the words come later.
        releases += events[i].rfind("key up ", 0) == 0 ? 1 : 0;
    }
    // At least one release shows that events were being recorded, which gives the absence of
    // presses its meaning.
    EXPECT_GT(releases, 0);
    EXPECT_FALSE(rig.world->truth().left_button_down);
}

TEST(UiXvfb, ChineseTextRendersWithRealGlyphs) {
    // Qt needs its application object before any font can be used.
    testing::qt_app();
    const QFont font = ui::ui_font(ui::FontUse::title);
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    // Every character of a window text has a glyph of its own in the family, not the
    // missing-glyph box.
    const QString text = QStringLiteral("循环跑图批量买车超级抽奖运行日志");
    const QList<quint32> glyphs = raw.glyphIndexesForString(text);
    // One glyph per character: the text has 16 characters, each a single UTF-16 unit, so 16
    // indexes are expected.
    ASSERT_EQ(glyphs.size(), text.size());
    for (const quint32 glyph : glyphs) {
        // Index 0 is the font's missing-glyph entry.
        EXPECT_NE(glyph, 0u);
    }
    // Draws white on black at a fixed size and format, so two results differ only where the text
    // does.
    auto render = [&font](const QString& s) {
        QImage image(200, 40, QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(image.rect(), Qt::AlignLeft | Qt::AlignVCenter, s);
        return image;
    };
    const QImage run = render(QStringLiteral("运"));
    const QImage log = render(QStringLiteral("日"));
    EXPECT_NE(run, log);  // two different glyphs, not the same box twice
    // An empty string leaves the image all black, so this shows that the character drew some
    // pixels.
    EXPECT_NE(run, render(QString()));
}

}  // namespace
}  // namespace korvane
