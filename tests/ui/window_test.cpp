// The main window under Qt's offscreen platform: the widget tree against the layout's
// tables, the commands' effects, the status bar following a run, the bounded log box.

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QFocusEvent>
#include <QFrame>
#include <QMessageBox>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/template_test.h"
#include "ui/toggle_switch.h"
#include "ui/ui_style.h"
#include "window_rig.h"

namespace korvane {
namespace {

using testing::WindowRig;
using ui::ToggleSwitch;

// Parses the file on disk, so callers pump after a click to let the change be written first.
nlohmann::json config_of(WindowRig& rig) {
    return nlohmann::json::parse(rig.config_file());
}

// Reads a dynamic property of the widget. A property that does not exist gives an empty text,
// which fails the comparison instead of crashing; upper case makes the spelling of hex digits
// irrelevant.
std::string colour_property(QObject* object, const char* property) {
    return object->property(property).toString().toUpper().toStdString();
}

// Lit cells of the skill grid, as "row,column".
std::vector<std::string> lit_cells(WindowRig& rig) {
    // Cells are gathered row by row from the top, so the expected lists are in grid order, not in
    // the order of the path.
    std::vector<std::string> lit;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const std::string name = "grid_labels_" + std::to_string(r) + "_" + std::to_string(c);
            auto* cell = rig.find<QLabel>(name.c_str());
            if (colour_property(cell, "background") == "#3498DB") {
                lit.push_back(std::to_string(r) + "," + std::to_string(c));
            }
        }
    }
    return lit;
}

TEST(UiOffscreen, WindowHasItsTitleSizesAndIcon) {
    WindowRig rig;
    EXPECT_EQ(rig.window.windowTitle().toStdString(), "Korvane v4.1");
    EXPECT_EQ(rig.window.size(), QSize(1480, 800));
    EXPECT_EQ(rig.window.minimumSize(), QSize(1320, 760));
    // The tolerance is one step of an 8-bit opacity, since the value may be rounded to such a
    // step.
    EXPECT_NEAR(rig.window.windowOpacity(), 0.98, 1.0 / 255);
    EXPECT_FALSE(rig.window.windowIcon().isNull());
    EXPECT_EQ(QApplication::font().family(), ui::ui_font_family());
    // The font family covers Chinese: the setup's CJK font, or the Windows one.
    const std::string family = ui::ui_font_family().toStdString();
    EXPECT_TRUE(family == "Microsoft YaHei UI" || family == "Noto Sans CJK SC" ||
                family == "WenQuanYi Micro Hei")
        << family;
}

// One row of the table of entries. Sizes are in pixels, and `shown` is the visibility expected
// once the window itself is shown.
struct EntryCase {
    const char* name;
    const char* text;
    int width;
    int height;
    const char* placeholder;
    bool shown;
};

