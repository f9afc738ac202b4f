// The main window as a user meets it, under Qt's offscreen platform: a layout that holds at
// every size collapsed or not, entries that cannot start a run, edits kept when the window
// closes, the capture's screenshot holding the run, and where the windows are placed.

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "recognition/image_catalogue.h"
#include "recognition/image_catalogue_zh.h"
#include "support/version.h"
#include "testsupport/temp_dir.h"
#include "ui/capture_dialog.h"
#include "ui/window_placement.h"
#include "window_rig.h"

namespace korvane {
namespace {

using testing::WindowRig;

struct LayoutCase {
    const char* name;
    int width;  // 0: the window's minimum
    int height;
    bool collapsed;
};

class LayoutWalk : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutWalk, EveryWidgetIsVisibleInsideItsPanelAndClearOfItsSiblings) {
    const LayoutCase& c = GetParam();
    WindowRig rig;
    rig.window.show();
    rig.pump();
    // The notes beside the entries take their room too.
    rig.window.show_entry_problem("entry_race", "数字过大");
    rig.window.show_entry_problem("entry_car", "不是整数");
    rig.window.show_entry_problem("entry_cj", "不能为空");
    rig.window.show_entry_problem("entry_cr_amount", "不是整数");
    if (c.collapsed) {
        rig.find<QPushButton>("btn_toggle_log")->click();
        rig.pump();
        EXPECT_FALSE(rig.find<QFrame>("bottom_frame")->isVisible());
    }
    const QSize minimum = rig.window.minimumSize();
    EXPECT_GE(minimum.width(), 1320);
    EXPECT_GE(minimum.height(), c.collapsed ? 510 : 760);
    rig.window.resize(c.width == 0 ? minimum : QSize(c.width, c.height));
    rig.pump();
    EXPECT_EQ(rig.window.size(), c.width == 0 ? minimum : QSize(c.width, c.height));
    int widgets = 0;
    testing::check_layout(&rig.window, &widgets);
    EXPECT_GT(widgets, 100);
    // Collapsing hides the log area alone.
    for (const char* name : {"card_race", "card_car", "card_cj", "card_flow", "guard_bar",
                             "run_status_bar", "calibration_bar", "btn_toggle_log"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(rig.find<QWidget>(name)->isVisible());
    }
    EXPECT_EQ(rig.find<QFrame>("bottom_frame")->isVisible(), !c.collapsed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LayoutWalk,
                         ::testing::Values(LayoutCase{"minimum", 0, 0, false},
                                           LayoutCase{"minimum_collapsed", 0, 0, true},
                                           LayoutCase{"typical", 1480, 800, false},
                                           LayoutCase{"typical_collapsed", 1480, 800, true},
                                           LayoutCase{"large", 2560, 1440, false},
                                           LayoutCase{"large_collapsed", 2560, 1440, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The minimum follows what is shown: collapsed it is the panels' height without the log
// area, and expanded again it is the window's own minimum, so no collapse and expand ever
// lets the window become too small for its panels.
TEST(UiOffscreen, TheMinimumFollowsWhatIsShown) {
    WindowRig rig;
    rig.window.show();
    rig.window.resize(1480, 780);
    rig.pump();
    EXPECT_EQ(rig.window.minimumSize(), QSize(1320, 760));
    auto* toggle = rig.find<QPushButton>("btn_toggle_log");
    toggle->click();
    rig.pump();
    const QSize collapsed = rig.window.minimumSize();
    EXPECT_EQ(collapsed.width(), 1320);
    EXPECT_EQ(collapsed.height(), rig.window.content_minimum().height());
    EXPECT_GT(collapsed.height(), 510) << "the panels need more than 510 pixels";
    EXPECT_EQ(rig.window.height(), collapsed.height());
    const QWidget* calibration = rig.find<QWidget>("calibration_bar");
    EXPECT_LE(calibration->geometry().bottom() + 1 + 18, rig.window.height());
    toggle->click();
    rig.pump();
    EXPECT_EQ(rig.window.minimumSize(), QSize(1320, 760));
    EXPECT_EQ(rig.window.height(), 780);
}

int presses_received(const sim::GroundTruth& truth) {
    int n = 0;
    for (const std::string& e : truth.events) {
        if ((e.rfind("key", 0) == 0 && e.rfind("key up", 0) != 0) ||
            e.rfind("mouse down", 0) == 0) {
            ++n;
        }
    }
    return n;
}

struct BadEntryCase {
    const char* entry;
    const char* text;
    const char* button;
    const char* line;
    const char* beside;
};

class BadEntry : public ::testing::TestWithParam<BadEntryCase> {};

// A count or credit amount that cannot be read starts nothing: no key reaches the simulated
// game, the log says which entry and why, and the entry shows the reason beside it until the
// text is changed.
TEST_P(BadEntry, StartsNoRunAndSaysWhy) {
    const BadEntryCase& c = GetParam();
    WindowRig rig;
    rig.window.show();
    rig.pump();
    rig.find<QLineEdit>(c.entry)->setText(QString::fromUtf8(c.text));
    rig.find<QPushButton>(c.button)->click();
    rig.pump();
    EXPECT_FALSE(rig.bot->run.is_running.running());
    EXPECT_FALSE(rig.bot->run.worker_active());
    EXPECT_EQ(presses_received(rig.world->truth()), 0);
    EXPECT_TRUE(rig.world->truth().keys_held.empty());
    EXPECT_NE(rig.log_text().find(c.line), std::string::npos) << rig.log_text();
    EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "待机");
    auto* beside = rig.find<QLabel>((std::string(c.entry) + "_problem").c_str());
    ASSERT_NE(beside, nullptr);
    EXPECT_TRUE(beside->isVisible());
    EXPECT_EQ(beside->text().toStdString(), c.beside);
    rig.find<QLineEdit>(c.entry)->setText(QStringLiteral("3"));
    EXPECT_FALSE(beside->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BadEntry,
    ::testing::Values(
        BadEntryCase{"entry_race", "abc", "btn_race",
                     "[WARN] 「跑图次数」填写的“abc”不是整数，任务未开始。", "不是整数"},
        BadEntryCase{"entry_car", "", "btn_car", "[WARN] 「买车次数」不能为空，任务未开始。",
                     "不能为空"},
        BadEntryCase{"entry_cr_amount", "50万", "btn_cj",
                     "[WARN] 「CR数量」填写的“50万”不是整数，任务未开始。", "不是整数"},
        // The unattended view's entries: the view opens with the note.
        BadEntryCase{"entry_stop_at", "25:00", "btn_car",
                     "[WARN] 「定点停止」填写的“25:00”不是 HH:MM 时间，任务未开始。",
                     "不是 HH:MM 时间"},
        BadEntryCase{"entry_stall_minutes", "-1", "btn_cj",
                     "[WARN] 「卡死检测」填写的“-1”不能小于 0，任务未开始。", "不能小于 0"}),
    [](const auto& info) { return std::string(info.param.entry); });

// Edits made without a run are saved when the window closes (the one settings save) and a
// new start shows them; a count that is no number keeps the text the user typed in the file,
// and every other edit is saved all the same.
TEST(UiOffscreen, EditsSurviveACloseWithoutARun) {
    std::string saved;
    {
        WindowRig rig;
        rig.window.show();
        rig.pump();
        rig.find<QLineEdit>("entry_race")->setText(QStringLiteral("abc"));
        rig.find<QLineEdit>("entry_car")->setText(QStringLiteral("12"));
        rig.find<QLineEdit>("entry_cr_amount")->setText(QStringLiteral("172000"));
        rig.find<QLineEdit>("entry_global_loop")->setText(QStringLiteral("5"));
        rig.find<QLineEdit>("entry_share")->setText(QStringLiteral("555666777"));
        rig.find<QCheckBox>("var_chk1")->setChecked(false);
        rig.window.close();
        rig.pump();
        saved = rig.config_file();
    }
    const nlohmann::json file = nlohmann::json::parse(saved);
    EXPECT_EQ(file["race_count"], "abc");
    EXPECT_EQ(file["buy_count"], 12);
    EXPECT_EQ(file["cr_amount"], 172000);
    EXPECT_EQ(file["global_loops"], 5);
    EXPECT_EQ(file["share_code"], "555666777");
    EXPECT_EQ(file["chk_1"], false);
    EXPECT_EQ(file["race_timeout"], 120);  // untouched keys keep their values

    testing::WindowRigOptions again;
    again.config = saved;
    WindowRig rig(again);
    // The kept text is no count: the entry starts from the default and says so, as for a
    // hand-edited file.
    EXPECT_EQ(rig.find<QLineEdit>("entry_race")->text().toStdString(), "99");
    EXPECT_NE(rig.log_text().find("警告: 配置项 race_count 的类型不正确，已使用默认值 99"),
              std::string::npos);
    EXPECT_EQ(rig.find<QLineEdit>("entry_car")->text().toStdString(), "12");
    EXPECT_EQ(rig.find<QLineEdit>("entry_cr_amount")->text().toStdString(), "172000");
    EXPECT_EQ(rig.find<QLineEdit>("entry_global_loop")->text().toStdString(), "5");
    EXPECT_EQ(rig.find<QLineEdit>("entry_share")->text().toStdString(), "555666777");
    EXPECT_FALSE(rig.find<QCheckBox>("var_chk1")->isChecked());
}

// A capture screenshot waits in its `show` step (the claim held) until released.
struct HeldCapture {
    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;
    bool release = false;
    ui::DialogShot shot;
    std::thread worker;

    void start(KorvaneBot& bot, std::function<void()> while_held = {}) {
        worker = std::thread([this, &bot, while_held] {
            shot = ui::take_dialog_screenshot(
                bot,
                [this, while_held](const std::string&) {
                    if (while_held) {
                        while_held();
                    }
                    std::unique_lock<std::mutex> lock(mutex);
                    claimed = true;
                    changed.notify_all();
                    changed.wait(lock, [this] { return release; });
                },
                "free_roam");
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return claimed; });
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
        worker.join();
    }
};

sim::Scenario window_off_the_corner() {
    sim::Scenario s;
    s.window_position = {100, 50};
    s.client_size = {1280, 720};
    return s;
}

// The screenshot holds the run: a start meanwhile is refused with its line and nothing
// reaches the game; the shot leaves the calibration, the named regions and the game-window
// guard as they were.
TEST(CaptureClaim, ARunStartedDuringACaptureIsRefused) {
    testing::WindowRigOptions options;
    options.scenario = window_off_the_corner();
    WindowRig rig(options);
    rig.window.show();
    rig.pump();
    const auto calibration_before = rig.bot->calibration.match_calibration();
    const auto full_before = rig.bot->regions.region(RegionName::full);

    HeldCapture capture;
    capture.start(*rig.bot);
    EXPECT_TRUE(rig.bot->run.capture_active());
    rig.find<QPushButton>("btn_car")->click();
    rig.pump();
    EXPECT_NE(rig.log_text().find("参考图采集正在截图，请等截图完成后再开始任务。"),
              std::string::npos);
    capture.finish();
    rig.pump();

    ASSERT_EQ(capture.shot.failure, ui::ShotFailure::none) << capture.shot.detail;
    EXPECT_EQ(capture.shot.bgr.cols, 1280);
    EXPECT_EQ(capture.shot.bgr.rows, 720);
    EXPECT_FALSE(rig.bot->run.is_running.running());
    EXPECT_FALSE(rig.bot->run.capture_active());
    EXPECT_FALSE(rig.bot->run.worker_active());
    EXPECT_EQ(presses_received(rig.world->truth()), 0);
    EXPECT_EQ(rig.bot->calibration.match_calibration(), calibration_before);
    EXPECT_EQ(rig.bot->regions.region(RegionName::full), full_before);
    // The lookup that re-arms the guard of the game window was not made.
    EXPECT_EQ(rig.log_text().find("检查游戏进程"), std::string::npos);
    // Released, the run starts as usual.
    rig.find<QPushButton>("btn_car")->click();
    EXPECT_TRUE(rig.bot->run.is_running.running() || rig.bot->run.worker_active());
    rig.bot->stop_all();
    ASSERT_TRUE(rig.pump_until([&] { return !rig.bot->run.worker_active(); }));
}

// F8 during the screenshot ends it before the grab, with the stop line.
TEST(CaptureClaim, F8EndsTheCapturesFocusAndGrab) {
    WindowRig rig;
    rig.window.show();
    rig.pump();
    HeldCapture capture;
    capture.start(*rig.bot, [&] { rig.sim->hotkeys.press(platform::kVkF8); });
    capture.finish();
    rig.pump();
    EXPECT_EQ(capture.shot.failure, ui::ShotFailure::stopped);
    EXPECT_TRUE(capture.shot.bgr.empty());
    EXPECT_FALSE(rig.bot->run.is_running.running());
    EXPECT_NE(rig.log_text().find("!!! 任务已停止，所有物理按键状态已强制重置"), std::string::npos);
}

// A screen whose grabs wait while it is shut: a run's first look at the game holds there.
class GateScreen : public platform::Screen {
  public:
    explicit GateScreen(platform::Screen& inner) : inner_(inner) {}
    std::optional<platform::ImageBuffer> grab_virtual(
        const std::optional<platform::Rect>& rect) override {
        wait_open();
        return inner_.grab_virtual(rect);
    }
    platform::ImageBuffer grab_primary(const std::optional<platform::Rect>& rect) override {
        wait_open();
        return inner_.grab_primary(rect);
    }
    platform::Size primary_size() override { return inner_.primary_size(); }
    void set_open(bool open) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = open;
        }
        changed_.notify_all();
    }

  private:
    void wait_open() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }
    platform::Screen& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
};

// A capture asked for while a run is live is refused, and the run goes on untouched.
TEST(CaptureClaim, ACaptureDuringARunIsRefused) {
    GateScreen* gate = nullptr;
    testing::WindowRigOptions options;
    options.wrap_screen = [&gate](platform::Screen& screen) {
        auto wrapped = std::make_unique<GateScreen>(screen);
        gate = wrapped.get();
        return std::unique_ptr<platform::Screen>(std::move(wrapped));
    };
    WindowRig rig(options);
    rig.window.show();
    rig.pump();
    gate->set_open(false);
    rig.find<QPushButton>("btn_car")->click();
    ASSERT_TRUE(rig.bot->run.is_running.running());
    const ui::DialogShot shot = ui::take_dialog_screenshot(*rig.bot, nullptr, "free_roam");
    EXPECT_EQ(shot.failure, ui::ShotFailure::run_active);
    EXPECT_TRUE(shot.bgr.empty());
    EXPECT_TRUE(rig.bot->run.is_running.running());
    EXPECT_FALSE(rig.bot->run.capture_active());
    rig.find<QPushButton>("btn_stop")->click();
    gate->set_open(true);
    ASSERT_TRUE(rig.pump_until([&] { return !rig.bot->run.worker_active(); }));
    EXPECT_TRUE(rig.world->truth().keys_held.empty());
}

// The title comes from the version; a user's icon in the application folder's assets is the
// window's icon, else Korvane's own (and an unreadable file counts as none).
TEST(UiOffscreen, TitleFromTheVersionAndTheUsersIcon) {
    struct Case {
        const char* name;
        bool write_icon;
        bool readable;
    };
    for (const Case& c :
         {Case{"own", false, false}, Case{"users", true, true}, Case{"broken", true, false}}) {
        SCOPED_TRACE(c.name);
        testing::WindowRigOptions options;
        options.prepare_app_dir = [&c](const std::filesystem::path& app_dir) {
            std::filesystem::create_directories(app_dir / "assets");
            const QString file = QString::fromStdString((app_dir / "assets" / "icon.ico").string());
            if (c.write_icon && c.readable) {
                QImage red(32, 32, QImage::Format_ARGB32);
                red.fill(QColor(255, 0, 0));
                ASSERT_TRUE(red.save(file, "ICO"));
            } else if (c.write_icon) {
                testing::write_file(app_dir / "assets" / "icon.ico", "not an icon");
            }
        };
        WindowRig rig(options);
        EXPECT_EQ(rig.window.windowTitle().toStdString(), "Korvane v" + std::string(kVersion));
        const QImage shown = rig.window.windowIcon().pixmap(32, 32).toImage();
        ASSERT_FALSE(shown.isNull());
        // Korvane's own tile has a transparent corner; the user's picture is red there.
        if (c.readable) {
            EXPECT_EQ(shown.pixelColor(0, 0), QColor(255, 0, 0));
        } else {
            EXPECT_EQ(shown.pixelColor(0, 0).alpha(), 0);
        }
    }
}

// Beside each other on a 1920 x 1080 screen, both whole; alone, centred on its screen.
TEST(WindowPlacement, TheViewSitsBesideTheMainWindowOnTheSameScreen) {
    struct Case {
        QRect screen;
        QMargins frame;
    };
    for (const Case& c : {Case{QRect(0, 0, 1920, 1040), QMargins(8, 31, 8, 8)},
                          Case{QRect(0, 0, 1920, 1080), QMargins(0, 0, 0, 0)},
                          Case{QRect(1920, 0, 2560, 1400), QMargins(8, 31, 8, 8)}}) {
        SCOPED_TRACE(c.screen.x());
        ui::PlacementInput in;
        in.available = c.screen;
        in.frame = c.frame;
        in.main_size = QSize(1480, 800);
        in.main_minimum = QSize(1320, 760);
        in.view = QSize(640, 360);
        const ui::Placement p = ui::place_windows(in);
        const QRect main(p.main_position, p.main_size.grownBy(c.frame));
        const QRect view(p.view_position, p.view_size.grownBy(c.frame));
        EXPECT_TRUE(c.screen.contains(main)) << main.x() << "," << main.width();
        EXPECT_TRUE(c.screen.contains(view)) << view.x() << "," << view.width();
        EXPECT_FALSE(main.intersects(view));
        EXPECT_GE(p.main_size.width(), 1320);
        EXPECT_GE(p.view_size.width(), ui::kMinViewWidth);
        EXPECT_EQ(p.view_size.width() * 9, p.view_size.height() * 16);
        // Centred together.
        EXPECT_LE(std::abs((main.left() - c.screen.left()) - (c.screen.right() - view.right())), 1);

        in.view.reset();
        const ui::Placement alone = ui::place_windows(in);
        EXPECT_EQ(alone.main_size, QSize(1480, 800));
        const QRect framed(alone.main_position, alone.main_size.grownBy(c.frame));
        EXPECT_LE(std::abs(framed.center().x() - c.screen.center().x()), 1);
        EXPECT_LE(std::abs(framed.center().y() - c.screen.center().y()), 1);
    }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

bool has_cjk(std::string_view text) {
    // Every CJK ideograph is three bytes in UTF-8, led by 0xE4..0xE9.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0xE4 && byte <= 0xE9) {
            return true;
        }
    }
    return false;
}

// Every image and every screen of the catalogue has its Chinese text.
TEST(CatalogueZh, EveryImageAndScreenHasItsChineseText) {
    for (const CatalogueEntry& e : image_catalogue()) {
        SCOPED_TRACE(std::string(e.file));
        const auto shows = image_shows_zh(e.file);
        ASSERT_TRUE(shows.has_value()) << "add its line to image_catalogue_zh.cpp";
        EXPECT_TRUE(has_cjk(*shows));
    }
    for (const ScreenInfo& s : catalogue_screens()) {
        SCOPED_TRACE(std::string(s.id));
        const auto text = screen_text_zh(s.id);
        ASSERT_TRUE(text.has_value()) << "add its line to image_catalogue_zh.cpp";
        EXPECT_TRUE(has_cjk(text->name));
        EXPECT_TRUE(has_cjk(text->description));
    }
}

// The dialog inside the Chinese window shows the Chinese texts, none of the English ones.
TEST(CatalogueZh, TheCaptureDialogDescribesEveryImageInChinese) {
    testing::qt_app();
    testing::TempDir dir;
    ui::CaptureDialogEnv env;
    env.images_dir = dir / "images" / "1080p";
    env.factory_dir = std::filesystem::path(KORVANE_TEST_RESOURCES) / "images" / "1080p";
    ui::CaptureDialog dialog(env);
    auto* description = dialog.findChild<QLabel*>(QStringLiteral("lbl_capture_description"));
    ASSERT_NE(description, nullptr);
    for (const CatalogueEntry& e : image_catalogue()) {
        SCOPED_TRACE(std::string(e.file));
        dialog.select_image(std::string(e.file));
        const std::string text = description->text().toStdString();
        const ScreenInfo* screen = find_catalogue_screen(e.screen);
        ASSERT_NE(screen, nullptr);
        EXPECT_NE(text.find(std::string(*image_shows_zh(e.file))), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(screen_text_zh(e.screen)->name)), std::string::npos);
        EXPECT_EQ(text.find(std::string(e.shows)), std::string::npos) << text;
        EXPECT_EQ(text.find(std::string(screen->description)), std::string::npos) << text;
        EXPECT_EQ(text.find("the "), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace korvane
