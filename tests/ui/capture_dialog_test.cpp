// The capture dialog under Qt's offscreen platform, with the simulated game's screens as its
// screenshots: a rectangle dragged with the mouse is written as the shared cut-and-write
// functions write it, with the old file kept; bad input is refused with a message and
// nothing written; verification passes a good capture and fails a plain patch with its hint;
// the main window opens it and its screenshots come through the platform.

#include <gtest/gtest.h>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "recognition/image_capture.h"
#include "recognition/image_catalogue.h"
#include "sim/factory_templates.h"
#include "sim/layout.h"
#include "sim/world.h"
#include "support/clock.h"
#include "support/file_system.h"
#include "testsupport/showcase_rect.h"
#include "testsupport/temp_dir.h"
#include "ui/capture_canvas.h"
#include "ui/capture_dialog.h"
#include "window_rig.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ui::CaptureDialog;
using ui::DialogShot;

fs::path factory_dir() {
    return fs::path(KORVANE_TEST_RESOURCES) / "images" / "1080p";
}

// The state the simulated game shows for a screen: the showcase of its first image.
sim::WorldState state_of_screen(const std::string& screen) {
    for (const CatalogueEntry& e : image_catalogue()) {
        if (e.screen == screen) {
            return *sim::showcase_state(std::string(e.file));
        }
    }
    ADD_FAILURE() << "no image for the screen " << screen;
    return {};
}

platform::Rect element_rect(const std::string& file, platform::Size window) {
    return testing::showcase_element_rect(file, window);
}

// The dialog over a copy of the factory images and a simulated game window of `window` size.
struct DialogRig {
    explicit DialogRig(platform::Size window, fs::path images = {})
        : images_dir(images.empty() ? dir / "app" / "images" / "1080p" : std::move(images)) {
        testing::qt_app();
        sim::Scenario scenario;
        scenario.client_size = window;
        world = std::make_unique<sim::World>(scenario, clock);
        std::error_code ec;
        fs::create_directories(images_dir / "obstacles", ec);
        for (const std::string& name : sim::factory_template_names()) {
            fs::copy_file(factory_dir() / name, images_dir / name, ec);
        }
        ui::CaptureDialogEnv env;
        env.images_dir = images_dir;
        env.factory_dir = factory_dir();
        env.take_screenshot = [this](const std::string& screen) {
            if (no_game) {
                return DialogShot{{}, ui::ShotFailure::no_game_window, "no window"};
            }
            world->show_state(state_of_screen(screen));
            return DialogShot{world->frame().clone(), ui::ShotFailure::none, {}};
        };
        dialog = std::make_unique<CaptureDialog>(std::move(env));
        dialog->show();
        pump();
    }

    void pump() {
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            QApplication::sendPostedEvents();
        }
    }
    // Runs the event loop until the dialog's worker is done.
    void settle() {
        RealClock real;
        const double deadline = real.now() + 120.0;
        pump();
        while (dialog->busy() && real.now() < deadline) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            real.sleep(0.005);
        }
        pump();
    }
    template <class T>
    T* find(const char* name) {
        return dialog->findChild<T*>(QString::fromUtf8(name));
    }
    void click(const char* button) {
        QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton);
        settle();
    }
    std::string message() { return find<QLabel>("lbl_capture_message")->text().toStdString(); }

    // Drags from one window point to another on the canvas; the rectangle the canvas makes
    // of the mouse's view pixels.
    platform::Rect drag(QPoint from, QPoint to) {
        auto* canvas = find<ui::CaptureCanvas>("capture_canvas");
        const ui::ViewMapping m = canvas->mapping();
        auto view = [&](QPoint p) {
            return QPoint(static_cast<int>(std::lround(m.offset_x + p.x() * m.scale)),
                          static_cast<int>(std::lround(m.offset_y + p.y() * m.scale)));
        };
        const QPoint a = view(from);
        const QPoint b = view(to);
        QTest::mousePress(canvas, Qt::LeftButton, {}, a);
        QTest::mouseMove(canvas, (a + b) / 2);
        QTest::mouseMove(canvas, b);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, b);
        pump();
        const QSize size = canvas->screenshot_size();
        return ui::rect_between(ui::window_point(m, a, size), ui::window_point(m, b, size));
    }
    platform::Rect drag(const platform::Rect& r) {
        return drag(QPoint(r.x, r.y), QPoint(r.x + r.width, r.y + r.height));
    }

    testing::TempDir dir;
    fs::path images_dir;
    VirtualClock clock;
    std::unique_ptr<sim::World> world;
    bool no_game = false;
    std::unique_ptr<CaptureDialog> dialog;
};

