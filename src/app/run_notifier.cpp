/*
 * Turns run events into a desktop notice and a queued webhook. notify works on the caller's
 * thread: it checks the settings, hands the desktop notice to the UI port and appends a finished
 * Job to queue_. The sender thread takes jobs oldest first and does the slow posting outside the
 * lock. mutex_ guards queue_, busy_ and closing_; wake_ tells the sender of work or closing, and
 * idle_ tells wait_idle that a job is done. The destructor joins the thread, so the sender drains
 * the queue before the members go away.
 */
#include "app/run_notifier.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "support/json_write.h"

namespace korvane {

namespace {

// At most this many webhooks wait; a newer notice pushes out the oldest.
constexpr std::size_t kMaxQueued = 16;

}  // namespace

const char* notice_event_name(NoticeEvent event) {
    switch (event) {
        case NoticeEvent::run_ended:
            return "run_ended";
        case NoticeEvent::task_ended:
            return "task_ended";
        case NoticeEvent::recovery_started:
            return "recovery_started";
    }
    // Only a value outside the three enumerators gets here.
    return "run_ended";
}

std::string notice_payload(NoticeEvent event, const history::RunRecord& record,
                           std::string_view detail) {
    // The ordered type keeps keys in insertion order, so the document follows the order of the
    // assignments below.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["event"] = notice_event_name(event);
    j["app"] = "Korvane";
    nlohmann::ordered_json figures = history::record_to_json(record);
    // The folder names the user's disk; it stays on the machine.
    figures.erase("diagnostic_folder");
    j["record"] = std::move(figures);
    j["ending"] = record.ending;
    j["line"] = std::string(detail);
    return json_dump_line(j);
}

NoticeText notice_text(NoticeEvent event, const history::RunRecord& record,
                       std::string_view detail) {
    switch (event) {
        case NoticeEvent::task_ended:
            return {"Korvane: 任务结束", std::string(detail)};
        case NoticeEvent::recovery_started:
            return {"Korvane: 开始恢复", std::string(detail)};
        case NoticeEvent::run_ended:
            break;
    }
    return {"Korvane: 运行结束", fmt::format("{}\n跑图 {} 次，买车 {} 辆，恢复 {} 次", detail,
                                             record.races, record.cars_bought, record.recoveries)};
}

// The thread starts in the initializer list, and thread_ is declared last so that the mutex, queue
// and flags exist before sender uses them. Keep it last when adding members.
RunNotifier::RunNotifier(const Settings& settings, LogSink& log, UiPort& ui,
                         platform::HttpPoster& poster, Clock& wait_clock, WebhookPolicy policy)
    : settings_(settings),
      log_(log),
      ui_(ui),
      poster_(poster),
      wait_clock_(wait_clock),
      policy_(policy),
      thread_([this] { sender(); }) {}

RunNotifier::~RunNotifier() {
    {
        // Setting the flag under the lock keeps the sender from missing it between testing its
        // wait condition and falling asleep.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void RunNotifier::notify(NoticeEvent event, const history::RunRecord& record, std::string detail) {
    // A run_ended notice matches neither condition, so no event setting can hold it back.
    if ((event == NoticeEvent::task_ended && !settings_.get_bool("notify_on_task_end", false)) ||
        (event == NoticeEvent::recovery_started &&
         !settings_.get_bool("notify_on_recovery", false))) {
        return;
    }
    if (settings_.get_bool("notify_desktop", true)) {
        // The text is built now and copied into the callback, which therefore does not depend on
        // the caller's record staying alive.
        const NoticeText text = notice_text(event, record, detail);
        ui_.ui_call([this, text] { ui_.show_desktop_notice(text.title, text.text); });
    }
    const std::string setting = settings_.get_text("notify_webhook", "");
    if (setting.empty()) {
        return;
    }
    auto url = parse_webhook_url(setting);
    if (!url) {
        settings_.warn_once("notify_webhook",
                            fmt::format("[Notify] notify_webhook 只支持 http:// 或 https:// 地址，"
                                        "已忽略: {}",
                                        mask_webhook_url(setting)));
        return;
    }
    // The body is rendered here, so later changes to the record do not alter a webhook that is
    // still waiting.
    Job job{std::move(*url), notice_payload(event, record, detail), notice_event_name(event)};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            return;
        }
        // A job the sender has already taken is no longer in the queue and does not count towards
        // the limit.
        if (queue_.size() >= kMaxQueued) {
            queue_.pop_front();
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void RunNotifier::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough: the sender pops a job before posting it, and busy_, set under
    // the same lock as the pop, covers that span.
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void RunNotifier::sender() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // Testing the queue rather than closing_ lets jobs left at closing still be posted
            // before the thread ends.
            if (queue_.empty()) {
                return;  // closing, nothing left
            }
            job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        double pause = policy_.first_pause_seconds;
        std::string error;
        bool delivered = false;
        // A policy of 0 or fewer tries still gets one. With the defaults the sequence is post,
        // wait 2 seconds, post, wait 4 seconds, post, give up.
        for (int attempt = 1; attempt <= std::max(1, policy_.tries); ++attempt) {
            const platform::HttpPostResult result =
                poster_.post(platform::HttpPost{.url = job.url.url,
                                                .body = job.body,
                                                .content_type = "application/json; charset=utf-8",
                                                .timeout_seconds = policy_.timeout_seconds},
                             cancel_);
            if (result.delivered) {
                delivered = true;
                break;
            }
            error = result.error;
            bool closing = false;
            {
                // The flag is read again after each failed try, so closing gives up the job's
                // remaining tries and their pauses.
                std::lock_guard<std::mutex> lock(mutex_);
                closing = closing_;
            }
            if (closing || attempt >= policy_.tries) {
                break;
            }
            wait_clock_.sleep(pause);
            pause *= 2.0;
        }
        if (delivered) {
            log_.log(fmt::format("[Notify] 已发送通知 {} 到 {}", job.event, job.url.masked),
                     "DEBUG");
        } else {
            log_.log(fmt::format("[Notify] 通知 {} 发送到 {} 失败: {}", job.event, job.url.masked,
                                 error),
                     "WARN");
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Cleared after the outcome is logged, so that line is already written when wait_idle
            // returns.
            busy_ = false;
        }
        idle_.notify_all();
    }
}

}  // namespace korvane