TEST(UiOffscreen, EntriesStartFromTheSettings) {
    WindowRig rig;
    // isVisible() is false for every widget until its window is shown, so the `shown` column would
    // mean nothing without this.
    rig.window.show();
    rig.pump();
    // The numbers and the share code come from kFixtureConfig. The three next-step entries are not
    // in it: they start from the defaults 2, 3 and 1, and they exist though the window does not
    // show them.
    const EntryCase cases[] = {
        {"entry_race", "7", 82, 30, "", true},
        {"entry_car", "4", 82, 30, "", true},
        {"entry_cj", "2", 82, 30, "", true},
        {"entry_share", "123456789", 190, 32, "蓝图数字代码", true},
        // cr_amount 0: empty, showing its placeholder.
        {"entry_cr_amount", "", 124, 30, "输入CR数量", true},
        {"entry_global_loop", "3", 62, 30, "", true},
        {"entry_race_timeout", "120", 68, 30, "", true},
        {"entry_next1", "2", 50, 28, "", false},
        {"entry_next2", "3", 50, 28, "", false},
        {"entry_next3", "1", 50, 28, "", false},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* entry = rig.find<QLineEdit>(c.name);
        // A missing entry ends the test here, before the pointer is used.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->text().toStdString(), c.text);
        EXPECT_EQ(entry->size(), QSize(c.width, c.height));
        EXPECT_EQ(entry->placeholderText().toStdString(), c.placeholder);
        EXPECT_EQ(entry->isVisible(), c.shown);
        EXPECT_EQ(entry->font().pixelSize(), 13);
        // The alignment also carries vertical flags, so the horizontal one is masked out before
        // comparing.
        EXPECT_EQ(entry->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }
}

TEST(UiOffscreen, CreditEntryShowsAPositiveAmount) {
    testing::WindowRigOptions options;
    // Nothing but the amount is given, so the race count 99 and the share code below are the
    // defaults filled in for absent keys.
    options.config = R"({"cr_amount": 172000})";
    WindowRig rig(options);
    EXPECT_EQ(rig.find<QLineEdit>("entry_cr_amount")->text().toStdString(), "172000");
    EXPECT_EQ(rig.find<QLineEdit>("entry_race")->text().toStdString(), "99");
    EXPECT_EQ(rig.find<QLineEdit>("entry_share")->text().toStdString(), "890169683");
}

// One row of the table of buttons. The colours are the ones the button keeps as properties,
// written in upper case to match colour_property().
struct ButtonCase {
    const char* name;
    const char* text;
    int width;
    int height;
    const char* colour;
    const char* hover;
    bool enabled;
};

TEST(UiOffscreen, ButtonsHaveTheirTextsSizesAndColours) {
    // The window is not shown here: fixed sizes, colours and the enabled state must hold from
    // setup_ui() on.
    WindowRig rig;
    const ButtonCase cases[] = {
        {"btn_race", "开始", 118, 36, "#0A84FF", "#006EDB", true},
        {"btn_car", "开始", 118, 36, "#30D158", "#27B84D", true},
        {"btn_cj", "开始", 118, 36, "#BF5AF2", "#A84DDD", true},
        {"btn_dir_up", "↑", 30, 28, "#2C2C2E", "#3A3A3C", true},
        {"btn_dir_right", "→", 30, 28, "#2C2C2E", "#3A3A3C", true},
        {"btn_runtime_stop", "停止 F8", 82, 34, "#FF453A", "#D9362E", false},
        {"btn_toggle_log", "收起日志", 82, 28, "#2C2C2E", "#3A3A3C", true},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* button = rig.find<QPushButton>(c.name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), c.text);
        EXPECT_EQ(button->size(), QSize(c.width, c.height));
        EXPECT_EQ(colour_property(button, "colour"), c.colour);
        EXPECT_EQ(colour_property(button, "hover_colour"), c.hover);
        EXPECT_EQ(button->isEnabled(), c.enabled);
        EXPECT_EQ(button->font().pixelSize(), 13);
        EXPECT_TRUE(button->font().bold());
    }
    // The large stop button is checked apart from the table because its height has a lower bound,
    // not a fixed value. It stays enabled-neutral here: the text says that it waits for a command.
    auto* stop = rig.find<QPushButton>("btn_stop");
    EXPECT_EQ(stop->text().toStdString(), "等待指令 (F8)");
    EXPECT_EQ(stop->width(), 150);
    EXPECT_GE(stop->height(), 58);
    EXPECT_EQ(rig.find<QPushButton>("btn_clear_skill")->text().toStdString(), "清除");
    EXPECT_EQ(colour_property(rig.find<QPushButton>("btn_clear_skill"), "colour"), "#FF453A");
}

// One row of the table of labels, with the font size in pixels.
struct LabelCase {
    const char* name;
    const char* text;
    const char* colour;
    int pixel_size;
};

TEST(UiOffscreen, LabelsShowTheirInitialTexts) {
    WindowRig rig;
    // The totals after the slash, 7, 4 and 2, are the counts in kFixtureConfig; the run's own
    // figures are all zero, as no run has started.
    const LabelCase cases[] = {
        {"lbl_race", "执行: 0 / 7", "#A1A1AA", 12},
        {"lbl_car", "执行: 0 / 4", "#A1A1AA", 12},
        {"lbl_cj", "执行: 0 / 2", "#A1A1AA", 12},
        {"lbl_run_state", "待机", "#F5F5F7", 15},
        {"lbl_runtime_task", "等待中", "#F5F5F7", 12},
        {"lbl_runtime_progress", "0 / 0", "#F5F5F7", 12},
        {"lbl_runtime_loop", "0 / 0", "#F5F5F7", 12},
        {"lbl_runtime_task_time", "00:00:00", "#F5F5F7", 12},
        {"lbl_runtime_total_time", "00:00:00", "#F5F5F7", 12},
        {"lbl_runtime_totals", "跑图 00:00:00 | 买车 00:00:00 | 超抽 00:00:00", "#F5F5F7", 12},
        {"lbl_log_title", "运行日志", "#F5F5F7", 15},
        // The calibration display shows the idle state's colour once start-up posted it.
        {"lbl_calibration_status", "未校准", "#D29922", 12},
        {"lbl_calibration_detail", "等待游戏窗口", "#F5F5F7", 12},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* label = rig.find<QLabel>(c.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), c.text);
        EXPECT_EQ(colour_property(label, "text_colour"), c.colour);
        EXPECT_EQ(label->font().pixelSize(), c.pixel_size);
    }
    auto* state = rig.find<QLabel>("lbl_run_state");
    EXPECT_EQ(state->size(), QSize(76, 34));
    // This is the background before any run. After a run has ended the idle label has #222B36
    // instead, as the status bar test expects.
    EXPECT_EQ(colour_property(state, "background"), "#232326");
    EXPECT_TRUE(state->font().bold());
}

