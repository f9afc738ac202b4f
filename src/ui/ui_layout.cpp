/*
 * Builds the bot's main window in code and connects its controls to the bot. setup_ui comes first:
 * it stores the bot, installs the vertical layout and runs the builders from top to bottom. Edits
 * flow from the widgets into bot.controls through bind_entry and bind_switch, while texts, colours
 * and states come back through setters that find widgets by object name. Other threads reach the
 * window through ui_call, which queues work for the UI thread and drops it once open_ is false.
 * close_port clears that flag and deletes the capture dialog, which must happen before the bot is
 * destroyed.
 */
#include "ui/ui_layout.h"

#include <fmt/format.h>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/korvane_bot.h"
#include "settings/config.h"
#include "settings/run_entries.h"
#include "settings/webhook_url.h"
#include "support/version.h"
#include "ui/app_icon.h"
#include "ui/capture_dialog.h"
#include "ui/history_dialog.h"
#include "ui/toggle_switch.h"
#include "ui/ui_style.h"

namespace korvane::ui {

namespace {

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A widget wrapped in a transparent box with outer padding, as packing and grid padding give.
QWidget* padded(QWidget* widget, int left, int top, int right, int bottom) {
    // The box has no parent yet; the layout it is added to gives it one, and with that an owner.
    auto* box = new QWidget();
    box->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(widget);
    return box;
}

// A plain container for a row or column of widgets. It is translucent so that the card's or
// window's background shows through the gaps.
QWidget* transparent_row() {
    auto* row = new QWidget();
    row->setAttribute(Qt::WA_TranslucentBackground);
    return row;
}

// The level a display line carries after its time ("[08:05:09] [WARN] ..."): INFO when none.
std::string_view display_level(std::string_view line) {
    // In "[08:05:09] [WARN] text" the separator is found at 9, so the level starts at 12 and ends
    // before the next bracket. A separator found after position 12 belongs to the message itself
    // and is not taken for a level.
    const std::size_t close = line.find("] [");
    if (close == std::string_view::npos || close > 12) {
        return "INFO";
    }
    const std::size_t start = close + 3;
    const std::size_t end = line.find(']', start);
    if (end == std::string_view::npos) {
        return "INFO";
    }
    return line.substr(start, end - start);
}

// DEBUG is dimmed, and a level not named here, INFO included, gets the normal text colour.
QColor level_colour(std::string_view level) {
    if (level == "ERROR") {
        return QColor(ui_color("red"));
    }
    if (level == "WARN") {
        return QColor(ui_color("yellow"));
    }
    if (level == "DEBUG") {
        return QColor(ui_color("muted"));
    }
    return QColor(ui_color("text"));
}

// Minimum width and weight of the four top columns. The minimums add up to 1280 and the weights to
// 12. share_top_row and content_minimum both read this list, so the widths handed out and the
// window's minimum stay in step.
const std::vector<ColumnShare>& top_row_columns() {
    static const std::vector<ColumnShare> columns = {{290, 3}, {250, 2}, {520, 6}, {220, 1}};
    return columns;
}

}  // namespace

// Reduces a typed step to "1", "2" or "3". "007" becomes "7" and then "3", "0" becomes "1", and a
// text without digits takes default_step, which is clamped as well.
std::string normalize_step_text(std::string_view text, int default_step) {
    std::string digits = digits_only(text);
    if (digits.empty()) {
        digits = std::to_string(default_step);
    }
    // Leading zeros do not change the number; a longer number is above 3 anyway.
    const std::size_t first = digits.find_first_not_of('0');
    // A text of zeros has no other digit to start from, so it is set to a single "0" here and
    // raised to 1 by the clamp.
    digits = first == std::string::npos ? "0" : digits.substr(first);
    // With more than two digits the value is known to be above 3, so stoi sees at most two digits
    // and cannot overflow on a long input.
    const int value = digits.size() > 2 ? 3 : std::stoi(digits);
    return std::to_string(std::clamp(value, 1, 3));
}

// Gives each column its minimum plus a weighted share of what is left. For 1400 pixels and the top
// row's columns, 120 are left over and the widths are 320, 270, 580 and 230. A total below the
// minimums yields the bare minimums, whose sum is then larger than the total.
std::vector<int> share_columns(int total, const std::vector<ColumnShare>& columns) {
    int minimums = 0;
    int weights = 0;
    for (const ColumnShare& c : columns) {
        minimums += c.minimum;
        weights += c.weight;
    }
    const int extra = std::max(0, total - minimums);
    std::vector<int> widths;
    int given = 0;
    for (const ColumnShare& c : columns) {
        const int share = weights > 0 ? extra * c.weight / weights : 0;
        widths.push_back(c.minimum + share);
        given += share;
    }
    if (!widths.empty()) {
        // Integer division loses pixels, and the last column takes them so that the sum is exact.
        // For 1285 the 5 extra pixels are shared as 1, 0, 2 and 0, and the remaining 2 go to the
        // end: 291, 250, 522, 222.
        widths.back() += extra - given;
    }
    return widths;
}

// The four builders of the window: every option can be overridden per widget.
struct MainWindow::Builders {
    // label and button need the window, because it turns a widget's colour properties into a style
    // sheet.
    MainWindow& window;

    // The object name is handed to the style sheet as well as to the frame, so it has to be set
    // before the card is styled and should be unique in the window.
    QFrame* card(const QString& name, const QString& background = ui_color("panel")) const {
        auto* frame = new QFrame();
        frame->setObjectName(name);
        frame->setProperty("background", background);
        frame->setStyleSheet(frame_sheet(name, FrameStyle{.background = background,
                                                          .corner_radius = 8,
                                                          .border_width = 1,
                                                          .border_colour = ui_color("line")}));
        return frame;
    }

    // The colours are stored as properties before the style is applied, since apply_label_style
    // reads them from there. A later colour change edits one property and styles again, without
    // having to know the other values.
    QLabel* label(const QString& text, FontUse font = FontUse::body,
                  const QString& colour = ui_color("text")) const {
        auto* l = new QLabel(text);
        l->setFont(ui_font(font));
        l->setProperty("text_colour", colour);
        l->setProperty("background", QString());
        window.apply_label_style(l);
        return l;
    }

    // The text is set in the constructor, before a caller binds the entry, so building the window
    // does not write values back to the controls.
    QLineEdit* entry(const QString& name, const QString& text, int width = 76, int height = 32,
                     const QString& placeholder = {}) const {
        auto* e = new QLineEdit(text);
        e->setObjectName(name);
        e->setFixedSize(width, height);
        e->setFont(ui_font(FontUse::body));
        e->setAlignment(Qt::AlignCenter);
        e->setPlaceholderText(placeholder);
        QPalette palette = e->palette();
        palette.setColor(QPalette::PlaceholderText, QColor(ui_color("muted_2")));
        palette.setColor(QPalette::Text, QColor(ui_color("text")));
        e->setPalette(palette);
        e->setStyleSheet(entry_sheet(EntryStyle{.background = ui_color("panel_2"),
                                                .border_colour = ui_color("line"),
                                                .text_colour = ui_color("text")}));
        return e;
    }

    // The size is fixed here. A caller that wants a growing button widens its limits afterwards,
    // as the skill area's clear button and the large stop button do.
    QPushButton* button(const QString& name, const QString& text, int width = 96, int height = 34,
                        const QString& colour = ui_color("button"),
                        const QString& hover = ui_color("button_hover")) const {
        auto* b = new QPushButton(text);
        b->setObjectName(name);
        b->setFixedSize(width, height);
        b->setFont(ui_font(FontUse::button));
        b->setCursor(Qt::PointingHandCursor);
        b->setProperty("colour", colour);
        b->setProperty("hover_colour", hover);
        window.apply_button_style(b);
        return b;
    }
};

// open_ is a shared flag because closures waiting in the event queue keep their own reference to
// it. They can therefore test it without touching the window.
MainWindow::MainWindow() : log_panel_(*this), open_(std::make_shared<std::atomic<bool>>(true)) {
    setWindowTitle(QString::fromStdString(window_title()));
    setObjectName(QStringLiteral("main_window"));
    resize(kWindowWidth, kWindowHeight);
    setMinimumSize(kMinWindowWidth, kMinWindowHeight);
    setWindowOpacity(kWindowOpacity);
    setWindowIcon(app_icon());
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(ui_color("bg")));
    palette.setColor(QPalette::WindowText, QColor(ui_color("text")));
    setPalette(palette);
}

