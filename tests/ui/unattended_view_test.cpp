// The window's parts for unattended runs: the "运行记录" view with its table and charts over
// the run history, the after-run banner that a click cancels, the schedule in the guard bar,
// and the 无人值守 view of the unattended settings with the webhook's address masked.
// KORVANE_HISTORY_SCREENSHOT names a file for a picture of the history view.

#include <gtest/gtest.h>
#include <QComboBox>
#include <QDialog>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ui/history_dialog.h"
#include "window_rig.h"

namespace korvane {
namespace {

using testing::WindowRig;

// A week of nightly runs, some of them bought cars; the last one killed mid-run.
void fill_history(history::RunHistory& store) {
    const double day0 = 1767225600.0 + 22 * 3600.0;  // 2026-01-01 22:00 UTC
    const int races[] = {88, 95, 40, 102, 97, 0, 110, 64};
    const int bought[] = {6, 0, 3, 8, 0, 0, 10, 2};
    for (int i = 0; i < 8; ++i) {
        history::RunRecord r;
        // The sixth run is the odd one out: a buying run that found no game, with no races, no
        // cars and exit code 3.
        r.start_step = i == 5 ? "buy" : "race";
        // The fourth run is moved two hours on, from 22:00 to 00:00 UTC of the next day, which is
        // the day the fifth run starts at 22:00. Eight runs thus cover seven days.
        r.started_at = day0 + i * 86400.0 + (i == 3 ? 7200.0 : 0.0);
        const auto id = store.begin_run(r, r.started_at);
        // A failed ASSERT leaves this helper but not the test that called it; it is here so that
        // an empty id is not dereferenced below.
        ASSERT_TRUE(id);
        r.id = *id;
        r.races = races[i];
        r.cars_bought = bought[i];
        r.recoveries = i % 3;
        r.tasks = {{"race", races[i], 100, 3600.0}, {"buy", bought[i], 10, 600.0}};
        // The last run gets no end, ending or exit code and keeps the state a new record starts
        // with, which is how a run killed midway looks in the store.
        if (i < 7) {
            r.state = history::RecordState::finished;
            // The fixed length of 3.5 hours gives the table's duration and its races per hour a
            // known value.
            r.ended_at = r.started_at + 3.5 * 3600.0;
            r.ending = i == 2 ? "scheduled" : (i == 5 ? "no_game" : "cycle_complete");
            r.exit_code = i == 5 ? 3 : 0;
            r.final_line = i == 2 ? "[Schedule] 已到设定的定时停止时间，结束本次运行。"
                           : i == 5 ? "!!! 任务已停止，所有物理按键状态已强制重置"
                                    : "达到设定的总循环次数，任务圆满结束。";
        }
        // The update needs the id that begin_run handed out, so it cannot come before it. It is
        // stamped ten minutes after the run's start.
        ASSERT_TRUE(store.update_run(r, r.started_at + 600.0));
    }
}

TEST(UiOffscreen, HistoryViewShowsTheRunsAndTheirCharts) {
    WindowRig rig;
    history::RunHistory* store = rig.bot->recorder.store();
    ASSERT_TRUE(store);
    // The store is filled before the view is opened, so the rows are there when the table and
    // charts are built.
    fill_history(*store);
    QPushButton* open = rig.find<QPushButton>("btn_history");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->text().toStdString(), "运行记录");
    open->click();
    auto* dialog = rig.window.findChild<ui::HistoryDialog*>(QStringLiteral("history_dialog"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "运行记录");
    QTableWidget* table = dialog->table();
    // Row r shows run 7 - r of fill_history: row 1 is the run with 110 races, row 5 the one that
    // the schedule ended.
    ASSERT_EQ(table->rowCount(), 8);
    // Newest first: the run that never ended, then the one before it.
    EXPECT_EQ(table->item(0, 3)->text().toStdString(), "运行中");
    EXPECT_EQ(table->item(0, 5)->text().toStdString(), "64");
    EXPECT_EQ(table->item(1, 3)->text().toStdString(), "cycle_complete");
    EXPECT_EQ(table->item(1, 1)->text().toStdString(), "03:30:00");
    EXPECT_EQ(table->item(1, 6)->text().toStdString(), "31.4");  // 110 races in 3.5 hours
    EXPECT_EQ(table->item(1, 7)->text().toStdString(), "10");
    EXPECT_EQ(table->item(5, 3)->text().toStdString(), "scheduled");
    ASSERT_EQ(dialog->per_run()->groups().size(), 8u);
    EXPECT_EQ(dialog->per_run()->groups().front().races, 88);  // oldest on the left
    EXPECT_EQ(dialog->per_run()->groups().back().cars_bought, 2);
    // The fourth run started after midnight, on the day of the fifth.
    ASSERT_EQ(dialog->per_day()->groups().size(), 7u);
    // Index 3 is the fourth day with runs, not the fourth run: its bar adds up both runs of that
    // day, 199 races.
    EXPECT_EQ(dialog->per_day()->groups()[3].races, 102 + 97);
    dialog->show();
    rig.pump();
    // Without the variable getenv gives null and no picture is written. The view is shown and
    // pumped first so that the grab has a finished layout.
    if (const char* shot = std::getenv("KORVANE_HISTORY_SCREENSHOT")) {
        dialog->grab().save(QString::fromUtf8(shot));
    }
    dialog->close();
}

TEST(UiOffscreen, TheAfterRunBannerCountsDownAndAClickCancelsIt) {
    WindowRig rig;
    QPushButton* banner = rig.find<QPushButton>("btn_after_run");
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->isHidden());
    // No pump comes between this call and the checks after it, so the banner has to be shown, with
    // its full countdown, before start() returns.
    rig.bot->after_run.start(AfterRunAction::shut_down);
    EXPECT_FALSE(banner->isHidden());
    EXPECT_EQ(banner->text().toStdString(), "60 秒后关闭电脑 — 点击此处取消");
    QTest::mouseClick(banner, Qt::LeftButton);
    EXPECT_TRUE(banner->isHidden());
    EXPECT_FALSE(rig.bot->after_run.active());
    // Posted calls run here, so the cancel's line is in the log box when it is read.
    rig.pump();
    EXPECT_NE(rig.log_text().find("[AfterRun] 已取消: 关闭电脑。"), std::string::npos);
    // The simulated system records the calls made to it; an empty list shows that the shutdown was
    // never asked for.
    EXPECT_TRUE(rig.sim->system.calls.empty());
}

TEST(UiOffscreen, TheGuardBarShowsTheSchedule) {
    testing::WindowRigOptions options;
    // This text replaces the whole fixture configuration, so settings other than these two come
    // from the bot's defaults.
    options.config = R"({"schedule_stop_after_minutes": 120, "schedule_stop_at": "06:30"})";
    WindowRig rig(options);
    EXPECT_EQ(rig.label("lbl_schedule").toStdString(), "定时: 120 分钟后 / 06:30 停止");
}

// The marker word stands in both the path and the query, so one search finds a leak of either
// part.
constexpr const char* kHook = "https://hooks.example.com/services/T0/SECRET?token=SECRET";

// Every text the view shows (entries with their placeholders, labels, the list's items).
std::string texts_of(const QWidget* root) {
    // findChildren goes through all levels and takes hidden widgets too. Tooltips and placeholders
    // are gathered because a masked text could still give the address away there.
    std::string all;
    for (const QLineEdit* e : root->findChildren<QLineEdit*>()) {
        all += e->text().toStdString() + "\n" + e->placeholderText().toStdString() + "\n";
    }
    for (const QLabel* l : root->findChildren<QLabel*>()) {
        all += l->text().toStdString() + "\n" + l->toolTip().toStdString() + "\n";
    }
    for (const QComboBox* c : root->findChildren<QComboBox*>()) {
        // The closed list shows one item; the others are read as well because opening it would
        // show them.
        for (int i = 0; i < c->count(); ++i) {
            all += c->itemText(i).toStdString() + "\n";
        }
    }
    return all;
}

// The event is sent straight to the widget, since real focus depends on window activation, which a
// test platform may not give. sendEvent returns after delivery, so the event can live on the
// stack.
void focus(QWidget* w, QEvent::Type type) {
    QFocusEvent event(type);
    QApplication::sendEvent(w, &event);
}

// Opens the unattended view through its button over a rig with known settings. googletest builds a
// new fixture for each test, so an address replaced in one does not reach the other. The two
// pointers refer to widgets in the rig's window and do not own them.
class UnattendedView : public ::testing::Test {
  protected:
    UnattendedView()
        : rig([] {
              testing::WindowRigOptions options;
              // The address is joined into the JSON as raw text, which works because it holds no
              // quote or backslash.
              options.config = std::string(R"({"schedule_stop_after_minutes": 120,
                  "schedule_stop_at": "06:30", "watchdog_stall_minutes": 20,
                  "after_run_action": "sleep", "notify_webhook": ")") +
                               kHook + "\"}";
              return options;
          }()) {
        rig.window.show();
        rig.pump();
        rig.find<QPushButton>("btn_unattended")->click();
        rig.pump();
        // The view is looked up after the click and the pump that bring it up. A constructor
        // cannot use ASSERT, so the tests check the pointers themselves.
        dialog = rig.window.findChild<QDialog*>(QStringLiteral("unattended_dialog"));
        webhook = rig.find<QLineEdit>("entry_webhook");
    }
    // Reads the file from disk on each call, so a check sees what was saved and not what the
    // widgets hold.
    nlohmann::json saved() { return nlohmann::json::parse(rig.config_file()); }