TEST(UiOffscreen, SwitchesAndCheckBoxesStartFromTheSettings) {
    WindowRig rig;
    // The fixture names smart_page alone among these five; the other four show that an absent
    // switch starts off.
    const std::pair<const char*, bool> switches[] = {{"sw_ai_assist", false},
                                                     {"sw_smart_page", true},
                                                     {"sw_ai_only", false},
                                                     {"sw_ai_auto_capture", false},
                                                     {"sw_diagnostic_mode", false}};
    for (const auto& [name, on] : switches) {
        SCOPED_TRACE(name);
        auto* sw = rig.find<ToggleSwitch>(name);
        ASSERT_NE(sw, nullptr);
        EXPECT_EQ(sw->isChecked(), on);
        EXPECT_EQ(sw->font().pixelSize(), 12);
    }
    // The switches have their own colours for the on state, so one from each group is checked,
    // though both are off at this point.
    EXPECT_EQ(rig.find<ToggleSwitch>("sw_ai_assist")->on_colour().name().toUpper().toStdString(),
              "#BF5AF2");
    EXPECT_EQ(
        rig.find<ToggleSwitch>("sw_diagnostic_mode")->on_colour().name().toUpper().toStdString(),
        "#0A84FF");
    // The fixture turns the second box off; the first and third are absent from it and start on.
    const std::tuple<const char*, const char*, bool> boxes[] = {{"var_chk1", "跑图➡买车", true},
                                                                {"var_chk2", "买车➡抽奖", false},
                                                                {"var_chk3", "抽奖➡跑图", true}};
    for (const auto& [name, text, on] : boxes) {
        SCOPED_TRACE(name);
        auto* box = rig.find<QCheckBox>(name);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), text);
        EXPECT_EQ(box->isChecked(), on);
    }
}

TEST(UiOffscreen, TopRowKeepsItsPanelsAndSharesTheWidth) {
    WindowRig rig;
    rig.window.show();
    rig.pump();
    for (const char* name : {"card_race", "card_car", "card_cj", "card_flow"}) {
        SCOPED_TRACE(name);
        // The four panels share one fixed height, so the extra height of the window must go
        // elsewhere.
        EXPECT_EQ(rig.find<QFrame>(name)->height(), 285);
    }
    EXPECT_EQ(rig.find<QFrame>("guard_bar")->height(), 52);
    EXPECT_EQ(rig.find<QFrame>("run_status_bar")->height(), 66);
    EXPECT_EQ(rig.find<QFrame>("calibration_bar")->height(), 38);
    // 1480 - 36 = 1444 across: minimums 1280, the 164 left over shared 3 : 2 : 6 : 1.
    const int race = rig.find<QFrame>("card_race")->width() + 10;
    // The flow panel closes the row and has no gap after it; the other three are counted with the
    // 10 pixels that follow them.
    const int flow = rig.find<QFrame>("card_flow")->width();
    // With whole-number division the shares are 41, 27, 82 and 13, giving widths of 331, 277, 602
    // and 233. They add up to 1443 of 1444, and the tolerance of 2 takes up such rounding.
    EXPECT_NEAR(race, 290 + 164 * 3 / 12, 2);
    EXPECT_NEAR(rig.find<QFrame>("card_car")->width() + 10, 250 + 164 * 2 / 12, 2);
    EXPECT_NEAR(rig.find<QFrame>("card_cj")->width() + 10, 520 + 164 * 6 / 12, 2);
    EXPECT_NEAR(flow, 220 + 164 / 12, 2);
    // Narrower, the minimums still hold and the rest is shared the same way.
    rig.window.resize(1320, 800);
    rig.pump();
    // 1320 - 36 leaves 1284, which is 4 above the minimums: the race panel gets 4 * 3 / 12 = 1 of
    // it, and the flow panel's share rounds down to nothing.
    EXPECT_NEAR(rig.find<QFrame>("card_race")->width() + 10, 290 + 4 * 3 / 12, 2);
    EXPECT_NEAR(rig.find<QFrame>("card_flow")->width(), 220, 2);
}

