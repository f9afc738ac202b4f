/*
 * Turns a list of run records into a ten-column table and two bar charts. The dialog's constructor
 * does the whole job once: it fills the rows in the order given, then cuts the first runs and the
 * last day totals into groups and hands these to the charts. Each chart keeps its own groups and
 * paints from them, so a repaint needs no record. The dialog keeps no records either, so runs
 * added later do not appear in a view that is already open.
 */
#include "ui/history_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/run_stats.h"
#include "support/time_format.h"
#include "ui/ui_style.h"

namespace korvane::ui {

namespace {

// The runs the per-run chart shows (the newest).
constexpr std::size_t kChartRuns = 20;
// The most day groups in the per-day chart; they are taken from the end of the day totals.
constexpr std::size_t kChartDays = 14;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The finished case breaks out of the switch, so the text stored with the record is shown; the
// other two states have a fixed text because the stored ending is not used for them.
QString ending_text(const history::RunRecord& r) {
    switch (r.state) {
        case history::RecordState::running:
            return QStringLiteral("运行中");
        case history::RecordState::unfinished:
            return QStringLiteral("未完成");
        case history::RecordState::finished:
            break;
    }
    return q(r.ending);
}

}  // namespace

// The minimum height of 170 leaves 170 - 56 = 114 pixels for the bars, after the title above and
// the labels below.
HistoryChart::HistoryChart(QString title, QWidget* parent)
    : QWidget(parent), title_(std::move(title)) {
    setMinimumHeight(170);
}

// Replaces all groups at once. update() only schedules a repaint, so this may be called before the
// chart is shown.
void HistoryChart::set_groups(std::vector<Group> groups) {
    groups_ = std::move(groups);
    update();
}

void HistoryChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(ui_color("panel")));
    const QColor text(ui_color("text"));
    const QColor muted(ui_color("muted"));
    const QColor race_colour(ui_color("blue"));
    const QColor buy_colour(ui_color("green"));
    p.setFont(ui_font(FontUse::small));
    p.setPen(text);
    p.drawText(QRect(10, 4, width() - 20, 20), Qt::AlignLeft | Qt::AlignVCenter, title_);
    // The legend, right-aligned.
    const int legend_y = 9;
    p.fillRect(QRect(width() - 150, legend_y, 10, 10), race_colour);
    p.setPen(muted);
    p.drawText(QRect(width() - 136, legend_y - 4, 50, 18), Qt::AlignLeft, QStringLiteral("跑图"));
    p.fillRect(QRect(width() - 80, legend_y, 10, 10), buy_colour);
    p.drawText(QRect(width() - 66, legend_y - 4, 50, 18), Qt::AlignLeft, QStringLiteral("买车"));

    // The plot keeps 36 pixels on the left for the scale, 10 on the right, 30 on top for the title
    // and legend, and 26 below for the group labels.
    const QRect area(36, 30, width() - 46, height() - 56);
    p.setPen(QColor(ui_color("line")));
    p.drawLine(area.bottomLeft(), area.bottomRight());
    if (groups_.empty()) {
        p.setPen(muted);
        p.drawText(area, Qt::AlignCenter, QStringLiteral("暂无记录"));
        return;
    }
    // Starting at 1 keeps the division in draw_bar defined when each group holds zeros. Both kinds
    // of bar share this one scale, so their heights can be compared.
    int top = 1;
    for (const Group& g : groups_) {
        top = std::max({top, g.races, g.cars_bought});
    }
    p.setPen(muted);
    p.drawText(QRect(0, area.top() - 6, 32, 14), Qt::AlignRight, QString::number(top));
    p.drawText(QRect(0, area.bottom() - 8, 32, 14), Qt::AlignRight, QStringLiteral("0"));
    const double slot = static_cast<double>(area.width()) / static_cast<double>(groups_.size());
    // A bar takes 32 % of its slot, held between 2 and 18 pixels. A plot 480 wide with 20 groups
    // has slots of 24 and bars of 7.68; with 5 groups the slot is 96 and the bar stops at 18.
    const double bar = std::max(2.0, std::min(18.0, slot * 0.32));
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        const Group& g = groups_[i];
        const double x = area.left() + slot * static_cast<double>(i) + slot / 2.0;
        auto draw_bar = [&](double left, int value, const QColor& colour) {
            // The largest value fills the plot: with top 10 and a height of 114, a value of 5
            // gives 57 pixels.
            const double h = area.height() * static_cast<double>(value) / top;
            p.fillRect(QRectF(left, area.bottom() - h, bar, h), colour);
        };
        // The two bars stand one pixel to each side of the slot's centre, which leaves a gap of
        // two between them.
        draw_bar(x - bar - 1, g.races, race_colour);
        draw_bar(x + 1, g.cars_bought, buy_colour);
        p.setPen(muted);
        p.drawText(QRectF(x - slot / 2.0, area.bottom() + 4, slot, 16), Qt::AlignHCenter, g.label);
    }
}