// run_desktop_window closes the port itself while the bot still exists; this call covers a window
// destroyed without that step.
MainWindow::~MainWindow() {
    close_port();
}

void MainWindow::close_port() {
    // Cleared first, so that whatever the dialog's worker still posts through ui_call while it
    // ends is dropped instead of run.
    open_->store(false);
    // The dialog's worker may be taking a screenshot through the bot: it ends before the bot.
    delete capture_dialog_.data();
}

// Queues fn for the thread the window lives in and returns at once, even when called from that
// same thread. Calls posted from one thread run in the order they were posted. The flag is tested
// twice: here to avoid useless posting, and again when the call is due, as the port may have
// closed in between.
void MainWindow::ui_call(std::function<void()> fn) {
    if (!open_->load()) {
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [open = open_, fn = std::move(fn)] {
            if (!open->load()) {
                return;
            }
            try {
                fn();
            } catch (...) {
                // A failing UI call is dropped.
            }
        },
        Qt::QueuedConnection);
}

// Goes through ui_call first so that the timer starts on the UI thread, which has the event loop
// it needs. The delay therefore counts from the moment that call runs, not from this one. The
// outer closure is mutable because it moves fn into the timer's closure.
void MainWindow::ui_call_later(int delay_ms, std::function<void()> fn) {
    ui_call([this, delay_ms, open = open_, fn = std::move(fn)]() mutable {
        QTimer::singleShot(delay_ms, this, [open, fn = std::move(fn)] {
            if (open->load()) {
                try {
                    fn();
                } catch (...) {
                }
            }
        });
    });
}

// To be called once, before the parts of the window that use the bot. The builders add to the main
// layout in the order they are called, so their order is the order of the panels on screen.
// build_unattended_widgets has to follow build_guard_bar, which creates the schedule label it
// fills in.
void MainWindow::setup_ui(KorvaneBot& bot) {
    bot_ = &bot;
    // A user's own icon in the application folder's assets takes the place of Korvane's.
    setWindowIcon(window_icon(bot.resources.get_asset_path({"icon.ico"})));
    const ControlValues values = bot.controls.snapshot();
    Builders b{*this};

    // 1. The main container, 18 pixels inside the window.
    auto* main = new QVBoxLayout(this);
    // These margins are read back by share_top_row and content_minimum, so a change here carries
    // through to the column widths and the window's minimum.
    main->setContentsMargins(18, 18, 18, 18);
    main->setSpacing(0);

    auto* top_row = transparent_row();
    top_row->setObjectName(QStringLiteral("top_row"));
    main->addWidget(top_row);
    build_top_row(top_row, b);

    build_guard_bar(this, b);
    build_run_status_bar(this, b);
    build_log_area(this, b);
    build_unattended_widgets();
    build_unattended_dialog(b);

    (void)values;
    // Comes last because content_minimum measures the finished layout; an earlier call would miss
    // the panels not yet added.
    set_min_window_size(kMinWindowWidth, kMinWindowHeight);
}

QLabel* MainWindow::problem_label(Builders& b, QLineEdit* entry) {
    // Why the entry's value cannot start a run, shown beside it until the text changes.
    QLabel* label = b.label(QString(), FontUse::small, ui_color("red"));
    // show_entry_problem finds the label by this name: the note of entry_race is
    // entry_race_problem. Renaming an entry after this point would separate the two.
    label->setObjectName(entry->objectName() + QStringLiteral("_problem"));
    label->hide();
    connect(entry, &QLineEdit::textChanged, label, [label] { label->hide(); });
    return label;
}

void MainWindow::show_entry_problem(std::string_view entry, const std::string& reason) {
    // The search covers all descendants, so it also reaches the entries of the unattended dialog,
    // which is a child of the window. An entry that has no note is ignored.
    auto* label = findChild<QLabel*>(q(entry) + QStringLiteral("_problem"));
    if (label == nullptr) {
        return;
    }
    label->setText(q(reason));
    // An empty reason hides the note, so the same call both reports and clears a problem.
    label->setVisible(!reason.empty());
    label->setToolTip(q(reason));
    // An entry of the unattended settings is shown with its note.
    if (!reason.empty() && unattended_dialog_ != nullptr && label->window() == unattended_dialog_) {
        open_unattended_dialog();
    }
}

QSize MainWindow::content_minimum() {
    // Across: the top row's four minimum widths; down: what the layout holds as shown now
    // (the log area only while it is visible).
    QLayout* main = layout();
    if (main == nullptr) {
        return {0, 0};
    }
    // Discards cached size hints and lays out again, so that a panel shown or hidden just before
    // is counted correctly.
    main->invalidate();
    main->activate();
    const QMargins margins = main->contentsMargins();
    // With margins of 18 on both sides and the columns' 1280, the width comes to 1316.
    int across = margins.left() + margins.right();
    for (const ColumnShare& column : top_row_columns()) {
        across += column.minimum;
    }
    return {across, main->minimumSize().height()};
}

// The bot is tested because the window can be closed before setup_ui has stored one. Stopping
// comes before saving, and the base class then handles the event itself.
void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing is a stop like F8 (nothing more reaches the game), and whatever was edited
    // since the last save is kept for the next start.
    if (bot_ != nullptr) {
        (void)bot_->stop_all();
        (void)bot_->settings.save_config();
    }
    QWidget::closeEvent(event);
}