// Every file under `root`, by its bytes.
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        return files;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            files[path_to_utf8(fs::relative(e.path(), root))] = testing::read_file(e.path());
        }
    }
    return files;
}

struct DragCase {
    const char* label;
    const char* file;
    platform::Size window;
    bool transparent;  // also drag a transparent part: the crop's left quarter
};

// Test names show the case's label, not the bytes of its pointers.
void PrintTo(const DragCase& c, std::ostream* os) {
    *os << c.label;
}

class CaptureDialogDrag : public ::testing::TestWithParam<DragCase> {};

// The dragged rectangle (and transparent part) is written byte for byte as the shared
// functions write it, scaled from the window to the reference frame, and the replaced file
// is kept in the backup folder with its old bytes.
TEST_P(CaptureDialogDrag, SavesTheCutAndKeepsTheOldFile) {
    const DragCase& c = GetParam();
    DialogRig rig(c.window);
    rig.dialog->select_image(c.file);
    ASSERT_EQ(rig.dialog->selected_file(), c.file);
    EXPECT_EQ(rig.dialog->state_of(c.file), ui::ImageState::factory);
    rig.click("btn_capture_shot");
    ASSERT_EQ(rig.dialog->screenshot().cols, c.window.width) << rig.message();

    const platform::Rect element = element_rect(c.file, c.window);
    const platform::Rect dragged = rig.drag(element);
    ASSERT_TRUE(rig.dialog->rect().has_value());
    EXPECT_EQ(*rig.dialog->rect(), dragged);
    // The mouse lands within a view pixel of the element's corners.
    EXPECT_NEAR(dragged.x, element.x, 4);
    EXPECT_NEAR(dragged.width, element.width, 4);
    EXPECT_EQ(rig.find<QSpinBox>("spin_rect_x")->value(), dragged.x);
    EXPECT_EQ(rig.find<QSpinBox>("spin_rect_h")->value(), dragged.height);
    std::vector<platform::Rect> transparent;
    if (c.transparent) {
        QTest::mouseClick(rig.find<QWidget>("radio_mode_transparent"), Qt::LeftButton);
        transparent.push_back(rig.drag(
            {dragged.x, dragged.y}, {dragged.x + dragged.width / 4, dragged.y + dragged.height}));
    }
    const std::string caption =
        rig.find<QLabel>("lbl_capture_preview_caption")->text().toStdString();

    const std::string old_bytes = testing::read_file(rig.images_dir / c.file);
    rig.click("btn_capture_save");

    // The same cut written by the shared functions into a folder of its own.
    const ReferenceCut cut =
        cut_reference_image(CutParams{rig.world->frame().clone(), dragged, transparent,
                                      find_catalogue_entry(c.file)->needs_alpha});
    ASSERT_TRUE(cut.ok()) << cut.error;
    const fs::path expected_dir = rig.dir / "expected";
    ASSERT_TRUE(write_reference_image(WriteParams{expected_dir, c.file, cut.image}).ok());
    EXPECT_EQ(testing::read_file(rig.images_dir / c.file),
              testing::read_file(expected_dir / c.file));
    const std::string size =
        std::to_string(cut.image.cols) + " × " + std::to_string(cut.image.rows);
    EXPECT_NE(caption.find(size), std::string::npos) << caption;
    if (c.transparent) {
        ASSERT_EQ(cut.image.channels(), 4);
        EXPECT_EQ(cut.image.at<cv::Vec4b>(cut.image.rows / 2, 0)[3], 0);
        EXPECT_EQ(cut.image.at<cv::Vec4b>(cut.image.rows / 2, cut.image.cols - 1)[3], 255);
    }

    const fs::path backup =
        backup_dir_of(rig.images_dir) / fs::path(c.file).replace_extension(".1.png");
    EXPECT_EQ(testing::read_file(backup), old_bytes);
    EXPECT_NE(rig.message().find(path_to_utf8(backup)), std::string::npos) << rig.message();
    EXPECT_EQ(rig.dialog->state_of(c.file), ui::ImageState::captured);
}

INSTANTIATE_TEST_SUITE_P(
    CaptureDialog, CaptureDialogDrag,
    ::testing::Values(DragCase{"plain_2560x1440", "UandT-w.png", {2560, 1440}, false},
                      DragCase{"alpha_1280x720", "carcollection.png", {1280, 720}, true}),
    [](const ::testing::TestParamInfo<DragCase>& info) { return std::string(info.param.label); });

struct BadCase {
    const char* label;
    // Brings the dialog to the bad state; the save button is pressed afterwards.
    void (*arrange)(DialogRig&);
    const char* message;
    bool unwritable = false;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.label;
}

