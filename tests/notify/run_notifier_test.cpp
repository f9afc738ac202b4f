// The run's notices: the webhook received by a small HTTP server on 127.0.0.1 with the
// run's figures, a server that hangs or refuses never holding up the run's end, the token of
// the address in no log line, and the addresses the setting accepts.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/run_control.h"
#include "app/run_notifier.h"
#include "app/run_rig.h"
#include "notify/loopback_server.h"

namespace korvane {
namespace {

using notify_test::LoopbackServer;
using notify_test::refusing_port;

constexpr const char* kToken = "s3cr3t-T0KEN";

std::string hook_url(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/hook/" + kToken + "?key=" + kToken;
}

// A run whose end is announced through a notifier over the system's HTTP poster.
class NotifiedRun : public ::testing::Test, protected app_test::RunRig {
  protected:
    NotifiedRun() : poster(platform::make_native_http_poster()) {
        controls.update([](ControlValues& v) { v.entry_race = "2"; });
        TaskFlows flows;
        flows.check_and_focus_game = [] { return true; };
        flows.logic_race = [this](int target) { return race_every(60.0, target); };
        run.set_flows(flows);
    }

    void make_notifier(WebhookPolicy policy) {
        notifier = std::make_unique<RunNotifier>(settings, log, ui, *poster, real_clock, policy);
        RunHooks hooks;
        hooks.on_run_ended = [this](const RunEndInfo& info) {
            history::RunRecord record;
            record.ending = run_ending_name(info.ending);
            record.races = run.counters.run_total(TaskKind::race);
            record.recoveries = info.recoveries;
            notifier->notify(NoticeEvent::run_ended, record, info.final_line);
            ended_and_notified = true;
        };
        run.set_hooks(hooks);
    }

