#pragma once

// The guided capture of the user's own reference images, reached from the main window: the
// catalogue's images with their state, the one to take with its description and the
// factory example, a screenshot of the game window taken on demand, the rectangle (and the
// transparent parts of an alpha image) dragged on it or typed, a preview of the file as it
// will be written, saving with a backup, and the verification table on the screenshot.
// Screenshots and verifications run on a worker of the dialog, never on the bot's worker
// nor on the UI thread.

#include <QDialog>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "platform/platform.h"
#include "recognition/image_capture.h"
#include "recognition/image_verify.h"

class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableWidget;

namespace korvane::ui {

class CaptureCanvas;

// What a screenshot request gives back.
// stopped: F8 or a stop button ended the screenshot before the grab.
enum class ShotFailure { none, no_game_window, capture_failed, run_active, stopped };
struct DialogShot {
    cv::Mat bgr;  // the game window's client area, BGR; empty on failure
    ShotFailure failure = ShotFailure::none;
    std::string detail;  // the underlying reason, shown below the message
};

// The settings a verification searches under.
struct VerifySettings {
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    double gray_threshold_offset = 0.0;
};

struct CaptureDialogEnv {
    std::filesystem::path images_dir;   // the application's images/1080p
    std::filesystem::path factory_dir;  // the resource folder's images/1080p
    // A screenshot of the game window while it shows `screen` (ScreenInfo::id); called on
    // the dialog's worker thread.
    std::function<DialogShot(const std::string& screen)> take_screenshot;
    // Called on the dialog's worker thread; none: the built-in defaults.
    std::function<VerifySettings()> verify_settings;
};

// How far a catalogue image has come in this dialog.
enum class ImageState { factory, captured, verified, failed };
[[nodiscard]] QString image_state_text(ImageState state);

// Why a rectangle cannot be cut, checked before anything is written.
enum class RectProblem { none, no_screenshot, empty, outside_window, transparent_outside };
struct RectCheck {
    cv::Size window;  // the screenshot's size; empty without one
    platform::Rect rect;
    std::vector<platform::Rect> transparent;
};
[[nodiscard]] RectProblem check_capture_rect(const RectCheck& check);
// The message a user reads for a problem.
[[nodiscard]] QString rect_problem_text(RectProblem problem, const RectCheck& check);
[[nodiscard]] QString shot_failure_text(ShotFailure failure);
// A verification hint with its Chinese gist in front.
[[nodiscard]] QString hint_text(const std::string& hint);

class CaptureDialog final : public QDialog {
  public:
    explicit CaptureDialog(CaptureDialogEnv env, QWidget* parent = nullptr);
    ~CaptureDialog() override;
    CaptureDialog(const CaptureDialog&) = delete;
    CaptureDialog& operator=(const CaptureDialog&) = delete;

    // The commands, as the buttons call them (tests call them too).
    void select_image(const std::string& file);
    void take_screenshot();
    void save();
    void verify();
    void select_next();
    // The rectangle as typed or dragged, window pixels.
    void set_rect(const platform::Rect& rect);
    void add_transparent(const platform::Rect& rect);
    void clear_transparent();

    // A screenshot or verification is running on the worker.
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] std::string selected_file() const;
    [[nodiscard]] ImageState state_of(const std::string& file) const;
    [[nodiscard]] const std::optional<platform::Rect>& rect() const { return rect_; }
    [[nodiscard]] const std::vector<VerifyRow>& verify_rows() const { return rows_; }
    [[nodiscard]] const cv::Mat& screenshot() const { return shot_; }

  private:
    void build();
    void refresh_plan();
    void show_step();
    void update_preview();
    void show_rows();
    void set_message(const QString& text, const QString& colour);
    void set_busy(bool busy);
    // Runs `work` on the worker thread; the closure it returns runs on the UI thread.
    void run_job(std::function<std::function<void()>()> work);
    [[nodiscard]] const CaptureStep* step() const;

    CaptureDialogEnv env_;
    std::vector<CaptureStep> plan_;
    int selected_ = -1;
    std::map<std::string, ImageState> verified_;  // verdicts of this dialog's verifications
    cv::Mat shot_;                                // the screenshot of the selected image's screen
    std::string shot_screen_;
    // The last screenshot of every screen taken in the dialog: a verification searches them
    // all, so an image that is also found on a screen it must not match fails.
    std::map<std::string, cv::Mat> shots_;
    std::optional<platform::Rect> rect_;
    std::vector<platform::Rect> transparent_;
    std::vector<VerifyRow> rows_;
    bool busy_ = false;
    std::thread worker_;

    QListWidget* list_ = nullptr;
    QLabel* description_ = nullptr;
    QLabel* example_ = nullptr;
    CaptureCanvas* canvas_ = nullptr;
    QRadioButton* mode_image_ = nullptr;
    QRadioButton* mode_transparent_ = nullptr;
    QPushButton* clear_transparent_ = nullptr;
    QLabel* transparent_list_ = nullptr;
    QSpinBox* spins_[4] = {};
    QLabel* preview_ = nullptr;
    QLabel* preview_caption_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* shoot_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* verify_ = nullptr;
    QPushButton* next_ = nullptr;
    QTableWidget* table_ = nullptr;
};

}  // namespace korvane::ui