// Builds the three task cards and the flow panel. The cards share one loop driven by a table; the
// first two add one extra row each, and the third adds the skill grid and its switches.
void MainWindow::build_top_row(QWidget* top_row, Builders& b) {
    const ControlValues values = bot_->controls.snapshot();
    // 2. Four columns sharing the width 3 : 2 : 6 : 1 above their minimum widths.
    // The columns are given their widths on every resize (share_top_row): the extra width
    // above the minimums goes by weight, as the grid's weights say.
    auto* grid = new QGridLayout(top_row);
    top_grid_ = grid;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    // One card's object names, texts, colour names and start step. The count member pointer serves
    // both to read the first value from the snapshot and to bind the entry to the same field.
    struct CardInfo {
        const char* name;
        const char* title;
        const char* subtitle;
        const char* colour;
        const char* hover;
        const char* button;
        const char* entry;
        const char* caption;
        std::string ControlValues::*count;
        const char* start_step;
    };
    const CardInfo cards[3] = {
        {"card_race", "1. 循环跑图", "蓝图代码与赛事循环", "blue", "blue_hover", "btn_race",
         "entry_race", "lbl_race", &ControlValues::entry_race, "race"},
        {"card_car", "2. 批量买车", "收藏簿车辆购买", "green", "green_hover", "btn_car",
         "entry_car", "lbl_car", &ControlValues::entry_car, "buy"},
        {"card_cj", "3. 超级抽奖", "技能点与抽奖流程", "purple", "purple_hover", "btn_cj",
         "entry_cj", "lbl_cj", &ControlValues::entry_cj, "cj"},
    };

    for (int c = 0; c < 3; ++c) {
        const CardInfo& info = cards[c];
        QFrame* card = b.card(QString::fromUtf8(info.name));
        card->setFixedHeight(285);
        // The grid holds the padding box, not the card. share_top_row sets the box's width, so the
        // 10 pixels of gap are part of the column's width.
        grid->addWidget(padded(card, 0, 0, 10, 0), 0, c);

        // 3. One centred column of rows; card 3 adds the skill area in a second column.
        auto* card_grid = new QGridLayout(card);
        card_grid->setContentsMargins(0, 0, 0, 0);
        card_grid->setSpacing(0);
        auto* column = transparent_row();
        auto* rows = new QVBoxLayout(column);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        auto add_row = [rows](QWidget* w, int top, int bottom) {
            rows->addSpacing(top);
            rows->addWidget(w, 0, Qt::AlignHCenter);
            rows->addSpacing(bottom);
        };
        add_row(b.label(QString::fromUtf8(info.title), FontUse::title), 14, 0);
        add_row(b.label(QString::fromUtf8(info.subtitle), FontUse::small, ui_color("muted")), 0, 8);
        QPushButton* start = b.button(QString::fromUtf8(info.button), QStringLiteral("开始"), 118,
                                      36, ui_color(info.colour), ui_color(info.hover));
        // Copied into a string because the table is local to this function and gone by the time
        // the button is clicked.
        const std::string step = info.start_step;
        connect(start, &QPushButton::clicked, this, [this, step] { bot_->start_pipeline(step); });
        add_row(start, 0, 10);

        auto* count_row = transparent_row();
        auto* count_layout = new QHBoxLayout(count_row);
        count_layout->setContentsMargins(0, 0, 0, 0);
        count_layout->setSpacing(0);
        count_layout->addWidget(b.label(QStringLiteral("次数"), FontUse::small, ui_color("muted")));
        count_layout->addSpacing(8);
        // Read once, so the entry and the progress caption below start with the same number.
        const QString count_text = q(values.*info.count);
        QLineEdit* count = b.entry(QString::fromUtf8(info.entry), count_text, 82, 30);
        bind_entry(count, info.count);
        count_layout->addWidget(count);
        // The note is hidden for now and takes no room in the row until a problem is shown.
        count_layout->addWidget(problem_label(b, count));
        add_row(count_row, 0, 8);

        QLabel* progress = b.label(QStringLiteral("执行: 0 / %1").arg(count_text), FontUse::small,
                                   ui_color("muted"));
        // The caption gets its own object name so that set_label_text can replace the progress
        // later.
        progress->setObjectName(QString::fromUtf8(info.caption));
        add_row(progress, 2, 0);

        if (c == 0) {
            // 4. The share code, and a row that keeps 18 pixels.
            QLineEdit* share = b.entry(QStringLiteral("entry_share"), q(values.entry_share), 190,
                                       32, QStringLiteral("蓝图数字代码"));
            bind_entry(share, &ControlValues::entry_share);
            add_row(share, 10, 0);
            rows->addSpacing(18);
        } else if (c == 1) {
            // 5. The credit amount: empty (its placeholder showing) when the setting is 0.
            auto* cr_row = transparent_row();
            auto* cr_layout = new QHBoxLayout(cr_row);
            cr_layout->setContentsMargins(0, 0, 0, 0);
            cr_layout->setSpacing(0);
            cr_layout->addWidget(b.label(QStringLiteral("CR"), FontUse::small, ui_color("muted")));
            cr_layout->addSpacing(8);
            QLineEdit* cr = b.entry(QStringLiteral("entry_cr_amount"), q(values.entry_cr_amount),
                                    124, 30, QStringLiteral("输入CR数量"));
            bind_entry(cr, &ControlValues::entry_cr_amount);
            cr_layout->addWidget(cr);
            cr_layout->addWidget(problem_label(b, cr));
            add_row(cr_row, 8, 0);
        }
        // Takes up the spare height, which keeps the rows at the top of a card of fixed height.
        rows->addStretch(1);

        // The first two cards are complete here; what follows in the loop belongs to the third.
        if (c != 2) {
            card_grid->addWidget(column, 0, 0);
            continue;
        }
        // 6. Card 3: the skill area beside the rows, the switches below both.
        card_grid->setColumnStretch(0, 1);
        // The two columns need 236 + 188 = 424 pixels. They fit in the 510 that the third column's
        // minimum of 520 leaves after the gap.
        card_grid->setColumnMinimumWidth(0, 236);
        card_grid->setColumnStretch(1, 0);
        card_grid->setColumnMinimumWidth(1, 188);
        card_grid->addWidget(column, 0, 0);

        auto* skill = transparent_row();
        skill->setObjectName(QStringLiteral("skill_area"));
        skill->setFixedWidth(176);
        auto* skill_layout = new QVBoxLayout(skill);
        skill_layout->setContentsMargins(0, 0, 0, 0);
        skill_layout->setSpacing(0);
        auto* cells = transparent_row();
        auto* cell_grid = new QGridLayout(cells);
        cell_grid->setContentsMargins(0, 0, 0, 0);
        cell_grid->setSpacing(4);
        for (int r = 0; r < 4; ++r) {
            for (int k = 0; k < 4; ++k) {
                auto* cell = new QLabel();
                cell->setObjectName(QStringLiteral("grid_labels_%1_%2").arg(r).arg(k));
                cell->setFixedSize(21, 21);
                cell->setProperty("text_colour", ui_color("text"));
                cell->setProperty("background", ui_color("panel_3"));
                cell->setProperty("corner_radius", 4);
                apply_label_style(cell);
                cell_grid->addWidget(cell, r, k);
                // Kept by row and column so that set_skill_grid_colours can recolour a cell
                // without searching for its name.
                grid_labels_[r][k] = cell;
            }
        }
        skill_layout->addWidget(cells, 0, Qt::AlignTop | Qt::AlignHCenter);
        skill_layout->addSpacing(10);
        auto* arrows = transparent_row();
        auto* arrow_grid = new QGridLayout(arrows);
        arrow_grid->setContentsMargins(0, 0, 0, 0);
        arrow_grid->setHorizontalSpacing(4);
        arrow_grid->setVerticalSpacing(0);
        const std::pair<const char*, const char*> directions[4] = {
            {"↑", "up"}, {"↓", "down"}, {"←", "left"}, {"→", "right"}};
        for (int k = 0; k < 4; ++k) {
            QPushButton* arrow =
                b.button(QStringLiteral("btn_dir_%1").arg(QString::fromUtf8(directions[k].second)),
                         QString::fromUtf8(directions[k].first), 30, 28);
            // The closure keeps its own copy of the direction, since the array ends with this
            // block.
            const std::string direction = directions[k].second;
            connect(arrow, &QPushButton::clicked, this,
                    [this, direction] { bot_->settings.add_skill_dir(direction); });
            arrow_grid->addWidget(arrow, 0, k);
        }
        QPushButton* clear = b.button(QStringLiteral("btn_clear_skill"), QStringLiteral("清除"), 72,
                                      28, ui_color("red"), ui_color("red_hover"));
        // Lifts the fixed width set by the builder, so the button stretches under the four arrows.
        // These span 4 x 30 + 3 x 4 = 132 pixels, and the padding leaves 128 for the button. Its
        // height stays at 28.
        clear->setMinimumWidth(72);
        clear->setMaximumWidth(QWIDGETSIZE_MAX);
        connect(clear, &QPushButton::clicked, this, [this] { bot_->settings.clear_skill_dir(); });
        arrow_grid->addWidget(padded(clear, 2, 8, 2, 2), 1, 0, 1, 4);
        skill_layout->addWidget(arrows, 0, Qt::AlignTop | Qt::AlignHCenter);
        skill_layout->addStretch(1);
        card_grid->addWidget(padded(skill, 0, 18, 10, 8), 0, 1, Qt::AlignTop | Qt::AlignRight);

        auto* switches = transparent_row();
        switches->setObjectName(QStringLiteral("switch_row"));
        auto* switch_layout = new QHBoxLayout(switches);
        switch_layout->setContentsMargins(0, 0, 0, 0);
        switch_layout->setSpacing(6);
        // A switch with the field it mirrors and the command a user's click runs. The commands
        // capture nothing, which is what lets them be stored as plain function pointers.
        struct SwitchInfo {
            const char* name;
            const char* text;
            bool ControlValues::*field;
            void (*command)(KorvaneBot&);
        };
        const SwitchInfo infos[4] = {
            {"sw_ai_assist", "AI辅助", &ControlValues::var_ai_assist,
             [](KorvaneBot& bot) { bot.settings.on_ai_assist_changed(); }},
            {"sw_smart_page", "智能页码", &ControlValues::var_smart_page,
             [](KorvaneBot& bot) { bot.settings.on_smart_page_changed(); }},
            {"sw_ai_only", "纯AI", &ControlValues::var_ai_only,
             [](KorvaneBot& bot) { bot.settings.on_ai_only_changed(); }},
            {"sw_ai_auto_capture", "自动截图", &ControlValues::var_ai_auto_capture,
             [](KorvaneBot& bot) { bot.settings.on_ai_auto_capture_changed(); }},
        };
        for (const SwitchInfo& info : infos) {
            auto* sw = new ToggleSwitch(QString::fromUtf8(info.text), QColor(ui_color("purple")));
            sw->setObjectName(QString::fromUtf8(info.name));
            // Set before the switch is bound, so showing the stored state does not count as a
            // change.
            sw->setChecked(values.*info.field);
            bind_switch(sw, info.field, info.command);
            switch_layout->addWidget(sw);
        }
        switch_layout->addStretch(1);
        // Spans both columns, so the four switches may be wider than the rows above them.
        card_grid->addWidget(padded(switches, 14, 12, 14, 0), 1, 0, 1, 2, Qt::AlignLeft);
        card_grid->setRowStretch(0, 1);
        // An empty third row that keeps 14 pixels free below the switches.
        card_grid->addItem(new QSpacerItem(0, 14), 2, 0);
    }

    // 7. The flow settings panel.
    QFrame* flow = b.card(QStringLiteral("card_flow"), QStringLiteral("#121213"));
    flow->setFixedHeight(285);
    grid->addWidget(flow, 0, 3);
    auto* flow_layout = new QVBoxLayout(flow);
    flow_layout->setContentsMargins(14, 14, 14, 0);
    flow_layout->setSpacing(0);
    flow_layout->addWidget(b.label(QStringLiteral("流程设置"), FontUse::title), 0, Qt::AlignLeft);
    flow_layout->addSpacing(8);
    struct FlowRow {
        const char* check;
        const char* text;
        bool ControlValues::*var;
        const char* entry;
        std::string ControlValues::*next;
        int default_step;
    };
    // The default steps form a ring: step 1 goes on to 2, step 2 to 3, and step 3 back to 1.
    const FlowRow flow_rows[3] = {
        {"chk_1", "跑图➡买车", &ControlValues::var_chk1, "entry_next1", &ControlValues::entry_next1,
         2},
        {"chk_2", "买车➡抽奖", &ControlValues::var_chk2, "entry_next2", &ControlValues::entry_next2,
         3},
        {"chk_3", "抽奖➡跑图", &ControlValues::var_chk3, "entry_next3", &ControlValues::entry_next3,
         1},
    };
    for (const FlowRow& row : flow_rows) {
        auto* line = transparent_row();
        auto* line_layout = new QHBoxLayout(line);
        line_layout->setContentsMargins(0, 5, 0, 5);
        line_layout->setSpacing(0);
        auto* check = new QCheckBox(QString::fromUtf8(row.text));
        // Removing the underscore turns chk_1 into the object name var_chk1, which matches the
        // name of its field.
        check->setObjectName(QStringLiteral("var_") + QString::fromUtf8(row.check).remove('_'));
        check->setFont(ui_font(FontUse::small));
        check->setMinimumWidth(82);
        check->setChecked(values.*row.var);
        check->setStyleSheet(
            QStringLiteral("QCheckBox { color: %1; spacing: 6px; }"
                           "QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px;"
                           " border: 2px solid %2; background-color: %3; }"
                           "QCheckBox::indicator:checked { border: 2px solid %4; "
                           "background-color: %4; }")
                .arg(ui_color("text"), ui_color("line"), ui_color("panel_2"), ui_color("blue")));
        // The member pointer is copied because row refers to a table that does not outlive this
        // function.
        const auto var = row.var;
        connect(check, &QCheckBox::toggled, this, [this, var](bool on) {
            bot_->controls.update([var, on](ControlValues& v) { v.*var = on; });
        });
        line_layout->addWidget(check, 0, Qt::AlignLeft);
        line_layout->addStretch(1);
        // The next-step entry belongs to its row but is not placed: the settings file
        // decides the successors.
        QLineEdit* next = b.entry(QString::fromUtf8(row.entry), q(values.*row.next), 50, 28);
        next->setParent(line);
        next->hide();
        bind_entry(next, row.next);
        next->installEventFilter(this);
        // eventFilter looks the entry up in this map when it loses focus. The value is the step to
        // fall back on when the text has no digits.
        step_entries_[next] = row.default_step;
        flow_layout->addWidget(line);
    }
    flow_layout->addStretch(1);
    // Applies the widths once now, as the next resize event may come later or find the grid
    // already shown.
    share_top_row();
}

