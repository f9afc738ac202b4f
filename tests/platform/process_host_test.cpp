/*
 * Checks how a process waits for its end: a worker thread or a signal posts a wake, and wait()
 * hands the wakes back one per call. The cases that need a host install their own and release it
 * before they finish, since a second install fails while one is alive. The exit statuses and the
 * path of the program are checked without a host.
 */
#include "platform/process_host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace korvane::platform {
namespace {

TEST(ProcessHost, TheEndOfARunWakesTheWaitingThread) {
    const auto host = ProcessHost::install();
    ASSERT_NE(host, nullptr);
    std::thread worker([&host] { host->post_run_finished(); });
    EXPECT_EQ(host->wait(), Wake::kRunFinished);
    worker.join();
    // Wakes queue up: none is lost when several come before a wait.
    host->post_run_finished();
    host->post_run_finished();
    EXPECT_EQ(host->wait(), Wake::kRunFinished);
    EXPECT_EQ(host->wait(), Wake::kRunFinished);
}

TEST(ProcessHost, OnlyOneIsInstalledAtATime) {
    auto first = ProcessHost::install();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ProcessHost::install(), nullptr);
    // Releasing the first host frees the place, so the next install succeeds; that one is a
    // temporary and is gone when its statement ends.
    first.reset();
    EXPECT_NE(ProcessHost::install(), nullptr);
}

#ifndef _WIN32
// On Windows the interrupts arrive as console events, which a test cannot raise alone.
TEST(ProcessHost, SignalsWakeTheWaitingThreadAsInterrupts) {
    const auto host = ProcessHost::install();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(host->wait(), Wake::kInterrupt);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_EQ(host->wait(), Wake::kTerminate);
}
#endif

TEST(ProcessHost, InterruptsExitAsAShellReportsSignals) {
    // An interrupt gives 128 plus the signal number: SIGINT is 2, so 130, and SIGTERM is 15, so
    // 143.
    EXPECT_EQ(interrupt_exit_status(Wake::kInterrupt), 130);
    EXPECT_EQ(interrupt_exit_status(Wake::kTerminate), 143);
    EXPECT_EQ(interrupt_exit_status(Wake::kRunFinished), 0);
    EXPECT_EQ(interrupt_exit_status(Wake::kError), 0);
}

TEST(ExecutablePath, NamesThisTestProgram) {
    const std::filesystem::path exe = executable_path(nullptr);
    EXPECT_TRUE(exe.is_absolute()) << exe;
    EXPECT_TRUE(std::filesystem::is_regular_file(exe)) << exe;
    EXPECT_NE(exe.filename().string().find("test_platform"), std::string::npos) << exe;
}

}  // namespace
}  // namespace korvane::platform
