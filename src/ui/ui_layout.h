#pragma once

// The main window: task cards, the flow settings panel, the guard settings bar, the run
// status bar, the log header, the calibration bar and the log area with the large stop button,
// in the dark style. It is the bot's window (the UiPort): ui_call posts to the Qt event loop,
// and the core's notifications reach its widgets by their names.

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/widget_window.h"
#include "diagnostics/log_panel.h"
#include "settings/control_values.h"
#include "ui/capture_dialog.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QCheckBox;
class QDialog;
class QFrame;
class QGridLayout;

namespace korvane {
class KorvaneBot;
}

namespace korvane::ui {

class ToggleSwitch;
class CaptureDialog;

inline constexpr int kWindowWidth = 1480;
inline constexpr int kWindowHeight = 800;
inline constexpr int kMinWindowWidth = 1320;
inline constexpr int kMinWindowHeight = 760;
inline constexpr double kWindowOpacity = 0.98;

// The number a next-step entry holds after it loses the focus: its decimal digits (full-width
// ones too) read as a whole number and limited to 1..3; the default when no digit is left.
[[nodiscard]] std::string normalize_step_text(std::string_view text, int default_step);

// Column widths of a grid `total` pixels wide: each column gets its minimum, and what is left
// is shared by the columns' weights (the last column takes the rounding).
struct ColumnShare {
    int minimum;
    int weight;
};
[[nodiscard]] std::vector<int> share_columns(int total, const std::vector<ColumnShare>& columns);

// The capture dialog's screenshot of the game window while it shows `screen`: it claims the
// run for its length (refused while a run or the F3 test is live; F8 ends it before the grab)
// and changes nothing of the bot. On the dialog's worker.
[[nodiscard]] DialogShot take_dialog_screenshot(KorvaneBot& bot,
                                                const std::function<void(const std::string&)>& show,
                                                const std::string& screen);

class MainWindow final : public QWidget, public WidgetWindow {
  public:
    // The top-level window with its title, size, opacity and icon; the content comes with
    // setup_ui once the bot (and so the settings) exists.
    MainWindow();
    ~MainWindow() override;

    // Builds every widget with its initial value from `bot`'s settings and binds the
    // commands to `bot`. Once, on the UI thread.
    void setup_ui(KorvaneBot& bot);
    // Posted calls are dropped from here on (the bot is going away).
    void close_port();

    // The commands, as the widgets call them (tests call them too).
    void normalize_step_entry(QLineEdit* entry, int default_step);
    void toggle_log_panel();
    // Opens the guided capture of the reference images (the button at the calibration bar's
    // right end), or raises it when it is open already.
    void open_capture_dialog();
    // Puts a screen of the game on display before a capture screenshot, where the platform
    // can do that (the simulated game); none for a real game. Before open_capture_dialog.
    void set_capture_show_screen(std::function<void(const std::string& screen)> fn);
    [[nodiscard]] CaptureDialog* capture_dialog() const;

    // UiPort.
    void ui_call(std::function<void()> fn) override;
    void ui_call_later(int delay_ms, std::function<void()> fn) override;
    void log_box_append(const std::string& text, std::size_t lines_removed) override;
    void set_skill_grid_colours(const std::array<std::string, 16>& colours) override;
    std::optional<UiWindowSize> window_size() override;
    void set_window_size(int width, int height) override;
    void set_window_position(int x, int y) override;
    void set_min_window_size(int width, int height) override;
    int show_message_box(const std::string& title, const std::string& text,
                         unsigned flags) override;
    // Unattended runs: the tray notice, the after-run banner, closing after the run.
    void show_desktop_notice(const std::string& title, const std::string& text) override;
    void show_after_run_countdown(const std::string& text) override;
    void set_after_run_cancel(std::function<void()> cancel) override;
    void request_close() override;
    // Opens the "运行记录" view over the run history.
    void open_history_dialog();
    // Shows the unattended run's settings (the schedule, the stall watchdog, the after-run
    // action and the webhook), built with the window and kept while it is open.
    void open_unattended_dialog();

    void show_entry_problem(std::string_view entry, const std::string& reason) override;

    // The smallest size that shows every panel whole, as the window is now (log area shown or
    // collapsed); the window's minimum never goes below it.
    [[nodiscard]] QSize content_minimum();

    [[nodiscard]] const LogPanel& log_panel() const { return log_panel_; }

  protected:
    void set_label_text(std::string_view name, const std::string& text) override;
    void set_label_colours(std::string_view name, const std::string& text_colour,
                           const std::string& background_colour) override;
    void set_button_text(std::string_view name, const std::string& text) override;
    void set_button_colours(std::string_view name, const std::string& colour,
                            const std::string& hover_colour) override;
    void set_button_enabled(std::string_view name, bool enabled) override;
    void set_switch_state(std::string_view name, bool on) override;
    void set_frame_visible(std::string_view name, bool visible) override;

  private:
    struct Builders;
    void build_top_row(QWidget* parent, Builders& b);
    void build_guard_bar(QWidget* parent, Builders& b);
    void build_run_status_bar(QWidget* parent, Builders& b);
    void build_log_area(QWidget* parent, Builders& b);
    void bind_entry(QLineEdit* entry, std::string ControlValues::*field);
    // What the stop buttons do: the stop, and the after-run countdown cancelled.
    void stop_from_window();
    void bind_switch(ToggleSwitch* sw, bool ControlValues::*field, void (*command)(KorvaneBot&));
    void apply_label_style(QLabel* label);
    void apply_button_style(QPushButton* button);
    QLabel* problem_label(Builders& b, QLineEdit* entry);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Gives the top row's columns their shares of the current width.
    void share_top_row();

    KorvaneBot* bot_ = nullptr;
    LogPanel log_panel_;
    std::shared_ptr<std::atomic<bool>> open_;
    QPlainTextEdit* log_box_ = nullptr;
    QGridLayout* top_grid_ = nullptr;
    QLabel* grid_labels_[4][4] = {};
    std::map<QObject*, int> step_entries_;  // next-step entry -> its default
    QPointer<CaptureDialog> capture_dialog_;
    std::function<void(const std::string& screen)> capture_show_screen_;
    // Unattended runs (see build_unattended_widgets).
    void build_unattended_widgets();
    QSystemTrayIcon* tray_ = nullptr;
    QPushButton* after_run_banner_ = nullptr;
    std::function<void()> after_run_cancel_;
    QLabel* schedule_label_ = nullptr;
    void build_unattended_dialog(Builders& b);
    // The webhook's entry never shows a stored address whole: it shows it masked, is empty
    // while the user types a new one, and shows the old one masked again when left alone.
    void webhook_focus_in();
    void webhook_focus_out();
    void show_webhook_masked();
    QDialog* unattended_dialog_ = nullptr;
    QLineEdit* webhook_entry_ = nullptr;
};

}  // namespace korvane::ui
