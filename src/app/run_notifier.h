#pragma once

// The notices of an unattended run: when it ends (and, when the settings ask for them, when a
// task ends or a recovery starts) a desktop notice through the window and a small JSON
// document POSTed to the user's webhook. The webhook is sent on a thread of its own, with a
// time-out and a few tries, so neither the stop sequence nor the next task waits for it. The
// webhook's address may hold a token: it is never logged in full.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "history/run_record.h"
#include "platform/http_poster.h"
#include "settings/config.h"
#include "settings/webhook_url.h"
#include "support/clock.h"
#include "support/log_sink.h"
#include "support/ui_port.h"

namespace korvane {

enum class NoticeEvent { run_ended, task_ended, recovery_started };

[[nodiscard]] const char* notice_event_name(NoticeEvent event);

// The document POSTed for `event`: {"event", "app", "record": the run's figures, "ending",
// "line"}.
[[nodiscard]] std::string notice_payload(NoticeEvent event, const history::RunRecord& record,
                                         std::string_view detail);
// The desktop notice's title and text.
struct NoticeText {
    std::string title;
    std::string text;
};
[[nodiscard]] NoticeText notice_text(NoticeEvent event, const history::RunRecord& record,
                                     std::string_view detail);

// How the webhook is tried.
struct WebhookPolicy {
    double timeout_seconds = 10.0;  // per try
    int tries = 3;
    double first_pause_seconds = 2.0;  // doubled after each failed try
};

class RunNotifier {
  public:
    // `wait_clock` paces the tries (real time, whatever clock the run is on). The settings
    // are read at each notice: "notify_webhook" (""), "notify_on_task_end" (false),
    // "notify_on_recovery" (false), "notify_desktop" (true).
    RunNotifier(const Settings& settings, LogSink& log, UiPort& ui, platform::HttpPoster& poster,
                Clock& wait_clock, WebhookPolicy policy = {});
    // Sends what is queued, one try each, and ends the thread.
    ~RunNotifier();
    RunNotifier(const RunNotifier&) = delete;
    RunNotifier& operator=(const RunNotifier&) = delete;

    // Any thread; returns at once. Task and recovery notices only when their setting is on.
    void notify(NoticeEvent event, const history::RunRecord& record, std::string detail);

    // Waits until every queued webhook has been sent or given up (tests).
    void wait_idle();

  private:
    struct Job {
        WebhookUrl url;
        std::string body;
        std::string event;
    };
    void sender();

    const Settings& settings_;
    LogSink& log_;
    UiPort& ui_;
    platform::HttpPoster& poster_;
    Clock& wait_clock_;
    WebhookPolicy policy_;

    std::mutex mutex_;  // guards the queue and the flags
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool closing_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace korvane