    WindowRig rig;
    QDialog* dialog = nullptr;
    QLineEdit* webhook = nullptr;
};

TEST_F(UnattendedView, ShowsTheSettingsWithTheWebhookMaskedAndWhole) {
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(webhook);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle().toStdString(), "无人值守设置");
    EXPECT_EQ(rig.find<QLineEdit>("entry_stop_after")->text().toStdString(), "120");
    EXPECT_EQ(rig.find<QLineEdit>("entry_stop_at")->text().toStdString(), "06:30");
    EXPECT_EQ(rig.find<QLineEdit>("entry_stall_minutes")->text().toStdString(), "20");
    auto* action = rig.find<QComboBox>("combo_after_run");
    ASSERT_TRUE(action);
    // The item's data holds the code that goes into the settings file; its text is what the user
    // reads.
    EXPECT_EQ(action->currentData().toString().toStdString(), "sleep");
    EXPECT_EQ(action->currentText().toStdString(), "电脑睡眠");
    EXPECT_EQ(webhook->text().toStdString(), "https://hooks.example.com/***");
    EXPECT_EQ(texts_of(dialog).find("SECRET"), std::string::npos) << texts_of(dialog);
    int widgets = 0;
    testing::check_layout(dialog, &widgets);
    // A lower bound on the count keeps the layout check from passing on an empty or hidden view.
    EXPECT_GT(widgets, 15);
    // The main window with the view's button still holds at its smallest size.
    rig.window.resize(rig.window.minimumSize());
    rig.pump();
    EXPECT_EQ(rig.window.minimumSize(), QSize(1320, 760));
    // check_layout adds to the counter instead of setting it, so it is cleared before the next
    // tree.
    widgets = 0;
    testing::check_layout(&rig.window, &widgets);
}