// Pins each top column to its computed width, so long texts inside a card cannot shift the
// columns. A window 1436 wide has 1400 between its margins, which gives 320, 270, 580 and 230.
void MainWindow::share_top_row() {
    // Resize events can arrive before the top row is built; there is nothing to share then.
    if (top_grid_ == nullptr) {
        return;
    }
    const QMargins margins = layout()->contentsMargins();
    const std::vector<int> widths =
        share_columns(width() - margins.left() - margins.right(), top_row_columns());
    for (int c = 0; c < static_cast<int>(widths.size()); ++c) {
        top_grid_->setColumnMinimumWidth(c, widths[static_cast<std::size_t>(c)]);
        top_grid_->setColumnStretch(c, top_row_columns()[static_cast<std::size_t>(c)].weight);
        if (QLayoutItem* item = top_grid_->itemAtPosition(0, c)) {
            if (QWidget* w = item->widget()) {
                // The fixed width is what holds the column; the minimum width and stretch alone
                // would still let the grid weigh the contents.
                w->setFixedWidth(widths[static_cast<std::size_t>(c)]);
            }
        }
    }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    // Done before the base class handles the event, so the columns already match the new width.
    share_top_row();
    QWidget::resizeEvent(event);
}

void MainWindow::build_guard_bar(QWidget*, Builders& b) {
    const ControlValues values = bot_->controls.snapshot();
    // Relies on setup_ui having installed a vertical box as the window's layout; the cast does not
    // check it.
    auto* main = static_cast<QVBoxLayout*>(layout());
    // 8. The guard settings bar.
    QFrame* bar = b.card(QStringLiteral("guard_bar"), QStringLiteral("#111112"));
    bar->setFixedHeight(52);
    main->addSpacing(12);
    main->addWidget(bar);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 12, 0);
    row->setSpacing(0);
    row->addWidget(b.label(QStringLiteral("守护设置"), FontUse::section));
    row->addSpacing(18);
    row->addWidget(b.label(QStringLiteral("大循环"), FontUse::small, ui_color("muted")));
    row->addSpacing(6);
    QLineEdit* loops =
        b.entry(QStringLiteral("entry_global_loop"), q(values.entry_global_loop), 62, 30);
    bind_entry(loops, &ControlValues::entry_global_loop);
    row->addWidget(loops);
    row->addSpacing(16);
    row->addWidget(b.label(QStringLiteral("单局超时"), FontUse::small, ui_color("muted")));
    row->addSpacing(6);
    QLineEdit* timeout =
        b.entry(QStringLiteral("entry_race_timeout"), q(values.entry_race_timeout), 68, 30);
    bind_entry(timeout, &ControlValues::entry_race_timeout);
    row->addWidget(timeout);
    row->addSpacing(16);
    // The schedule (shown while one is set) and the run history.
    schedule_label_ = b.label(QString(), FontUse::small, ui_color("yellow"));
    schedule_label_->setObjectName(QStringLiteral("lbl_schedule"));
    // Still empty here. The refresh in build_unattended_widgets fills it and keeps it current.
    row->addWidget(schedule_label_);
    row->addSpacing(12);
    QPushButton* history =
        b.button(QStringLiteral("btn_history"), QStringLiteral("运行记录"), 84, 30);
    connect(history, &QPushButton::clicked, this, [this] { open_history_dialog(); });
    row->addWidget(history);
    row->addSpacing(8);
    QPushButton* unattended =
        b.button(QStringLiteral("btn_unattended"), QStringLiteral("无人值守"), 84, 30);
    unattended->setToolTip(QStringLiteral("定时停止、卡死检测、运行结束后的操作与通知地址"));
    connect(unattended, &QPushButton::clicked, this, [this] { open_unattended_dialog(); });
    row->addWidget(unattended);
    // Pushes the diagnostic switch to the right end of the bar.
    row->addStretch(1);
    auto* diagnostic = new ToggleSwitch(QStringLiteral("诊断模式"), QColor(ui_color("blue")));
    diagnostic->setObjectName(QStringLiteral("sw_diagnostic_mode"));
    diagnostic->setChecked(values.var_diagnostic_mode);
    bind_switch(diagnostic, &ControlValues::var_diagnostic_mode,
                [](KorvaneBot& bot) { bot.settings.on_diagnostic_mode_changed(); });
    row->addWidget(diagnostic);
}