class CaptureDialogBadInput : public ::testing::TestWithParam<BadCase> {};

// A clear message, and the image folder and the backups exactly as they were.
TEST_P(CaptureDialogBadInput, ShowsTheReasonAndWritesNothing) {
    const BadCase& c = GetParam();
    testing::TempDir blocked;
    // A folder that cannot be created: its parent is a file.
    testing::write_file(blocked / "file", "x");
    DialogRig rig({1280, 720}, c.unwritable ? blocked / "file" / "1080p" : fs::path());
    rig.dialog->select_image("VEI.png");
    const auto before = tree_bytes(rig.dir.path());
    c.arrange(rig);
    rig.click("btn_capture_save");
    EXPECT_NE(rig.message().find(c.message), std::string::npos) << rig.message();
    EXPECT_EQ(tree_bytes(rig.dir.path()), before);
    EXPECT_EQ(testing::read_file(blocked / "file"), "x");
    EXPECT_EQ(rig.dialog->state_of("VEI.png"), ui::ImageState::factory);
}

void take_shot(DialogRig& rig) {
    rig.click("btn_capture_shot");
}
void type_rect(DialogRig& rig, int x, int y, int w, int h) {
    const std::pair<const char*, int> values[4] = {
        {"spin_rect_x", x}, {"spin_rect_y", y}, {"spin_rect_w", w}, {"spin_rect_h", h}};
    for (const auto& [name, value] : values) {
        auto* spin = rig.find<QSpinBox>(name);
        spin->selectAll();
        QTest::keyClicks(spin, QString::number(value));
        QTest::keyClick(spin, Qt::Key_Return);
    }
}

INSTANTIATE_TEST_SUITE_P(
    CaptureDialog, CaptureDialogBadInput,
    ::testing::Values(BadCase{"no_screenshot", [](DialogRig&) {}, "还没有游戏画面"},
                      BadCase{"no_game_window",
                              [](DialogRig& rig) {
                                  rig.no_game = true;
                                  take_shot(rig);
                                  EXPECT_NE(rig.message().find("未找到游戏窗口"), std::string::npos)
                                      << rig.message();
                                  rig.drag({10, 10}, {100, 60});
                              },
                              "还没有游戏画面"},
                      BadCase{"screenshot_of_another_screen",
                              [](DialogRig& rig) {
                                  take_shot(rig);
                                  rig.dialog->select_image("UandT-w.png");
                                  rig.drag({100, 100}, {300, 160});
                              },
                              "还没有游戏画面"},
                      BadCase{"empty_rectangle",
                              [](DialogRig& rig) {
                                  take_shot(rig);
                                  type_rect(rig, 100, 100, 0, 40);
                              },
                              "矩形为空"},
                      BadCase{"outside_the_window",
                              [](DialogRig& rig) {
                                  take_shot(rig);
                                  type_rect(rig, 1250, 700, 100, 40);
                              },
                              "超出了游戏窗口（1280 × 720）"},
                      BadCase{"unwritable_folder",
                              [](DialogRig& rig) {
                                  take_shot(rig);
                                  rig.drag({100, 100}, {300, 160});
                              },
                              "保存失败：无法写入文件夹", true}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.label); });

// The dialog's rows of `name`, and the table's verdict and hint cells of them.
struct ShownRows {
    std::vector<VerifyRow> rows;
    std::vector<std::string> verdicts;
    std::vector<std::string> hints;
};
ShownRows rows_of(DialogRig& rig, const std::string& name) {
    ShownRows shown;
    for (const VerifyRow& r : rig.dialog->verify_rows()) {
        if (r.name == name) {
            shown.rows.push_back(r);
        }
    }
    auto* table = rig.find<QTableWidget>("table_verify");
    for (int i = 0; i < table->rowCount(); ++i) {
        if (table->item(i, 0)->text().toStdString() == name) {
            shown.verdicts.push_back(table->item(i, 7)->text().toStdString());
            shown.hints.push_back(table->item(i, 8)->text().toStdString());
        }
    }
    return shown;
}

// The first catalogue image of a screen.
std::string image_of_screen(std::string_view screen) {
    for (const CatalogueEntry& e : image_catalogue()) {
        if (e.screen == screen) {
            return std::string(e.file);
        }
    }
    return {};
}