TEST_F(UnattendedView, AWebhookLeftAloneKeepsItsAddressAndATypedOneReplacesIt) {
    ASSERT_TRUE(webhook);
    // Entering the entry shows nothing of the address but its mask, as the placeholder.
    focus(webhook, QEvent::FocusIn);
    // The mask gives way to an empty text on entry; if it stayed, typed characters would be mixed
    // into it.
    EXPECT_EQ(webhook->text().toStdString(), "");
    EXPECT_EQ(webhook->placeholderText().toStdString(), "https://hooks.example.com/***");
    focus(webhook, QEvent::FocusOut);
    EXPECT_EQ(webhook->text().toStdString(), "https://hooks.example.com/***");
    // The view is closed with the mask back in the entry. The file must still hold the full
    // address, so neither the mask nor the emptied text counts as an edit.
    rig.find<QPushButton>("btn_unattended_done")->click();
    rig.pump();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(saved()["notify_webhook"], kHook);

    // A new address typed in replaces it, and is shown masked once the entry is left.
    rig.find<QPushButton>("btn_unattended")->click();
    // The same pointer serves after reopening: closing the view hides it and keeps its widgets.
    focus(webhook, QEvent::FocusIn);
    QTest::keyClicks(webhook, QStringLiteral("https://new.example/hook/NEWTOKEN"));
    focus(webhook, QEvent::FocusOut);
    EXPECT_EQ(webhook->text().toStdString(), "https://new.example/***");
    auto* action = rig.find<QComboBox>("combo_after_run");
    // The item is chosen by its stored code, so the test does not depend on the order or wording
    // of the list.
    action->setCurrentIndex(action->findData(QStringLiteral("shutdown")));
    // An emptied number is saved as 0, which means no limit: the label in the guard bar then drops
    // its minutes part and keeps the time of day.
    rig.find<QLineEdit>("entry_stop_after")->setText(QString());
    rig.find<QPushButton>("btn_unattended_done")->click();
    rig.pump();
    nlohmann::json file = saved();
    EXPECT_EQ(file["notify_webhook"], "https://new.example/hook/NEWTOKEN");
    EXPECT_EQ(file["after_run_action"], "shutdown");
    EXPECT_EQ(file["schedule_stop_after_minutes"], 0);
    // Settings that were not edited must come through the save unchanged.
    EXPECT_EQ(file["schedule_stop_at"], "06:30");
    EXPECT_EQ(file["watchdog_stall_minutes"], 20);
    EXPECT_EQ(rig.label("lbl_schedule").toStdString(), "定时: 06:30 停止");

    // 清除 empties it: no webhook is sent from then on.
    rig.find<QPushButton>("btn_clear_webhook")->click();
    EXPECT_EQ(webhook->text().toStdString(), "");
    // The done button is not pressed this time: the emptied address has to be in the file once the
    // window has closed.
    rig.window.close();
    rig.pump();
    EXPECT_EQ(saved()["notify_webhook"], "");
    // The log must hold neither the old address nor the new one in clear, over the whole course of
    // edits and saves.
    EXPECT_EQ(rig.log_text().find("NEWTOKEN"), std::string::npos);
    EXPECT_EQ(rig.log_text().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace korvane