void MainWindow::build_run_status_bar(QWidget*, Builders& b) {
    auto* main = static_cast<QVBoxLayout*>(layout());
    // 9. The run status bar.
    QFrame* bar = b.card(QStringLiteral("run_status_bar"), QStringLiteral("#111112"));
    bar->setFixedHeight(66);
    main->addSpacing(10);
    main->addWidget(bar);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 0, 8, 0);
    row->setSpacing(0);
    QLabel* state = b.label(QStringLiteral("待机"), FontUse::section);
    state->setObjectName(q(widget::kRunState));
    state->setFixedSize(76, 34);
    state->setAlignment(Qt::AlignCenter);
    // The label was already styled when it was made, so these two properties have no effect until
    // apply_label_style runs again.
    state->setProperty("background", ui_color("panel_3"));
    state->setProperty("corner_radius", 8);
    apply_label_style(state);
    row->addWidget(state);
    row->addSpacing(12);
    // Captions with the object names of their value labels. The names come from shared constants,
    // so code that updates a value by name uses the same text.
    const std::pair<const char*, std::string_view> pairs[6] = {
        {"当前任务", widget::kRuntimeTask},        {"任务进度", widget::kRuntimeProgress},
        {"大循环", widget::kRuntimeLoop},          {"本任务耗时", widget::kRuntimeTaskTime},
        {"总运行时间", widget::kRuntimeTotalTime}, {"模块累计", widget::kRuntimeTotals},
    };
    // Read by the same index as the pairs above, so an entry added or moved in one list needs the
    // same change in the other.
    const char* initial[6] = {"等待中",   "0 / 0",
                              "0 / 0",    "00:00:00",
                              "00:00:00", "跑图 00:00:00 | 买车 00:00:00 | 超抽 00:00:00"};
    for (int i = 0; i < 6; ++i) {
        auto* block = transparent_row();
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 9, 18, 9);
        column->setSpacing(0);
        column->addWidget(
            b.label(QString::fromUtf8(pairs[i].first), FontUse::run_caption, ui_color("muted_2")),
            0, Qt::AlignLeft);
        QLabel* value = b.label(QString::fromUtf8(initial[i]), FontUse::small);
        value->setObjectName(q(pairs[i].second));
        column->addWidget(value, 0, Qt::AlignLeft);
        row->addWidget(block);
    }
    row->addStretch(1);
    QPushButton* stop = b.button(q(widget::kRuntimeStop), QStringLiteral("停止 F8"), 82, 34,
                                 ui_color("red"), ui_color("red_hover"));
    // Starts disabled, as nothing runs yet; set_button_enabled can switch it by its name.
    stop->setEnabled(false);
    connect(stop, &QPushButton::clicked, this, [this] { stop_from_window(); });
    row->addWidget(stop);
}

void MainWindow::build_log_area(QWidget*, Builders& b) {
    auto* main = static_cast<QVBoxLayout*>(layout());
    // 10. The log header.
    auto* header = transparent_row();
    header->setObjectName(QStringLiteral("log_header"));
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(0, 0, 0, 0);
    QLabel* title = b.label(QStringLiteral("运行日志"), FontUse::section);
    title->setObjectName(q(widget::kLogTitle));
    header_row->addWidget(title);
    header_row->addStretch(1);
    QPushButton* toggle = b.button(q(widget::kToggleLog), QStringLiteral("收起日志"), 82, 28);
    // The button only passes the request on; log_panel_ does the toggling and uses the window's
    // named setters and sizes to show it.
    connect(toggle, &QPushButton::clicked, this, [this] { toggle_log_panel(); });
    header_row->addWidget(toggle);
    main->addSpacing(10);
    main->addWidget(header);

    // 11. The calibration bar.
    QFrame* calibration = b.card(QStringLiteral("calibration_bar"));
    calibration->setFixedHeight(38);
    auto* calibration_row = new QHBoxLayout(calibration);
    calibration_row->setContentsMargins(12, 0, 12, 0);
    calibration_row->setSpacing(0);
    calibration_row->addWidget(
        b.label(QStringLiteral("自适应校准"), FontUse::small, ui_color("muted")));
    calibration_row->addSpacing(8);
    QLabel* status = b.label(QStringLiteral("未校准"), FontUse::small, ui_color("yellow"));
    status->setObjectName(q(widget::kCalibrationStatus));
    calibration_row->addWidget(status);
    calibration_row->addSpacing(12);
    QLabel* detail = b.label(QStringLiteral("等待游戏窗口"), FontUse::small);
    detail->setObjectName(q(widget::kCalibrationDetail));
    // A long detail is cut at the bar's end instead of widening the window.
    detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    calibration_row->addWidget(detail, 1);
    calibration_row->addSpacing(8);
    // The reference images are what the calibration measures against: their capture dialog
    // opens from the bar's free right end.
    QPushButton* capture =
        b.button(QStringLiteral("btn_capture_images"), QStringLiteral("参考图采集"), 96, 26);
    capture->setToolTip(QStringLiteral("从你的游戏画面截取参考图，并验证能否被找到"));
    connect(capture, &QPushButton::clicked, this, [this] { open_capture_dialog(); });
    calibration_row->addWidget(capture);
    main->addSpacing(8);
    main->addWidget(calibration);

    // 12. The log area: the large stop button and the log box.
    auto* bottom = new QFrame();
    bottom->setObjectName(q(widget::kBottomFrame));
    bottom->setStyleSheet(frame_sheet(bottom->objectName(), FrameStyle{}));
    auto* bottom_row = new QHBoxLayout(bottom);
    bottom_row->setContentsMargins(0, 8, 0, 0);
    bottom_row->setSpacing(10);
    QPushButton* stop = b.button(q(widget::kStop), QStringLiteral("等待指令 (F8)"), 150, 58);
    // Lifts the fixed height from the builder while the width stays at 150. The button then grows
    // with the log box beside it and does not shrink below 58.
    stop->setMinimumHeight(58);
    stop->setMaximumHeight(QWIDGETSIZE_MAX);
    stop->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    connect(stop, &QPushButton::clicked, this, [this] { stop_from_window(); });
    bottom_row->addWidget(stop);
    log_box_ = new QPlainTextEdit();
    log_box_->setObjectName(QStringLiteral("log_box"));
    // Stops the user from editing. log_box_append still can, because it writes through a cursor on
    // the document.
    log_box_->setReadOnly(true);
    log_box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_box_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_box_->setFont(ui_font(FontUse::log));
    // Counts towards content_minimum while the log area is visible, so the box keeps at least this
    // height in the smallest window.
    log_box_->setMinimumHeight(60);
    log_box_->setStyleSheet(
        QStringLiteral("QPlainTextEdit#log_box { background-color: %1; "
                       "border: 1px solid %2; border-radius: 8px; color: %3; "
                       "padding: 6px; }"
                       "QScrollBar:vertical { background: %1; width: 10px; "
                       "margin: 4px 2px 4px 0; }"
                       "QScrollBar::handle:vertical { background: %4; "
                       "border-radius: 4px; min-height: 24px; }"
                       "QScrollBar::add-line:vertical, "
                       "QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, "
                       "QScrollBar::sub-page:vertical { background: none; }")
            .arg(ui_color("panel"), ui_color("line"), ui_color("text"), ui_color("button_hover")));
    bottom_row->addWidget(log_box_, 1);
    bottom->resize(bottom->width(), 236);
    // The stretch factor of 1 gives the log area the window's spare height while it is visible.
    main->addWidget(bottom, 1);
    // While the log area is hidden the height it leaves stays below the panels.
    main->addStretch(0);
}

void MainWindow::stop_from_window() {
    // A stop button is F8's twin: it also cancels the after-run countdown.
    bot_->after_run.cancel();
    (void)bot_->stop_all();
}

// Writes each change of the text to the shared controls, including changes made by setText. The
// text is converted before the update starts, and the closure holds its own copy. Callers bind
// after the first text is set, so that one is not written back.
void MainWindow::bind_entry(QLineEdit* entry, std::string ControlValues::*field) {
    connect(entry, &QLineEdit::textChanged, this, [this, field](const QString& text) {
        bot_->controls.update(
            [field, value = text.toStdString()](ControlValues& v) { v.*field = value; });
    });
}

