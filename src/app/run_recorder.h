#pragma once

// The record each run leaves in the run history: begun when the run starts, brought up to
// date when a task ends or a recovery starts, completed when the run ends. The figures come
// from the run's counters, its clocks and the window's values.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/run_control.h"
#include "app/run_stats.h"
#include "flows/run_counters.h"
#include "history/run_history.h"
#include "settings/control_values.h"
#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

// Where a run's figures are read.
struct RunFigureSources {
    const RunCounters& counters;
    RunStats& stats;
    SharedControlValues& controls;
};

class RunRecorder {
  public:
    // Opens (creates, repairs) the history at `db_path`; without one the runs go unrecorded
    // (the store has logged why).
    RunRecorder(Clock& clock, LogSink& log, const std::filesystem::path& db_path,
                RunFigureSources sources);

    // The hooks of run control (RunHooks::on_run_begun and so on).
    void run_begun(const RunStartInfo& info, const std::filesystem::path& diagnostic_folder);
    void progress_made();
    void run_ended(const RunEndInfo& info);

    // The store (none when it could not be opened).
    [[nodiscard]] history::RunHistory* store() { return store_.get(); }
    // The record of the current run, or of the run that ended last.
    [[nodiscard]] std::optional<history::RunRecord> current() const;

  private:
    // The current figures into `record` (mutex_ held).
    void fill_figures(history::RunRecord& record) const;

    Clock& clock_;
    LogSink& log_;
    RunFigureSources sources_;
    std::unique_ptr<history::RunHistory> store_;
    mutable std::mutex mutex_;  // guards record_
    std::optional<history::RunRecord> record_;
    bool write_failed_logged_ = false;
};

}  // namespace korvane
