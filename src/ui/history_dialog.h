#pragma once

// The "运行记录" view: the last runs of the run history in a table, and a small chart of the
// races and purchases per run and per day. It only reads the history.

#include <QDialog>
#include <QWidget>
#include <vector>

#include "history/run_record.h"

class QTableWidget;

namespace korvane::ui {

// Two bars per group (races, purchases), one group per run or per day, drawn with QPainter.
class HistoryChart final : public QWidget {
  public:
    struct Group {
        QString label;
        int races = 0;
        int cars_bought = 0;
    };
    HistoryChart(QString title, QWidget* parent = nullptr);
    void set_groups(std::vector<Group> groups);
    [[nodiscard]] const std::vector<Group>& groups() const { return groups_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString title_;
    std::vector<Group> groups_;
};

class HistoryDialog final : public QDialog {
  public:
    // `records`: newest first, as the store lists them.
    explicit HistoryDialog(const std::vector<history::RunRecord>& records,
                           QWidget* parent = nullptr);

    [[nodiscard]] QTableWidget* table() const { return table_; }
    [[nodiscard]] HistoryChart* per_run() const { return per_run_; }
    [[nodiscard]] HistoryChart* per_day() const { return per_day_; }

  private:
    QTableWidget* table_ = nullptr;
    HistoryChart* per_run_ = nullptr;
    HistoryChart* per_day_ = nullptr;
};

}  // namespace korvane::ui