void MainWindow::bind_switch(ToggleSwitch* sw, bool ControlValues::*field,
                             void (*command)(KorvaneBot&)) {
    // The shared copy follows every change (code's too); only a user's flip runs the command.
    connect(sw, &QAbstractButton::toggled, this, [this, field](bool on) {
        bot_->controls.update([field, on](ControlValues& v) { v.*field = on; });
    });
    // A click emits toggled before clicked, so the shared copy already holds the new state when
    // the command reads it.
    connect(sw, &QAbstractButton::clicked, this, [this, command] { command(*bot_); });
}

// Builds the style sheet anew from the label's properties. A label without a corner_radius
// property reads as 0, and one with an empty background passes that empty text on.
void MainWindow::apply_label_style(QLabel* label) {
    label->setStyleSheet(
        label_sheet(LabelStyle{.text_colour = label->property("text_colour").toString(),
                               .background = label->property("background").toString(),
                               .corner_radius = label->property("corner_radius").toInt()}));
}

// Expects both colour properties to be set, as the builder and set_button_colours do.
void MainWindow::apply_button_style(QPushButton* button) {
    button->setStyleSheet(
        button_sheet(ButtonStyle{.colour = button->property("colour").toString(),
                                 .hover_colour = button->property("hover_colour").toString()}));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The entry is null until the unattended dialog has been built, while the filter may already
    // be called for the step entries.
    if (watched == webhook_entry_ && webhook_entry_ != nullptr) {
        if (event->type() == QEvent::FocusIn) {
            webhook_focus_in();
        } else if (event->type() == QEvent::FocusOut) {
            webhook_focus_out();
        }
    }
    if (event->type() == QEvent::FocusOut) {
        const auto it = step_entries_.find(watched);
        if (it != step_entries_.end()) {
            // The cast holds because build_top_row puts nothing but line edits into the map.
            normalize_step_entry(static_cast<QLineEdit*>(watched), it->second);
        }
    }
    // The focus events are only observed here; passing them on lets the entry handle them as
    // usual.
    return QWidget::eventFilter(watched, event);
}

// Setting the text emits textChanged, so bind_entry stores the corrected step as well: a typed 9
// shows as 3 and is saved as 3. If the conversion throws, the default step is shown.
void MainWindow::normalize_step_entry(QLineEdit* entry, int default_step) {
    try {
        entry->setText(q(normalize_step_text(entry->text().toStdString(), default_step)));
    } catch (...) {
        entry->setText(QString::number(default_step));
    }
}

// To be set before the capture dialog is opened, because open_capture_dialog copies the function
// into the dialog's environment.
void MainWindow::set_capture_show_screen(std::function<void(const std::string& screen)> fn) {
    capture_show_screen_ = std::move(fn);
}

CaptureDialog* MainWindow::capture_dialog() const {
    return capture_dialog_.data();
}

// Runs on the capture dialog's worker and goes through fixed steps: claim the run, show the wanted
// screen, focus the game, then grab. Each failure returns early with its reason and an empty
// image.
DialogShot take_dialog_screenshot(KorvaneBot& bot,
                                  const std::function<void(const std::string&)>& show,
                                  const std::string& screen) {
    DialogShot out;
    // Holds the run as the F3 test does: no run starts while the game is focused and grabbed.
    const std::optional<RunControl::CaptureClaim> claim = bot.run.claim_for_capture();
    if (!claim) {
        out.failure = ShotFailure::run_active;
        return out;
    }
    if (show) {
        show(screen);
    }
    // The game window is only looked at: the calibration, the named regions and the guard of
    // the game window stay as the last run left them.
    const std::optional<platform::Rect> window = bot.game_window.focus_for_screenshot();
    // Tested before the window, so that a stop during the focusing is reported as a stop even when
    // no window came back.
    if (!bot.run.is_running.running()) {
        out.failure = ShotFailure::stopped;
        return out;
    }
    if (!window) {
        out.failure = ShotFailure::no_game_window;
        out.detail = "游戏窗口不存在或只有启动画面（游戏是否已运行？）";
        return out;
    }
    CaptureResult capture = bot.regions.capture_region(*window);
    if (!capture.ok()) {
        out.failure = ShotFailure::capture_failed;
        out.detail = "截取游戏窗口失败：" + capture.error;
        return out;
    }
    // Moved instead of copied, as the capture result is not used again.
    out.bgr = std::move(capture.image);
    return out;
}

void MainWindow::open_capture_dialog() {
    // An open dialog is brought to the front instead of building a second one, so its screenshots
    // and verdicts stay as they were.
    if (capture_dialog_ != nullptr) {
        capture_dialog_->show();
        capture_dialog_->raise();
        capture_dialog_->activateWindow();
        return;
    }
    CaptureDialogEnv env;
    env.images_dir = bot_->resources.get_app_dir() / "images" / "1080p";
    env.factory_dir = bot_->resources.get_internal_dir() / "images" / "1080p";
    // On the dialog's worker: refused while a run owns the game, as the F3 test is.
    env.take_screenshot = [bot = bot_, show = capture_show_screen_](const std::string& screen) {
        return take_dialog_screenshot(*bot, show, screen);
    };
    // Also called on the worker. It takes a fresh snapshot each time, so a verification uses the
    // settings in force when it starts. Without a calibration the threshold offset stays at 0.
    env.verify_settings = [bot = bot_] {
        VerifySettings v;
        v.config = bot->settings.snapshot();
        if (const auto calibration = bot->calibration.match_calibration()) {
            v.gray_threshold_offset = calibration->gray_threshold_offset;
        }
        return v;
    };
    capture_dialog_ = new CaptureDialog(std::move(env), this);
    // Closing frees the dialog together with the screenshots it holds.
    capture_dialog_->setAttribute(Qt::WA_DeleteOnClose);
    capture_dialog_->setWindowIcon(app_icon());
    capture_dialog_->show();
}

void MainWindow::toggle_log_panel() {
    (void)log_panel_.toggle_log_panel();
}

// Removes the oldest lines first and then appends the new text, so the box follows a log that is
// cut at its front. The text may hold several lines; each becomes a block of its own, and a line
// break at the very end adds no empty one.
void MainWindow::log_box_append(const std::string& text, std::size_t lines_removed) {
    if (log_box_ == nullptr) {
        return;
    }
    QTextDocument* document = log_box_->document();
    QTextCursor cursor(document);
    // Selects from the start over as many blocks as have to go, then deletes them in one step.
    // With lines A, B and C and one to remove, the selection ends at the start of B.
    if (lines_removed > 0) {
        cursor.movePosition(QTextCursor::Start);
        for (std::size_t i = 0; i < lines_removed; ++i) {
            // Fewer blocks are left than asked for, so the selection runs to the end and the box
            // is emptied.
            if (!cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor)) {
                cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
                break;
            }
        }
        cursor.removeSelectedText();
    }
    QTextCharFormat format;
    // The level is read once from the start of the text, so continuation lines get the colour of
    // the first line.
    format.setForeground(level_colour(display_level(text)));
    cursor.movePosition(QTextCursor::End);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // An empty document still counts one character, its closing paragraph mark. The first line
        // goes into that existing block; a new one would leave a blank line on top.
        const bool empty_document = document->characterCount() <= 1;
        if (!empty_document) {
            cursor.insertBlock();
        }
        cursor.insertText(q(line), format);
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    // Scrolls to the newest line, whatever part of the log was in view before.
    log_box_->moveCursor(QTextCursor::End);
    log_box_->ensureCursorVisible();
}

// The colours are ordered row by row: row 1, column 2 takes index 1 x 4 + 2 = 6. Cells that have
// not been built yet are skipped.
void MainWindow::set_skill_grid_colours(const std::array<std::string, 16>& colours) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            QLabel* cell = grid_labels_[r][c];
            if (cell != nullptr) {
                cell->setProperty("background", q(colours[static_cast<std::size_t>(r * 4 + c)]));
                apply_label_style(cell);
            }
        }
    }
}

std::optional<UiWindowSize> MainWindow::window_size() {
    // This is the inner size without the window frame, the same measure set_window_size works
    // with.
    return UiWindowSize{width(), height()};
}

void MainWindow::set_window_size(int width, int height) {
    // A request below the current minimum is raised to it. To get smaller, lower the minimum with
    // set_min_window_size first.
    resize(std::max(width, minimumWidth()), std::max(height, minimumHeight()));
}