// Verification searches every screen shot in the dialog: VEI.png must be found on its own
// screen and not on the event-mode screen. A good capture passes both; a flat corner passes
// on its own screen but is found on the other one too, and fails there with the hint.
TEST(CaptureDialog, VerificationPassesAGoodCaptureAndFailsAPlainPatch) {
    DialogRig rig({1280, 720});
    ASSERT_NE(std::find(find_catalogue_entry("VEI.png")->must_not_match.begin(),
                        find_catalogue_entry("VEI.png")->must_not_match.end(), "event_mode"),
              find_catalogue_entry("VEI.png")->must_not_match.end());
    rig.dialog->select_image(image_of_screen("event_mode"));
    rig.click("btn_capture_shot");
    rig.dialog->select_image("VEI.png");
    EXPECT_TRUE(rig.dialog->screenshot().empty());
    rig.click("btn_capture_shot");
    rig.drag(element_rect("VEI.png", {1280, 720}));
    rig.click("btn_capture_save");
    rig.click("btn_capture_verify");
    const ShownRows good = rows_of(rig, "VEI.png");
    ASSERT_EQ(good.rows.size(), 2u) << rig.message();
    for (std::size_t i = 0; i < good.rows.size(); ++i) {
        EXPECT_EQ(good.rows[i].verdict, Verdict::pass) << good.rows[i].screen;
        EXPECT_EQ(good.verdicts[i], "PASS");
    }
    EXPECT_EQ(rig.dialog->state_of("VEI.png"), ui::ImageState::verified);
    if (const char* picture = std::getenv("KORVANE_CAPTURE_DIALOG_PICTURE")) {
        rig.dialog->grab().save(QString::fromUtf8(picture));
    }

    rig.drag({4, 4}, {64, 34});
    rig.click("btn_capture_save");
    rig.click("btn_capture_verify");
    const ShownRows plain = rows_of(rig, "VEI.png");
    ASSERT_EQ(plain.rows.size(), 2u);
    bool flagged = false;
    for (std::size_t i = 0; i < plain.rows.size(); ++i) {
        const VerifyRow& r = plain.rows[i];
        if (r.expected) {
            continue;
        }
        EXPECT_EQ(r.screen, "event_mode");
        EXPECT_EQ(r.verdict, Verdict::fail);
        EXPECT_EQ(plain.verdicts[i], "FAIL");
        EXPECT_NE(plain.hints[i].find("与其他画面太相似"), std::string::npos) << plain.hints[i];
        EXPECT_NE(plain.hints[i].find("图像太单调"), std::string::npos) << plain.hints[i];
        EXPECT_NE(plain.hints[i].find("too plain"), std::string::npos) << plain.hints[i];
        flagged = true;
    }
    EXPECT_TRUE(flagged);
    EXPECT_EQ(rig.dialog->state_of("VEI.png"), ui::ImageState::failed);
    EXPECT_NE(rig.message().find("未通过"), std::string::npos) << rig.message();
    // Two saves, two backups: the factory file, then the good capture.
    EXPECT_EQ(testing::read_file(backup_dir_of(rig.images_dir) / "VEI.1.png"),
              testing::read_file(factory_dir() / "VEI.png"));
    EXPECT_TRUE(fs::exists(backup_dir_of(rig.images_dir) / "VEI.2.png"));
}

// The calibration bar's button opens the dialog on the next image to take; its screenshot
// comes from the game window through the platform, and is refused while a run owns the game.
TEST(CaptureDialog, OpensFromTheMainWindowAndShootsThroughThePlatform) {
    testing::WindowRig rig;
    auto* button = rig.find<QPushButton>("btn_capture_images");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("参考图采集"));
    EXPECT_EQ(button->parentWidget(), rig.find<QFrame>("calibration_bar"));
    QTest::mouseClick(button, Qt::LeftButton);
    rig.pump();
    CaptureDialog* dialog = rig.window.capture_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    const auto plan = capture_plan(rig.app_dir / "images" / "1080p", factory_dir());
    EXPECT_EQ(dialog->selected_file(), next_capture_step(plan)->entry->file);

    rig.bot->run.is_running.start();
    dialog->take_screenshot();
    ASSERT_TRUE(rig.pump_until([&] { return !dialog->busy(); }));
    EXPECT_TRUE(dialog->screenshot().empty());
    EXPECT_NE(dialog->findChild<QLabel*>("lbl_capture_message")
                  ->text()
                  .indexOf(QStringLiteral("有任务正在运行")),
              -1);
    (void)rig.bot->run.is_running.stop();

    dialog->take_screenshot();
    ASSERT_TRUE(rig.pump_until([&] { return !dialog->busy(); }));
    EXPECT_EQ(dialog->screenshot().size(), cv::Size(1920, 1080))
        << dialog->findChild<QLabel*>("lbl_capture_message")->text().toStdString();
    // Opening again raises the same dialog.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(rig.window.capture_dialog(), dialog);
}

}  // namespace
}  // namespace korvane