TEST(UiOffscreen, SkillGridFollowsTheArrowsAndClear) {
    WindowRig rig;
    // The default path: from the bottom-left cell right, up three times, left.
    EXPECT_EQ(lit_cells(rig), (std::vector<std::string>{"0,0", "0,1", "1,1", "2,1", "3,0", "3,1"}));
    // Cells are named row,column from the top left, so the default path runs 3,0 to 3,1, up
    // through 2,1 and 1,1 to 0,1 and ends at 0,0. One more step up has no row to go to.
    rig.find<QPushButton>("btn_dir_up")->click();  // would leave through the top: dropped
    rig.pump();
    // The saved path still has its five steps, which shows that the refused one was not stored
    // behind an unchanged picture.
    EXPECT_EQ(config_of(rig)["skill_dirs"],
              nlohmann::json::parse(R"(["right","up","up","up","left"])"));
    rig.find<QPushButton>("btn_clear_skill")->click();
    rig.pump();
    // Clearing removes the steps but not the starting cell, which stays lit with an empty path.
    EXPECT_EQ(lit_cells(rig), (std::vector<std::string>{"3,0"}));
    // From 3,0 a step to the left would leave the grid. Since it is not stored, the next two steps
    // begin at 3,0 and reach 3,1 and 2,1.
    rig.find<QPushButton>("btn_dir_left")->click();  // dropped at once
    rig.find<QPushButton>("btn_dir_right")->click();
    rig.find<QPushButton>("btn_dir_up")->click();
    rig.pump();
    EXPECT_EQ(lit_cells(rig), (std::vector<std::string>{"2,1", "3,0", "3,1"}));
    EXPECT_EQ(config_of(rig)["skill_dirs"], nlohmann::json::parse(R"(["right","up"])"));
    // A cell that the old path had lit must be back in the unlit colour.
    EXPECT_EQ(colour_property(rig.find<QLabel>("grid_labels_0_0"), "background"), "#333333");
}

TEST(UiOffscreen, SwitchesWriteTheSettingsAndLogTheirLines) {
    WindowRig rig;
    // The click changes the switch at once; the pump after it lets the posted log line reach the
    // box before it is read.
    rig.find<ToggleSwitch>("sw_diagnostic_mode")->click();
    rig.pump();
    EXPECT_EQ(config_of(rig)["diagnostic_mode"], true);
    EXPECT_NE(rig.log_text().find("诊断记录已开启。"), std::string::npos);

    // "AI only" cannot stand without AI assist, so turning it on turns the other switch on too,
    // both in the window and in the file.
    rig.find<ToggleSwitch>("sw_ai_only")->click();
    rig.pump();
    EXPECT_TRUE(rig.find<ToggleSwitch>("sw_ai_assist")->isChecked());
    EXPECT_EQ(config_of(rig)["ai_only"], true);
    EXPECT_EQ(config_of(rig)["ai_assist"], true);
    EXPECT_NE(rig.log_text().find("AI only enabled."), std::string::npos);

    // Switching AI assist off takes "纯AI" with it.
    rig.find<ToggleSwitch>("sw_ai_assist")->click();
    rig.pump();
    EXPECT_FALSE(rig.find<ToggleSwitch>("sw_ai_only")->isChecked());
    EXPECT_EQ(config_of(rig)["ai_only"], false);
    EXPECT_EQ(config_of(rig)["ai_assist"], false);
    EXPECT_NE(rig.log_text().find("AI assist disabled."), std::string::npos);

    // These two start from opposite states, smart page on by the fixture and auto capture off, so
    // one click each covers switching off and switching on.
    rig.find<ToggleSwitch>("sw_smart_page")->click();
    rig.find<ToggleSwitch>("sw_ai_auto_capture")->click();
    rig.pump();
    EXPECT_EQ(config_of(rig)["smart_page"], false);
    EXPECT_EQ(config_of(rig)["ai_auto_capture"], true);
    EXPECT_NE(rig.log_text().find("Smart page disabled."), std::string::npos);
    EXPECT_NE(rig.log_text().find("AI auto capture enabled."), std::string::npos);
}