void MainWindow::set_window_position(int x, int y) {
    move(x, y);
}

void MainWindow::set_min_window_size(int width, int height) {
    // Never smaller than what the window shows needs: a smaller window would clip panels.
    const QSize needed = content_minimum();
    // Each direction is raised on its own: a request for 1000 across becomes 1316, the width the
    // columns and margins need, while the height may stay as asked. Before the layout exists the
    // needed size is 0 and the request is used as it is.
    setMinimumSize(std::max(width, needed.width()), std::max(height, needed.height()));
}

// Adds what is needed while nobody is watching: the countdown banner, the tray icon and the
// schedule caption. It needs the main layout and the label from build_guard_bar.
void MainWindow::build_unattended_widgets() {
    auto* main = static_cast<QVBoxLayout*>(layout());
    // The after-run countdown: a banner above everything, hidden until a countdown runs; a
    // click on it cancels.
    after_run_banner_ = new QPushButton(this);
    after_run_banner_->setObjectName(QStringLiteral("btn_after_run"));
    after_run_banner_->setFont(ui_font(FontUse::section));
    after_run_banner_->setFixedHeight(40);
    after_run_banner_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: #0B0B0C; border: none;"
                       " border-radius: 8px; }")
            .arg(ui_color("yellow")));
    after_run_banner_->hide();
    connect(after_run_banner_, &QPushButton::clicked, this, [this] {
        // Tested at the click, because set_after_run_cancel can supply the function long after the
        // banner is built.
        if (after_run_cancel_) {
            after_run_cancel_();
        }
    });
    // Inserted at index 0, since the other panels are already in the layout.
    main->insertWidget(0, after_run_banner_);
    // On a desktop without a tray no icon is made, and show_desktop_notice then does nothing.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(app_icon(), this);
        tray_->setToolTip(QStringLiteral("Korvane"));
        tray_->show();
    }
    // The schedule's caption follows the settings.
    auto refresh = [this] {
        if (bot_ != nullptr && schedule_label_ != nullptr) {
            schedule_label_->setText(q(schedule_caption(bot_->settings)));
        }
    };
    // Called once directly, so the caption does not stay empty until the timer first fires.
    refresh();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, refresh);
    // Polling every two seconds picks up changes whichever way they reached the settings. The
    // timer belongs to the window and ends with it.
    timer->start(2000);
}

void MainWindow::show_desktop_notice(const std::string& title, const std::string& text) {
    if (tray_ != nullptr) {
        // The last argument asks for 10 seconds on display; the desktop may choose its own time.
        tray_->showMessage(q(title), q(text), app_icon(), 10000);
    }
}

// Called again for each change of the countdown's text; an empty text takes the banner away.
void MainWindow::show_after_run_countdown(const std::string& text) {
    if (after_run_banner_ == nullptr) {
        return;
    }
    after_run_banner_->setText(q(text));
    after_run_banner_->setVisible(!text.empty());
}

void MainWindow::set_after_run_cancel(std::function<void()> cancel) {
    // Replaces the function of the previous countdown. An empty one makes a click on the banner do
    // nothing.
    after_run_cancel_ = std::move(cancel);
}

// Goes through closeEvent like a close by the user, so the run is stopped and the settings are
// saved.
void MainWindow::request_close() {
    close();
}

