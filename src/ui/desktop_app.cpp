#include "ui/desktop_app.h"

#include <QApplication>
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

namespace korvane::ui {

int run_desktop_window(int& argc, char** argv, const DesktopOptions& options) {
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Korvane"));
    app.setWindowIcon(app_icon());
    apply_application_font(app);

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
            view->move(window.x() + 40, window.y() + 40);
            view->show();
        }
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
                        window.ui_call([] { QApplication::quit(); });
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