TEST(UiOffscreen, NextStepEntriesAreNormalisedWhenTheyLoseTheFocus) {
    WindowRig rig;
    // An entry without digits falls back to its own step: 2, 3 and 1 for the three entries.
    // Otherwise the digits are limited to 1 to 3, so the 5 in "a5b" gives 3 and 0 gives 1. A
    // full-width digit counts as a digit, and a number too large for an int still ends at 3.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"entry_next1", "a5b", "3"}, {"entry_next1", "", "2"},
        {"entry_next2", "x", "3"},   {"entry_next3", "0", "1"},
        {"entry_next3", "２", "2"},  {"entry_next2", "99999999999", "3"},
    };
    for (const auto& [name, typed, expected] : cases) {
        SCOPED_TRACE(std::string(name) + " " + typed);
        auto* entry = rig.find<QLineEdit>(name);
        // setText alone does not normalise; that happens on the focus-out event, which is sent by
        // hand because the window is never shown or active.
        entry->setText(QString::fromUtf8(typed));
        QFocusEvent out(QEvent::FocusOut);
        QApplication::sendEvent(entry, &out);
        EXPECT_EQ(entry->text().toStdString(), expected);
    }
    // The bot reads its settings from the snapshot, so the corrected text has to arrive there and
    // not just in the entry.
    EXPECT_EQ(rig.bot->controls.snapshot().entry_next2, "3");
}

TEST(UiOffscreen, EditingACountLeavesItsCaption) {
    WindowRig rig;
    // An edit reaches the snapshot without a pump, while the caption keeps the total it was given
    // at start-up.
    rig.find<QLineEdit>("entry_race")->setText("12");
    EXPECT_EQ(rig.label("lbl_race").toStdString(), "执行: 0 / 7");
    EXPECT_EQ(rig.bot->controls.snapshot().entry_race, "12");
}

// What a message box showed: its title, its buttons' texts and the colour of its background.
struct SeenBox {
    std::string title;
    std::vector<std::string> buttons;
    QColor background;
};

// Answers the next message box with `button` once it shows.
void answer_message_box(QMessageBox::StandardButton button, std::string* title,
                        SeenBox* seen = nullptr) {
    // A message box runs its own event loop inside the click that opens it, so the test cannot go
    // on until the box is answered. A timer set before the click fires inside that loop. The
    // lambda writes through `title` and `seen`, so both must live until then.
    QTimer::singleShot(0, [button, title, seen] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                *title = box->windowTitle().toStdString();
                // The texts and the picture are taken before the click below, which closes the
                // box.
                if (seen != nullptr) {
                    seen->title = *title;
                    for (QAbstractButton* b : box->buttons()) {
                        seen->buttons.push_back(b->text().toStdString());
                    }
                    // A single pixel near the corner stands for the background.
                    seen->background = box->grab().toImage().pixelColor(3, 3);
                }
                box->button(button)->click();
                return;
            }
        }
        // No box is visible yet, so the search is queued again. A caller must therefore follow up
        // with an action that opens one.
        answer_message_box(button, title, seen);
    });
}

TEST(UiOffscreen, RaceNoticeCancelStartsNothingAndOkStarts) {
    WindowRig rig;
    std::string title;
    SeenBox seen;
    // Set up before the click: the click does not return until the box is answered.
    answer_message_box(QMessageBox::Cancel, &title, &seen);
    rig.find<QPushButton>("btn_race")->click();
    EXPECT_EQ(title, "循环跑图开始提示");
    // Chinese buttons, in the window's dark style.
    std::sort(seen.buttons.begin(), seen.buttons.end());
    // Sorting makes the check independent of the button order, which differs between platforms.
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"取消", "确定"}));
    EXPECT_EQ(seen.background.name().toStdString(), "#151516");
    // The start command has returned by now, so a run begun in spite of the cancel would already
    // show in the flag or the label.
    EXPECT_FALSE(rig.bot->run.is_running.running());
    EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "待机");

    // Emptied so that the second check cannot pass on the title left by the first box.
    title.clear();
    answer_message_box(QMessageBox::Ok, &title);
    rig.find<QPushButton>("btn_race")->click();
    EXPECT_EQ(title, "循环跑图开始提示");
    EXPECT_TRUE(rig.bot->run.is_running.running());
    EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "运行中");
    rig.find<QPushButton>("btn_stop")->click();
    // The worker has to end before the rig goes away. Waiting also shows that the stop button
    // reaches a run that has just begun.
    ASSERT_TRUE(rig.pump_until([&] { return !rig.bot->run.worker_active(); }));
}

