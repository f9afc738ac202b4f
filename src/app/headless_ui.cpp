/*
 * Runs posted calls one after another on a loop thread that stands in for a window's UI thread,
 * and prints log text and status lines to a stream. Other threads hand over work through the queue
 * and the timer list, both guarded by the mutex; the labels and the status flag have no lock and
 * belong to the loop thread once it runs. After each call the loop prints a status line if a
 * watched label changed. start() must come before call_and_wait() for its function to run, and
 * quit() is final.
 */
#include "app/headless_ui.h"

#include <exception>
#include <future>

namespace korvane {

namespace {

// The labels that make a new status line, and the ones only shown in it.
constexpr std::string_view kWatched[] = {widget::kRunState, widget::kRuntimeTask,
                                         widget::kRuntimeProgress, widget::kRuntimeLoop};

}  // namespace

HeadlessUi::HeadlessUi(Clock& clock, std::ostream& out, bool tick_in_real_time)
    : clock_(clock), out_(out), tick_in_real_time_(tick_in_real_time) {
    // The window starts as an ended run leaves it.
    show_run_state(RunState::idle);
    // Setting the idle labels can mark the status as changed; clearing the mark keeps the first
    // posted call from printing a line for it.
    status_dirty_ = false;
}

HeadlessUi::~HeadlessUi() {
    quit();
}

void HeadlessUi::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // quitting_ is never set back, so a start after quit() does nothing, like a second start.
    if (loop_thread_.joinable() || quitting_) {
        return;
    }
    loop_thread_ = std::thread([this] { loop(); });
    if (tick_in_real_time_) {
        tick_thread_ = std::thread([this] { tick_loop(); });
    }
}

void HeadlessUi::quit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quitting_ = true;
        // Normally the loop itself stops accepting once its queue is empty. With no loop thread
        // that would never happen, so it is done here.
        if (!loop_thread_.joinable()) {
            accepting_ = false;
        }
    }
    wake_.notify_all();
    // Joining means quit() must not be called from a posted function, as the loop thread would
    // then wait for itself.
    if (loop_thread_.joinable()) {
        loop_thread_.join();
    }
    if (tick_thread_.joinable()) {
        tick_thread_.join();
    }
}

void HeadlessUi::call_and_wait(std::function<void()> fn) {
    // The promise is shared because std::function needs a copyable callable and a promise can only
    // be moved.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_ || !loop_thread_.joinable()) {
            return;
        }
        queue_.push_back([fn = std::move(fn), done] {
            // Any exception is swallowed here so that set_value() is reached; otherwise the caller
            // would wait on.
            try {
                fn();
            } catch (...) {
            }
            done->set_value();
        });
    }
    wake_.notify_all();
    finished.wait();
}

void HeadlessUi::ui_call(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_) {
            return;
        }
        queue_.push_back(std::move(fn));
    }
    wake_.notify_all();
}

void HeadlessUi::ui_call_later(int delay_ms, std::function<void()> fn) {
    // The due time is in clock seconds: at 12.0 a delay of 500 ms gives 12.5.
    const double due = clock_.now() + delay_ms / 1000.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_ || quitting_) {
            return;
        }
        timers_.push_back({due, std::move(fn)});
    }
    wake_.notify_all();
}

void HeadlessUi::loop() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                // Queued calls come before the quit test, so quitting drains the queue, including
                // what those calls post. Timers come after it and are dropped.
                if (!queue_.empty()) {
                    fn = std::move(queue_.front());
                    queue_.pop_front();
                    break;
                }
                if (quitting_) {
                    accepting_ = false;
                    timers_.clear();
                    return;
                }
                if (!timers_.empty()) {
                    const double now = clock_.now();
                    // Takes the first due timer in the order of posting, not the one due earliest,
                    // and one per pass so that newly queued calls get their turn in between.
                    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                        if (it->due <= now) {
                            fn = std::move(it->fn);
                            timers_.erase(it);
                            break;
                        }
                    }
                    if (fn) {
                        break;
                    }
                }
                // There is no timeout for the next timer: a due one is noticed when a post, quit()
                // or the tick thread wakes the loop.
                wake_.wait(lock);
            }
        }
        try {
            fn();
        } catch (const std::exception&) {
            // A failing UI call is dropped, as a window would drop it.
        }
        print_status_if_changed();
    }
}

void HeadlessUi::tick_loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quitting_) {
                return;
            }
        }
        // The quit flag is read between sleeps, so quit() can wait about a quarter of a second for
        // this thread.
        clock_.sleep(0.25);
        wake_.notify_all();
    }
}

void HeadlessUi::log_box_append(const std::string& text, std::size_t lines_removed) {
    (void)lines_removed;
    out_ << text;
    out_.flush();
}

void HeadlessUi::set_label_text(std::string_view name, const std::string& text) {
    std::string key(name);
    auto it = labels_.find(key);
    if (it == labels_.end() || it->second != text) {
        labels_[key] = text;
        // The two time labels are not watched; they change as time passes and would otherwise
        // print a line at each update.
        for (const std::string_view watched : kWatched) {
            if (key == watched) {
                status_dirty_ = true;
            }
        }
    }
}

int HeadlessUi::show_message_box(const std::string& title, const std::string& text,
                                 unsigned flags) {
    (void)flags;
    out_ << "[" << title << "] " << text << "\n[" << title << "] 无界面运行：视为已点击“确定”。\n";
    out_.flush();
    return 1;
}

void HeadlessUi::show_desktop_notice(const std::string& title, const std::string& text) {
    // Without a window there is no tray icon to show the notice; its text repeats what the
    // log has just printed, so only the title is said, with the fact that nothing is shown
    // (the webhook, where one is set, still goes out).
    (void)text;
    out_ << "[" << title << "] 无界面运行：没有桌面通知。\n";
    out_.flush();
}

std::string HeadlessUi::status_line() const {
    auto get = [this](std::string_view name) {
        auto it = labels_.find(std::string(name));
        return it == labels_.end() ? std::string() : it->second;
    };
    return "[状态] " + get(widget::kRunState) + " | 当前任务 " + get(widget::kRuntimeTask) +
           " | 任务进度 " + get(widget::kRuntimeProgress) + " | 大循环 " +
           get(widget::kRuntimeLoop) + " | 本任务耗时 " + get(widget::kRuntimeTaskTime) +
           " | 总运行时间 " + get(widget::kRuntimeTotalTime);
}

void HeadlessUi::print_status_if_changed() {
    // Checked once per finished call, so several label changes within one call give a single line.
    if (!status_dirty_) {
        return;
    }
    status_dirty_ = false;
    out_ << status_line() << "\n";
    out_.flush();
}

}  // namespace korvane