    bool logged_containing(const std::string& text) {
        for (const std::string& line : log.lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void expect_no_token_logged() {
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        }
    }

    RealClock real_clock;
    std::unique_ptr<platform::HttpPoster> poster;
    std::unique_ptr<RunNotifier> notifier;
    std::atomic<bool> ended_and_notified{false};
};

TEST_F(NotifiedRun, TheWebhookReceivesTheRunsEndWithItsFigures) {
    LoopbackServer server(LoopbackServer::Mode::answer);
    settings.set_value("notify_webhook", hook_url(server.port()));
    make_notifier(WebhookPolicy{.timeout_seconds = 10.0, .tries = 1, .first_pause_seconds = 0.0});
    run.start_pipeline("race");
    run.join_worker();
    ASSERT_TRUE(server.wait_requests(1));
    notifier->wait_idle();
    const std::string request = server.requests()[0];
    EXPECT_EQ(
        request.rfind(std::string("POST /hook/") + kToken + "?key=" + kToken + " HTTP/1.1", 0), 0u)
        << request;
    EXPECT_NE(request.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    const auto body = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["event"], "run_ended");
    EXPECT_EQ(body["app"], "Korvane");
    EXPECT_EQ(body["ending"], "unticked");
    EXPECT_EQ(body["record"]["races"], 2);
    EXPECT_EQ(body["line"], "!!! 任务已停止，所有物理按键状态已强制重置");
    const std::string masked = "http://127.0.0.1:" + std::to_string(server.port()) + "/***";
    EXPECT_TRUE(logged_containing("[Notify] 已发送通知 run_ended 到 " + masked));
    expect_no_token_logged();
}

TEST_F(NotifiedRun, AHangingServerDoesNotHoldUpTheRunsEnd) {
    LoopbackServer server(LoopbackServer::Mode::hang);
    settings.set_value("notify_webhook", hook_url(server.port()));
    make_notifier(WebhookPolicy{.timeout_seconds = 60.0, .tries = 1, .first_pause_seconds = 0.0});
    run.start_pipeline("race");
    run.join_worker();
    // The run has ended, keys released and all, while its webhook is still unanswered.
    EXPECT_TRUE(ended_and_notified);
    EXPECT_FALSE(run.worker_active());
    ASSERT_TRUE(server.wait_requests(1));
    EXPECT_FALSE(logged_containing("[Notify]"));
    server.release();
    notifier->wait_idle();
    EXPECT_TRUE(logged_containing("[Notify] 已发送通知 run_ended"));
    expect_no_token_logged();
}

// The time-out holds: a server that never answers is given up after it, with one line.
TEST_F(NotifiedRun, AServerThatNeverAnswersIsGivenUpAfterTheTimeOut) {
    LoopbackServer server(LoopbackServer::Mode::hang);
    settings.set_value("notify_webhook", hook_url(server.port()));
    make_notifier(WebhookPolicy{.timeout_seconds = 1.0, .tries = 1, .first_pause_seconds = 0.0});
    run.start_pipeline("race");
    run.join_worker();
    EXPECT_TRUE(ended_and_notified);
    ASSERT_TRUE(server.wait_requests(1));
    // Given up by the poster's own time-out (the server holds the request until the end).
    notifier->wait_idle();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(logged_containing("[Notify] 通知 run_ended 发送到 http://127.0.0.1:" +
                                  std::to_string(server.port()) + "/*** 失败: "));
    expect_no_token_logged();
}

TEST_F(NotifiedRun, ARefusingServerIsTriedAFewTimesThenGivenUpWithOneMaskedLine) {
    const int port = refusing_port();
    settings.set_value("notify_webhook", hook_url(port));
    make_notifier(WebhookPolicy{.timeout_seconds = 5.0, .tries = 3, .first_pause_seconds = 0.01});
    run.start_pipeline("race");
    run.join_worker();
    EXPECT_TRUE(ended_and_notified);
    notifier->wait_idle();
    std::vector<std::string> notify_lines;
    for (const std::string& line : log.lines()) {
        if (line.rfind("[Notify]", 0) == 0) {
            notify_lines.push_back(line);
        }
    }
    ASSERT_EQ(notify_lines.size(), 1u);
    EXPECT_EQ(notify_lines[0].rfind("[Notify] 通知 run_ended 发送到 http://127.0.0.1:" +
                                        std::to_string(port) + "/*** 失败: ",
                                    0),
              0u)
        << notify_lines[0];
    expect_no_token_logged();
}

TEST_F(NotifiedRun, AnEmptyOrForeignAddressSendsNothing) {
    LoopbackServer server(LoopbackServer::Mode::answer);
    make_notifier(WebhookPolicy{});
    const std::vector<std::string> settings_tried = {
        "", "file:///etc/passwd",
        "ftp://127.0.0.1:" + std::to_string(server.port()) + "/" + kToken};
    for (const std::string& setting : settings_tried) {
        settings.set_value("notify_webhook", setting);
        run.start_pipeline("race");
        run.join_worker();
        notifier->wait_idle();
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(
        logged_containing("[Notify] notify_webhook 只支持 http:// 或 https:// 地址，已忽略: "));
    expect_no_token_logged();
}

TEST(WebhookUrl, OnlyHttpAndHttpsWithAHostAreTakenAndTheRestIsMasked) {
    struct Case {
        const char* text;
        bool accepted;
        const char* masked;
    };
    const Case cases[] = {
        {"https://hooks.example.com/services/T000/B000/XXXX", true,
         "https://hooks.example.com/***"},
        {"HTTP://127.0.0.1:8080/x?token=abc", true, "http://127.0.0.1:8080/***"},
        {"https://user:pass@example.com/hook", true, "https://example.com/***"},
        {"https://example.com", true, "https://example.com/***"},
        {"ftp://example.com/x", false, "ftp://example.com/***"},
        {"file:///etc/passwd", false, "***"},
        {"https:///nohost", false, "***"},
        {"https://exa mple.com/", false, "https://exa mple.com/***"},
        {"example.com/hook", false, "***"},
        {"", false, "***"},
    };
    for (const Case& c : cases) {
        const auto url = parse_webhook_url(c.text);
        EXPECT_EQ(url.has_value(), c.accepted) << c.text;
        EXPECT_EQ(mask_webhook_url(c.text), c.masked) << c.text;
    }
}

}  // namespace
}  // namespace korvane