TEST(UiOffscreen, StatusBarFollowsARunAndBothStopButtonsEndIt) {
    // Each button gets a rig of its own, so the second pass starts from an idle window and not
    // from the state the first one left.
    for (const char* stop_button : {"btn_runtime_stop", "btn_stop"}) {
        SCOPED_TRACE(stop_button);
        WindowRig rig;
        // Buying starts without a notice, so there is no message box to answer here, unlike the
        // race button.
        rig.find<QPushButton>("btn_car")->click();
        // The checks up to the wait come right after the click, without a pump: the window must
        // show the running state before the command returns, and must offer the stop button at
        // once.
        EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "运行中");
        EXPECT_EQ(colour_property(rig.find<QLabel>("lbl_run_state"), "background"), "#238636");
        EXPECT_TRUE(rig.find<QPushButton>("btn_runtime_stop")->isEnabled());
        EXPECT_EQ(rig.find<QPushButton>("btn_stop")->text().toStdString(), "停止任务 (F8)");
        EXPECT_EQ(colour_property(rig.find<QPushButton>("btn_stop"), "colour"), "#DA3633");
        // The task's name comes from the worker, so the test waits for it before it stops the run.
        // This makes sure that the run is really under way.
        ASSERT_TRUE(rig.pump_until([&] { return rig.label("lbl_runtime_task") == "批量买车"; }));
        // The 3 is global_loops from the fixture, and the first loop counts as 1.
        EXPECT_EQ(rig.label("lbl_runtime_loop").toStdString(), "1 / 3");

        rig.find<QPushButton>(stop_button)->click();
        // pump_until pumps once more after the worker has ended, so the status posted at its end
        // is in the labels checked below.
        ASSERT_TRUE(rig.pump_until([&] { return !rig.bot->run.worker_active(); }));
        EXPECT_EQ(rig.label("lbl_run_state").toStdString(), "待机");
        EXPECT_EQ(colour_property(rig.find<QLabel>("lbl_run_state"), "background"), "#222B36");
        EXPECT_EQ(rig.label("lbl_runtime_task").toStdString(), "等待中");
        EXPECT_EQ(rig.label("lbl_runtime_loop").toStdString(), "0 / 0");
        EXPECT_FALSE(rig.find<QPushButton>("btn_runtime_stop")->isEnabled());
        EXPECT_EQ(rig.find<QPushButton>("btn_stop")->text().toStdString(), "等待指令 (F8)");
        // The simulated game's own record is asked here: a key or button left down would go on
        // acting in the game after the run.
        EXPECT_TRUE(rig.world->truth().keys_held.empty());
        EXPECT_FALSE(rig.world->truth().left_button_down);
        EXPECT_NE(rig.log_text().find("!!! 任务已停止，所有物理按键状态已强制重置"),
                  std::string::npos);
    }
}

TEST(UiOffscreen, LogToggleHidesTheAreaAndRestoresTheHeight) {
    WindowRig rig;
    rig.window.show();
    // A height other than the start-up 800 shows that expanding brings back the last height and
    // not a fixed one.
    rig.window.resize(1480, 780);
    rig.pump();
    rig.find<QPushButton>("btn_toggle_log")->click();
    rig.pump();
    EXPECT_FALSE(rig.find<QFrame>("bottom_frame")->isVisible());
    EXPECT_EQ(rig.label("lbl_log_title").toStdString(), "日志已收起");
    EXPECT_EQ(rig.find<QPushButton>("btn_toggle_log")->text().toStdString(), "展开日志");
    // As low as the panels without the log area allow: 510 would clip the top row.
    EXPECT_GT(rig.window.height(), 510);
    // Collapsed, the window shrinks to its minimum height, and that minimum is the one computed
    // from the panels still shown, while the minimum width stays 1320.
    EXPECT_EQ(rig.window.height(), rig.window.minimumHeight());
    EXPECT_EQ(rig.window.minimumSize(), QSize(1320, rig.window.content_minimum().height()));
    // A size set while collapsed is treated by its parts: the new width 1500 is kept, but the
    // height returns to the 780 from before the collapse.
    rig.window.resize(1500, 600);  // resized while collapsed
    rig.find<QPushButton>("btn_toggle_log")->click();
    rig.pump();
    EXPECT_TRUE(rig.find<QFrame>("bottom_frame")->isVisible());
    EXPECT_EQ(rig.label("lbl_log_title").toStdString(), "运行日志");
    EXPECT_EQ(rig.window.height(), 780);
    EXPECT_EQ(rig.window.width(), 1500);
}

