#include "ui/desktop_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "app/korvane_bot.h"
#include "platform/desktop_hotkeys.h"
#include "ui/app_icon.h"
#include "ui/sim_view.h"
#include "ui/ui_layout.h"
#include "ui/ui_style.h"
#include "ui/window_placement.h"

namespace korvane::ui {

namespace {

// The main window centred on the screen it opened on, the simulated game's view beside it.
void place_on_screen(MainWindow& window, SimView* view) {
    QApplication::processEvents();  // the frames are known once the windows are mapped
    const QScreen* screen = window.screen();
    if (screen == nullptr) {
        return;
    }
    const QRect frame = window.frameGeometry();
    const QRect inner = window.geometry();
    PlacementInput in;
    in.available = screen->availableGeometry();
    in.frame = QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                        frame.right() - inner.right(), frame.bottom() - inner.bottom());
    in.main_size = window.size();
    in.main_minimum = window.minimumSize();
    if (view != nullptr) {
        in.view = SimView::kLargestSize;
    }
    const Placement p = place_windows(in);
    window.resize(p.main_size);
    window.move(p.main_position);
    if (view != nullptr) {
        view->setFixedSize(p.view_size);
        view->move(p.view_position);
    }
}

// Screen coordinates are physical pixels everywhere (the process is DPI aware, see
// prepare_process): Qt's own scaling would make the window's sizes device-independent and
// its positions another unit than the game's, so it is switched off before Qt starts.
void disable_toolkit_scaling() {
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
}

void set_up_application(QApplication& app) {
    app.setApplicationName(QStringLiteral("Korvane"));
    app.setWindowIcon(app_icon());
    apply_application_font(app);
}

}  // namespace

void show_already_running(int& argc, char** argv, const std::filesystem::path& app_dir) {
    disable_toolkit_scaling();
    QApplication app(argc, argv);
    set_up_application(app);
    QMessageBox box;
    box.setObjectName(QStringLiteral("already_running_box"));
    box.setWindowTitle(QStringLiteral("Korvane 已在运行"));
    box.setIcon(QMessageBox::Information);
    box.setText(QStringLiteral("Korvane 已在这个文件夹中运行：\n\n%1\n\n"
                               "同一个文件夹只能运行一个 Korvane（两个同时运行会一起操作游戏）。"
                               "本次启动不做任何操作，直接退出。")
                    .arg(QString::fromStdU16String(app_dir.u16string())));
    style_message_box(box, /*with_cancel=*/false);
    box.exec();
}

int run_desktop_window(int& argc, char** argv, const DesktopOptions& options) {
    disable_toolkit_scaling();
    QApplication app(argc, argv);
    set_up_application(app);

    MainWindow window;
    // The grab conflicts of the listener are reported in the log once the bot is there.
    KorvaneBot* bot_for_reports = nullptr;
    std::unique_ptr<platform::HotkeyListener> hotkeys =
        platform::make_desktop_hotkeys([&window, &bot_for_reports](const std::string& line) {
            window.ui_call([&bot_for_reports, line] {
                if (bot_for_reports != nullptr) {
                    bot_for_reports->log(line, "WARN");
                }
            });
        });
    platform::Platform bundle = options.platform;
    platform::Platform with_keys{bundle.clock, bundle.screen, bundle.input,   bundle.windows,
                                 *hotkeys,     bundle.system, bundle.detector};
    std::unique_ptr<SimView> view;
    int status = 0;
    {
        KorvaneBot bot(with_keys, window, options.app_dir, options.internal_dir, std::cout);
        bot_for_reports = &bot;
        window.setup_ui(bot);
        window.set_capture_show_screen(options.show_screen);
        window.show();
        if (options.simulated_screen != nullptr) {
            view = std::make_unique<SimView>(*options.simulated_screen);
            // The view never keeps the program alive once the main window is closed.
            view->setAttribute(Qt::WA_QuitOnClose, false);
            view->show();
        }
        place_on_screen(window, view.get());
        if (options.start_task) {
            const std::string task = *options.start_task;
            window.ui_call([&bot, task] { bot.start_from_command_line(task); });
        }
        // A signal closes the window from the event loop; the watcher ends with the window.
        std::atomic<bool> closing{false};
        std::atomic<int> signal_status{0};
        std::thread watcher;
        if (options.host != nullptr) {
            watcher = std::thread([&] {
                for (;;) {
                    const platform::Wake wake = options.host->wait();
                    if (closing.load() || wake == platform::Wake::kError) {
                        return;
                    }
                    if (wake == platform::Wake::kInterrupt || wake == platform::Wake::kTerminate) {
                        signal_status = platform::interrupt_exit_status(wake);
                        // Closing saves the edits and stops the run, as the user's close.
                        window.ui_call([&window] {
                            window.close();
                            QApplication::quit();
                        });
                    }
                }
            });
        }
        status = app.exec();
        closing = true;
        if (watcher.joinable()) {
            options.host->post_run_finished();
            watcher.join();
        }
        if (signal_status.load() != 0) {
            status = signal_status.load();
        }
        bot.shutdown();
        window.close_port();
        view.reset();
    }
    hotkeys->stop();
    return status;
}

}  // namespace korvane::ui