// Opens a new view of the history as it stands now. Without a store the list stays empty, and the
// dialog shows an empty table and charts without records.
void MainWindow::open_history_dialog() {
    if (bot_ == nullptr) {
        return;
    }
    std::vector<history::RunRecord> records;
    if (history::RunHistory* store = bot_->recorder.store()) {
        // At most 200 runs are asked for, which also limits what the charts can draw from.
        records = store->list_runs(200);
    }
    // A new dialog is made on each call, so several can be open, each with the records of its own
    // moment. The window owns it, and closing it frees it.
    auto* dialog = new HistoryDialog(records, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowIcon(app_icon());
    dialog->show();
}

// Shows a box described by Win32 style flags and waits for the answer in a nested event loop, so
// it belongs on the UI thread. An answer other than Ok is reported as cancel.
int MainWindow::show_message_box(const std::string& title, const std::string& text,
                                 unsigned flags) {
    QMessageBox box;
    box.setWindowTitle(q(title));
    box.setText(q(text));
    // The second hexadecimal digit picks the icon and the lowest one the buttons. Flags of 0x31
    // split into 0x30, the warning icon, and 0x01, which is compared with kMbOkCancel below.
    switch (flags & 0xF0u) {
        case 0x10:
            box.setIcon(QMessageBox::Critical);
            break;
        case 0x20:
            box.setIcon(QMessageBox::Question);
            break;
        case 0x30:
            box.setIcon(QMessageBox::Warning);
            break;
        case 0x40:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    style_message_box(box, (flags & 0x0Fu) == platform::kMbOkCancel);
    box.setObjectName(QStringLiteral("message_box"));
    const int answer = box.exec();
    return answer == QMessageBox::Ok ? platform::kIdOk : platform::kIdCancel;
}

namespace {

// Looks through all descendants of root for a widget with this object name. It gives null when
// there is none, and the setters below then do nothing, so a wrong name goes unnoticed.
template <class T>
T* named(QWidget* root, std::string_view name) {
    return root->findChild<T*>(q(name));
}

}  // namespace

void MainWindow::set_label_text(std::string_view name, const std::string& text) {
    if (auto* label = named<QLabel>(this, name)) {
        label->setText(q(text));
    }
}

// An empty colour leaves the current one in place, so a caller can change the text and the
// background separately. It follows that this method cannot remove a background once it is set.
void MainWindow::set_label_colours(std::string_view name, const std::string& text_colour,
                                   const std::string& background_colour) {
    if (auto* label = named<QLabel>(this, name)) {
        if (!text_colour.empty()) {
            label->setProperty("text_colour", q(text_colour));
        }
        if (!background_colour.empty()) {
            label->setProperty("background", q(background_colour));
        }
        apply_label_style(label);
    }
}

void MainWindow::set_button_text(std::string_view name, const std::string& text) {
    if (auto* button = named<QPushButton>(this, name)) {
        button->setText(q(text));
    }
}

void MainWindow::set_button_colours(std::string_view name, const std::string& colour,
                                    const std::string& hover_colour) {
    if (auto* button = named<QPushButton>(this, name)) {
        // Both colours are replaced without a test for empty texts, unlike those of a label.
        button->setProperty("colour", q(colour));
        button->setProperty("hover_colour", q(hover_colour));
        apply_button_style(button);
    }
}

void MainWindow::set_button_enabled(std::string_view name, bool enabled) {
    if (auto* button = named<QPushButton>(this, name)) {
        button->setEnabled(enabled);
    }
}

void MainWindow::set_switch_state(std::string_view name, bool on) {
    if (auto* sw = named<ToggleSwitch>(this, name)) {
        // A change made here emits toggled but not clicked: the shared controls follow, while the
        // command for a user's flip does not run.
        sw->setChecked(on);
    }
}

// Hiding a frame changes the height the layout needs, but the window's minimum stays as it was
// until set_min_window_size is called again.
void MainWindow::set_frame_visible(std::string_view name, bool visible) {
    if (auto* frame = named<QFrame>(this, name)) {
        frame->setVisible(visible);
    }
}

}  // namespace korvane::ui

namespace korvane::ui {

// Builds the dialog once, hidden, during setup. Its entries therefore exist from the start and
// show_entry_problem can find their notes even if the dialog was never opened.
void MainWindow::build_unattended_dialog(Builders& b) {
    const ControlValues values = bot_->controls.snapshot();
    auto* dialog = new QDialog(this);
    unattended_dialog_ = dialog;
    dialog->setObjectName(QStringLiteral("unattended_dialog"));
    dialog->setWindowTitle(QStringLiteral("无人值守设置"));
    dialog->setWindowIcon(app_icon());
    dialog->setStyleSheet(QStringLiteral("QDialog#unattended_dialog { background: %1; }"
                                         "QComboBox { background: %2; color: %3;"
                                         " border: 1px solid %4; border-radius: 6px;"
                                         " padding: 2px 8px; }"
                                         "QComboBox QAbstractItemView { background: %2;"
                                         " color: %3; selection-background-color: %5; }")
                              .arg(ui_color("bg"), ui_color("panel_2"), ui_color("text"),
                                   ui_color("line"), ui_color("blue")));
    auto* main = new QVBoxLayout(dialog);
    main->setContentsMargins(18, 16, 18, 16);
    main->setSpacing(12);
    main->addWidget(b.label(QStringLiteral("无人值守设置"), FontUse::section));

    auto* form = new QGridLayout();
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(10);
    main->addLayout(form);
    int row = 0;
    // Puts caption, field, hint and an optional problem note into the four columns of the next
    // grid row. It advances the shared row counter, so the order of the calls is the order on
    // screen.
    auto add_row = [&](const char* caption, QWidget* field, const char* hint, QLabel* problem) {
        form->addWidget(b.label(QString::fromUtf8(caption), FontUse::small, ui_color("muted")), row,
                        0, Qt::AlignLeft | Qt::AlignVCenter);
        form->addWidget(field, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        form->addWidget(b.label(QString::fromUtf8(hint), FontUse::small, ui_color("muted_2")), row,
                        2, Qt::AlignLeft | Qt::AlignVCenter);
        if (problem != nullptr) {
            form->addWidget(problem, row, 3, Qt::AlignLeft | Qt::AlignVCenter);
        }
        ++row;
    };
    struct MinutesEntry {
        const char* name;
        const char* caption;
        const char* hint;
        const char* placeholder;
        std::string ControlValues::*field;
    };
    const MinutesEntry entries[] = {
        {"entry_stop_after", "定时停止", "分钟后停止运行（留空不限）", "不限",
         &ControlValues::entry_stop_after},
        {"entry_stop_at", "定点停止", "到此时间停止运行（24 小时制，留空不限）", "HH:MM",
         &ControlValues::entry_stop_at},
        {"entry_stall_minutes", "卡死检测", "分钟没有进度则进入恢复（0 关闭）", "",
         &ControlValues::entry_stall_minutes},
    };
    // Each entry is filled from the snapshot first and bound afterwards, so building it writes
    // nothing back.
    for (const MinutesEntry& e : entries) {
        QLineEdit* entry = b.entry(QString::fromUtf8(e.name), q(values.*e.field), 82, 30,
                                   QString::fromUtf8(e.placeholder));
        bind_entry(entry, e.field);
        add_row(e.caption, entry, e.hint, problem_label(b, entry));
    }

    auto* action = new QComboBox();
    action->setObjectName(QStringLiteral("combo_after_run"));
    action->setFont(ui_font(FontUse::body));
    action->setFixedHeight(30);
    action->setMinimumWidth(150);
    const std::pair<const char*, const char*> actions[] = {
        {"nothing", "不做任何操作"},
        {"close", "关闭 Korvane"},
        {"sleep", "电脑睡眠"},
        {"shutdown", "关闭电脑"},
    };
    for (const auto& [key, text] : actions) {
        // The visible text is for reading only; the key is stored as the item's data and is what
        // ends up in the settings.
        action->addItem(QString::fromUtf8(text), QString::fromUtf8(key));
    }
    // A value of the file that names no action is shown as it is and kept until changed.
    int current = action->findData(q(values.var_after_run_action));
    if (current < 0) {
        action->addItem(QStringLiteral("无法识别: %1").arg(q(values.var_after_run_action)),
                        q(values.var_after_run_action));
        current = action->count() - 1;
    }
    // Done before the signal is connected, so selecting the stored action is not taken for a
    // change by the user.
    action->setCurrentIndex(current);
    connect(action, &QComboBox::currentIndexChanged, this, [this, action](int index) {
        const std::string key = action->itemData(index).toString().toStdString();
        bot_->controls.update([key](ControlValues& v) { v.var_after_run_action = key; });
    });
    add_row("运行结束后", action, "任务完成或定时停止后，60 秒倒计时内可取消", nullptr);

    auto* hook_row = transparent_row();
    auto* hook_layout = new QHBoxLayout(hook_row);
    hook_layout->setContentsMargins(0, 0, 0, 0);
    hook_layout->setSpacing(8);
    // Starts empty and gets its masked text from show_webhook_masked further down. It is not
    // passed to bind_entry, because that would store the masked text as if it were an address.
    webhook_entry_ = b.entry(QStringLiteral("entry_webhook"), QString(), 340, 30);
    webhook_entry_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    webhook_entry_->installEventFilter(this);
    // textEdited fires for the user's typing but not for setText, so the masked form shown in the
    // entry does not reach the controls.
    connect(webhook_entry_, &QLineEdit::textEdited, this, [this](const QString& text) {
        bot_->controls.update(
            [typed = text.toStdString()](ControlValues& v) { v.entry_webhook_typed = typed; });
    });
    hook_layout->addWidget(webhook_entry_);
    QPushButton* clear = b.button(QStringLiteral("btn_clear_webhook"), QStringLiteral("清除"), 60,
                                  30, ui_color("red"), ui_color("red_hover"));
    connect(clear, &QPushButton::clicked, this, [this] {
        // Stores an empty string, not an absent value. That counts as a typed address and
        // overrides the stored one; with no value at all, show_webhook_masked would bring the
        // stored address back.
        bot_->controls.update([](ControlValues& v) { v.entry_webhook_typed = std::string(); });
        show_webhook_masked();
    });
    hook_layout->addWidget(clear);
    add_row("通知地址", hook_row, "运行结束时 POST 一条 JSON（留空不发送）",
            problem_label(b, webhook_entry_));
    show_webhook_masked();

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    QPushButton* done = b.button(QStringLiteral("btn_unattended_done"), QStringLiteral("完成"), 96,
                                 32, ui_color("blue"), ui_color("blue_hover"));
    // Accepting closes the dialog and emits finished, which is the signal the saving below is
    // connected to.
    connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(done);
    main->addLayout(buttons);
    // What was edited is kept as soon as the view closes (the guard bar's schedule follows).
    connect(dialog, &QDialog::finished, this, [this] {
        (void)bot_->settings.save_config();
        // Updates the caption at once instead of waiting up to two seconds for the timer.
        if (schedule_label_ != nullptr) {
            schedule_label_->setText(q(schedule_caption(bot_->settings)));
        }
    });
}

// Also reached from show_entry_problem, so it may be called while the dialog is already open; it
// is then brought to the front.
void MainWindow::open_unattended_dialog() {
    if (unattended_dialog_ == nullptr) {
        return;
    }
    unattended_dialog_->show();
    unattended_dialog_->raise();
    unattended_dialog_->activateWindow();
}

void MainWindow::show_webhook_masked() {
    // What the entry shows for the address in force: the typed one if any, else the stored one.
    const ControlValues values = bot_->controls.snapshot();
    const std::string address = values.entry_webhook_typed
                                    ? *values.entry_webhook_typed
                                    : bot_->settings.get_text("notify_webhook", "");
    // The trimmed text is handed on as a view into address, so address has to stay alive until the
    // masking is done.
    const std::string_view trimmed = trimmed_entry(address);
    const QString shown = trimmed.empty() ? QString() : q(mask_webhook_url(trimmed));
    // Blocking the signals keeps textChanged from hiding the entry's problem note, which should
    // stay until the user edits the text.
    const QSignalBlocker quiet(webhook_entry_);
    webhook_entry_->setText(shown);
    webhook_entry_->setPlaceholderText(QStringLiteral("http:// 或 https:// 地址，留空不发送"));
}

// Clears the masked text so that typing cannot mix with it. The address in force is not changed by
// this: leaving the entry without typing brings its masked form back.
void MainWindow::webhook_focus_in() {
    // A new address is typed into an empty entry; the one in force shows as the placeholder.
    const QString shown = webhook_entry_->text();
    const QSignalBlocker quiet(webhook_entry_);
    webhook_entry_->clear();
    // With no address in force the entry was empty, and the placeholder keeps the hint about the
    // expected form.
    if (!shown.isEmpty()) {
        webhook_entry_->setPlaceholderText(shown);
    }
}

void MainWindow::webhook_focus_out() {
    // Shows the masked form of a newly typed address, or of the earlier one if nothing was typed.
    // If the typed text was deleted again, the entry stays empty and its hint returns.
    show_webhook_masked();
}

}  // namespace korvane::ui