HistoryDialog::HistoryDialog(const std::vector<history::RunRecord>& records, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("history_dialog"));
    setWindowTitle(QStringLiteral("运行记录"));
    resize(980, 640);
    setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }"
                                 "QTableWidget { background: %3; color: %2; gridline-color: %4;"
                                 " border: none; }"
                                 "QHeaderView::section { background: %5; color: %6; border: none;"
                                 " padding: 4px; }")
                      .arg(ui_color("bg"), ui_color("text"), ui_color("panel"), ui_color("line"),
                           ui_color("panel_3"), ui_color("muted")));
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(16, 16, 16, 16);
    main->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("运行记录 (最近 %1 次)").arg(records.size()), this);
    title->setFont(ui_font(FontUse::section));
    main->addWidget(title);

    const QStringList headers = {QStringLiteral("开始时间"), QStringLiteral("时长"),
                                 QStringLiteral("任务"),     QStringLiteral("结束方式"),
                                 QStringLiteral("退出码"),   QStringLiteral("跑图"),
                                 QStringLiteral("每小时"),   QStringLiteral("买车"),
                                 QStringLiteral("恢复"),     QStringLiteral("最后一行")};
    table_ = new QTableWidget(static_cast<int>(records.size()), headers.size(), this);
    table_->setObjectName(QStringLiteral("table_history"));
    table_->setHorizontalHeaderLabels(headers);
    table_->verticalHeader()->setVisible(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setFont(ui_font(FontUse::small));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const history::RunRecord& r = records[i];
        const int row = static_cast<int>(i);
        // The cells must keep the order and number of the headers, because the loop below reads
        // one cell for each header. A run without an end time or exit code shows a dash there.
        const QString cells[] = {
            q(format_local_time(r.started_at, "%Y-%m-%d %H:%M")),
            r.ended_at ? q(format_elapsed(*r.ended_at - r.started_at)) : QStringLiteral("-"),
            r.kind == history::RunKind::template_test ? QStringLiteral("F3") : q(r.start_step),
            ending_text(r),
            r.exit_code ? QString::number(*r.exit_code) : QStringLiteral("-"),
            QString::number(r.races),
            QString::number(history::races_per_hour(r), 'f', 1),
            QString::number(r.cars_bought),
            QString::number(r.recoveries),
            q(r.final_line)};
        for (int c = 0; c < headers.size(); ++c) {
            // The table takes ownership of the item.
            table_->setItem(row, c, new QTableWidgetItem(cells[c]));
        }
    }
    // Done after the rows are filled, since the widths are measured from the contents.
    table_->resizeColumnsToContents();
    main->addWidget(table_, 1);

    auto* charts = new QHBoxLayout();
    charts->setSpacing(10);
    per_run_ = new HistoryChart(QStringLiteral("每次运行"), this);
    per_run_->setObjectName(QStringLiteral("chart_per_run"));
    per_day_ = new HistoryChart(QStringLiteral("每天"), this);
    per_day_->setObjectName(QStringLiteral("chart_per_day"));
    std::vector<HistoryChart::Group> runs;
    const std::size_t shown = std::min(records.size(), kChartRuns);
    // Counting down with i-- > 0 stays clear of unsigned wrap-around: 3 shown runs give the
    // indexes 2, 1, 0, and an empty history gives none.
    for (std::size_t i = shown; i-- > 0;) {  // oldest of them on the left
        runs.push_back({QString::number(records[i].id), records[i].races, records[i].cars_bought});
    }
    per_run_->set_groups(std::move(runs));
    std::vector<HistoryChart::Group> days;
    const auto totals = history::totals_by_day(records);
    // The test before the subtraction prevents an unsigned underflow: 20 totals start at index 6,
    // while 9 start at 0.
    for (std::size_t i = totals.size() > kChartDays ? totals.size() - kChartDays : 0;
         i < totals.size(); ++i) {
        // substr(5) drops the first five characters, so a day written 2024-05-17 is labelled
        // 05-17. A text shorter than five characters would throw.
        days.push_back({q(totals[i].day.substr(5)), totals[i].races, totals[i].cars_bought});
    }
    per_day_->set_groups(std::move(days));
    charts->addWidget(per_run_, 3);
    charts->addWidget(per_day_, 2);
    main->addLayout(charts);
}

}  // namespace korvane::ui