TEST(UiOffscreen, LogBoxIsBoundedAndColouredByLevel) {
    WindowRig rig;
    auto* box = rig.find<QPlainTextEdit>("log_box");
    // The start-up lines (the five notes, the template cache's lines) come first.
    const int start_lines = box->document()->blockCount();
    // The number of start-up lines may vary, so the counts below are worked out from it instead of
    // being fixed.
    ASSERT_GE(start_lines, 5);
    // Fills the box up to 1300 lines in all, start-up lines included, so that the limit is passed
    // exactly once.
    for (int i = 1; i <= 1300 - start_lines; ++i) {
        rig.bot->log("message " + std::to_string(i));
    }
    rig.pump();
    // The 1201st message cut the box to 800 lines; 99 more came after it.
    EXPECT_EQ(box->document()->blockCount(), 899);
    const std::string first = box->document()->firstBlock().text().toStdString();
    EXPECT_EQ(first.substr(first.find(']') + 2), "message " + std::to_string(402 - start_lines));
    // The level is not given to log(): it follows from the wording, a failed save being a warning
    // and a fatal error an error.
    rig.bot->log("保存配置失败: disk full");
    rig.bot->log("致命错误：测试");
    rig.pump();
    // The two lines just logged are the last two blocks, the error below the warning.
    const QTextBlock last = box->document()->lastBlock();
    const QTextBlock warn = last.previous();
    EXPECT_NE(warn.text().toStdString().find("[WARN] 保存配置失败"), std::string::npos);
    // The colour is read from the first piece of text in the line, as it is set on the characters
    // and not on the box.
    EXPECT_EQ(
        warn.begin().fragment().charFormat().foreground().color().name().toUpper().toStdString(),
        "#FFD60A");
    EXPECT_EQ(
        last.begin().fragment().charFormat().foreground().color().name().toUpper().toStdString(),
        "#FF453A");
}

TEST(NormalizeStepText, KeepsDigitsAndLimitsToOneToThree) {
    // The middle value is the fallback, used when no digit is left: "abc" with 1 gives 1. Leading
    // zeros do not matter, so "00002" gives 2, and 24 digits overflow any integer type yet must
    // still give 3. The fallback plays no part once there is a digit, as "9" with 1 shows.
    const std::tuple<const char*, int, const char*> cases[] = {
        {"a5b", 2, "3"}, {"", 2, "2"},      {"9", 1, "3"},
        {"0", 3, "1"},   {"1", 3, "1"},     {"２", 1, "2"},
        {"abc", 1, "1"}, {"00002", 1, "2"}, {"123456789012345678901234", 1, "3"},
    };
    for (const auto& [text, fallback, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ui::normalize_step_text(text, fallback), expected);
    }
}

// Worked through for the find below: less the window's corner, (500, 400) becomes (400, 350). The
// mask reaches 105 to either side and 60 up and down, which gives 295 to 505 across and 290 to 410
// down.
TEST(TemplateTestRules, MasksAreRelativeToTheFullRegion) {
    // The game window at (100, 50), a find at the screen point (500, 400).
    EXPECT_EQ(template_test_mask({500, 400}, {100, 50}), (MaskRect{295, 290, 505, 410}));
    const std::vector<platform::Point> found = {{500, 400}};
    // The limit is 80 pixels on each axis, the 80 included, and the axes are judged apart: 80
    // across and 80 up is still a duplicate, though the straight distance is about 113. One pixel
    // more on either axis makes it a new find.
    EXPECT_TRUE(is_duplicate_find({580, 320}, found));
    EXPECT_FALSE(is_duplicate_find({581, 400}, found));
    EXPECT_FALSE(is_duplicate_find({500, 481}, found));
    // With nothing found yet, no point can be a duplicate, so the first find is accepted.
    EXPECT_FALSE(is_duplicate_find({500, 400}, {}));
}

}  // namespace
}  // namespace korvane
