// Windows and processes: the task list answered from a process snapshot with several
// copies of a probe running, the window calls on windows of known geometry, focus and
// restore while another window has the focus, and the layout and input-method messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/task_list.h"
#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_windows.h"
#include "test_window.h"

namespace korvane::platform::win32 {
namespace {

using testing::pump_pending;
using testing::pump_until;
using testing::TestWindow;
using testing::ThreadWindow;
using testing::WindowOptions;

// Copies of the probe under chosen names, running until the fixture ends.
class ProcessListTest : public ::testing::Test {
  protected:
    // Starts three probe processes for each test. The names and the event have to exist before the
    // first start() call, because start() passes event_name_ on the command line and stores each
    // copy's file name for pids_named to look up later.
    void SetUp() override {
        // Names of this test process's own, so that no other run's probes are counted.
        const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
        event_name_ = L"KorvaneTaskListProbeEnd-" + suffix;
        alpha_ = "korvane-probe-alpha-" + std::to_string(GetCurrentProcessId()) + ".exe";
        beta_ = "korvane-probe-beta-" + std::to_string(GetCurrentProcessId()) + ".exe";
        // Manual-reset and initially unset: the single SetEvent in TearDown stays set for every
        // process waiting on it, where an auto-reset event would let just one waiter through.
        event_ = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, event_name_.c_str()));
        ASSERT_TRUE(event_.valid());
        const std::filesystem::path probe =
            std::filesystem::path(testing::executable_dir()) / L"korvane_test_probe.exe";
        ASSERT_TRUE(std::filesystem::exists(probe)) << probe.string();
        root_ = std::filesystem::temp_directory_path() / (L"korvane-tasklist-" + suffix);
        // Two folders are needed because alpha_ is copied twice under the same file name. The
        // beta_ copy can share folder "one", since its name differs.
        std::filesystem::create_directories(root_ / L"one");
        std::filesystem::create_directories(root_ / L"two");
        // Two copies under one name (in two folders), one under another name.
        start(probe, root_ / L"one" / std::filesystem::path(alpha_));
        start(probe, root_ / L"two" / std::filesystem::path(alpha_));
        start(probe, root_ / L"one" / std::filesystem::path(beta_));
    }

    // GoogleTest runs this even after a fatal failure in SetUp, so the event may be invalid and
    // the process list short or empty. The order matters: end the processes, close their handles,
    // then delete the folder, because Windows does not delete an executable that is still running.
    void TearDown() override {
        if (event_.valid()) {
            SetEvent(event_.get());
        }
        for (const UniqueHandle& process : processes_) {
            // Each copy gets ten seconds to end by itself before it is terminated. The second wait
            // is there because TerminateProcess returns before the process is really gone.
            if (WaitForSingleObject(process.get(), 10000) != WAIT_OBJECT_0) {
                TerminateProcess(process.get(), 1);
                WaitForSingleObject(process.get(), 10000);
            }
        }
        processes_.clear();
        std::error_code ec;
        // The overload taking an error code does not throw when a file cannot be deleted, so a
        // leftover folder does not fail the test.
        std::filesystem::remove_all(root_, ec);
    }

    // Copies the probe to the given path, runs the copy and records its id, name and handle. The
    // image name in the process list comes from the file name, which is why a copy is made for
    // each wanted name.
    void start(const std::filesystem::path& probe, const std::filesystem::path& copy) {
        std::filesystem::copy_file(probe, copy, std::filesystem::copy_options::overwrite_existing);
        // The quotes keep a temp path with spaces together as the first argument, which leaves the
        // event name as the second. The string is a non-const local because CreateProcessW may
        // write into the command-line buffer.
        std::wstring command = L"\"" + copy.wstring() + L"\" " + event_name_;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(copy.wstring().c_str(), command.data(), nullptr, nullptr, FALSE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
        CloseHandle(info.hThread);
        pids_.push_back(info.dwProcessId);
        names_.push_back(copy.filename().string());
        // The open handle also keeps the process id from being reused, so the ids in pids_ stay
        // unambiguous until TearDown clears this list.
        processes_.emplace_back(info.hProcess);
        // The process is listed once it has run its start-up.
        WaitForInputIdle(info.hProcess, 5000);
    }

    // Gives the ids started under exactly this name, case included. A set is returned because the
    // order in which the task list reports processes is not fixed.
    std::set<std::uint32_t> pids_named(const std::string& name) const {
        std::set<std::uint32_t> pids;
        for (std::size_t i = 0; i < pids_.size(); ++i) {
            if (names_[i] == name) {
                pids.insert(pids_[i]);
            }
        }
        return pids;
    }

    std::wstring event_name_;
    std::string alpha_;
    std::string beta_;
    UniqueHandle event_;
    std::filesystem::path root_;
    std::vector<UniqueHandle> processes_;
    // pids_ and names_ run in parallel: start() appends to both, and entry i of each describes the
    // same process.
    std::vector<std::uint32_t> pids_;
    std::vector<std::string> names_;
};

// Splits at CR LF. A final line end adds no empty line, so "a\r\nb\r\n" gives two lines; text
// after the last line end is kept as a line, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

TEST_F(ProcessListTest, EachCopyOfTheImageIsOneQuotedLineWithItsProcessId) {
    Win32Windows windows;
    // Escapes the dot before "exe", which would otherwise match any character in the pattern.
    const std::string alpha_pattern = std::regex_replace(alpha_, std::regex(R"(\.)"), R"(\.)");
    // Five quoted fields: image name, process id, session name, session number and memory. The raw
    // string needs the delimiter "re" because the pattern itself contains a parenthesis followed
    // by a quote, which would end a plain raw string.
    const std::regex line_form(
        "\"" + alpha_pattern +
        R"re(","(\d+)","(Console|Services)","\d+","([0-9]{1,3}(,[0-9]{3})* K|N/A)")re");
    // The image name matches whatever its case.
    std::string upper = alpha_;
    // The query is in upper case while line_form expects the spelling of alpha_, so the output
    // must show the process's own name and not echo the query. The lambda takes unsigned char
    // because toupper is undefined for negative values.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const CommandResult result = windows.query_process_list(upper);
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_EQ(result.output.substr(result.output.size() - 2), "\r\n");
    std::set<std::uint32_t> listed;
    for (const std::string& line : lines_of(result.output)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_form)) << line;
        listed.insert(static_cast<std::uint32_t>(std::stoul(match[1].str())));
    }
    // The lines are counted as well as the ids compared, since a process listed twice would vanish
    // in the set.
    EXPECT_EQ(lines_of(result.output).size(), 2u) << result.output;
    EXPECT_EQ(listed, pids_named(alpha_));

    const CommandResult beta = windows.query_process_list(beta_);
    ASSERT_EQ(lines_of(beta.output).size(), 1u) << beta.output;
    // Searching with the quotes included stops an id such as 123 from matching inside 1234.
    EXPECT_NE(beta.output.find("\"" + std::to_string(*pids_named(beta_).begin()) + "\""),
              std::string::npos);
}

// A name must match as a whole. The list tries a name never started, alpha_ without its last four
// characters (".exe"), an empty name, a mere tail of the real name, and the real name with a
// letter added. Finding nothing still counts as success, with exit status 0.
TEST_F(ProcessListTest, ANameNoProcessHasGivesTheInfoLine) {
    Win32Windows windows;
    for (const std::string& name :
         {std::string("korvane-probe-gamma.exe"), alpha_.substr(0, alpha_.size() - 4),
          std::string(""), std::string("alpha.exe"), alpha_ + "x"}) {
        const CommandResult result = windows.query_process_list(name);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output, kNoTasksLine) << name;
    }
}

TEST(TaskListText, MemoryIsInKibibytesWithThousandsSeparators) {
    EXPECT_EQ(format_memory_kib(0), "0 K");
    EXPECT_EQ(format_memory_kib(999 * 1024), "999 K");
    EXPECT_EQ(format_memory_kib(1000 * 1024), "1,000 K");
    // One byte short of 12,346 KiB: the remainder is dropped, not rounded up.
    EXPECT_EQ(format_memory_kib(12345ull * 1024 + 1023), "12,345 K");
    EXPECT_EQ(format_memory_kib(1234567ull * 1024), "1,234,567 K");
    // The row in session 1 prints as Console and the one in session 0 as Services; a missing
    // memory figure becomes N/A. Rows keep their order and the case of their names.
    EXPECT_EQ(format_task_list({TaskRow{"forzahorizon6.exe", 4242, 1, 12345ull * 1024},
                                TaskRow{"ForzaHorizon6.exe", 77, 0, std::nullopt}}),
              "\"forzahorizon6.exe\",\"4242\",\"Console\",\"1\",\"12,345 K\"\r\n"
              "\"ForzaHorizon6.exe\",\"77\",\"Services\",\"0\",\"N/A\"\r\n");
}

class WindowCallsTest : public ::testing::Test {
  protected:
    Win32Windows windows;
};

TEST_F(WindowCallsTest, AWindowIsListedWithItsTitleProcessAndGeometry) {
    WindowOptions options;
    options.bounds = RECT{120, 90, 420, 290};
    options.title = L"Korvane 窗口 geometry";
    options.style = WS_OVERLAPPEDWINDOW;
    TestWindow window(options);
    const auto handle = reinterpret_cast<WindowHandle>(window.hwnd());

    const std::vector<WindowHandle> all = windows.enum_windows();
    EXPECT_NE(std::find(all.begin(), all.end(), handle), all.end());
    EXPECT_TRUE(windows.is_window_visible(handle));
    // The length is in UTF-16 units: 19 here, with the two Chinese characters counting one each.
    // In UTF-8 the same title would take 23 bytes.
    EXPECT_EQ(windows.window_text_length(handle), static_cast<int>(options.title.size()));
    EXPECT_EQ(windows.window_process_id(handle), GetCurrentProcessId());
    EXPECT_FALSE(windows.is_iconic(handle));

    // This style has a caption and borders, so the client area is not the window rectangle. The
    // expected values are therefore read from Windows rather than worked out from options.bounds.
    RECT client{};
    GetClientRect(window.hwnd(), &client);
    POINT origin{0, 0};
    ClientToScreen(window.hwnd(), &origin);
    EXPECT_EQ(windows.client_size(handle), (Size{client.right, client.bottom}));
    // Without this, two sizes of zero would pass the comparison above.
    EXPECT_GT(client.right, 0);
    EXPECT_EQ(windows.client_to_screen(handle, Point{0, 0}), (Point{origin.x, origin.y}));
    EXPECT_EQ(windows.client_to_screen(handle, Point{5, 7}), (Point{origin.x + 5, origin.y + 7}));

    ShowWindow(window.hwnd(), SW_HIDE);
    EXPECT_FALSE(windows.is_window_visible(handle));
}

// The inner scope destroys the window while its handle value lives on. The calls must report this
// by throwing, because a zero size, point or answer could also be a genuine result.
TEST_F(WindowCallsTest, ADestroyedWindowMakesTheGeometryCallsThrow) {
    HWND gone = nullptr;
    {
        TestWindow window(WindowOptions{});
        gone = window.hwnd();
    }
    const auto handle = reinterpret_cast<WindowHandle>(gone);
    EXPECT_THROW(static_cast<void>(windows.client_size(handle)), PlatformError);
    EXPECT_THROW(static_cast<void>(windows.client_to_screen(handle, Point{})), PlatformError);
    EXPECT_THROW(static_cast<void>(windows.send_message(handle, WM_APP + 1, 1, 2)), PlatformError);
}

// The target is pumped by its own thread and the other window by the test's, so the foreground has
// to pass between two input threads.
TEST_F(WindowCallsTest, AMinimisedWindowIsRestoredAndBroughtForwardWhileAnotherHasTheFocus) {
    WindowOptions target_options;
    target_options.bounds = RECT{300, 200, 700, 500};
    target_options.title = L"Korvane focus target";
    target_options.style = WS_OVERLAPPEDWINDOW;
    target_options.topmost = false;
    ThreadWindow target(target_options);
    const auto handle = reinterpret_cast<WindowHandle>(target.hwnd());
    ShowWindow(target.hwnd(), SW_MINIMIZE);

    WindowOptions other_options;
    other_options.bounds = RECT{50, 50, 250, 200};
    other_options.title = L"Korvane other window";
    other_options.style = WS_OVERLAPPEDWINDOW;
    other_options.topmost = false;
    TestWindow other(other_options);
    SetForegroundWindow(other.hwnd());
    pump_pending();
    // Fatal, because the rest proves nothing unless the other window really holds the foreground
    // first.
    ASSERT_EQ(GetForegroundWindow(), other.hwnd());
    ASSERT_TRUE(windows.is_iconic(handle));

    // Restoring is a step of its own: bringing a minimised window to the foreground does not
    // restore it.
    windows.show_window(handle, kSwRestore);
    EXPECT_TRUE(windows.set_foreground_window(handle));
    // The test's thread must keep pumping here, since its own window receives messages as it loses
    // the activation.
    EXPECT_TRUE(pump_until([&] { return GetForegroundWindow() == target.hwnd(); }, 5000));
    EXPECT_EQ(windows.foreground_window(), handle);
    EXPECT_FALSE(windows.is_iconic(handle));
    EXPECT_TRUE(windows.is_window_visible(handle));
    // Asking again for the window that already has the foreground succeeds.
    EXPECT_TRUE(windows.set_foreground_window(handle));
}

TEST_F(WindowCallsTest, MessagesArePostedAndSentAndTheUsLayoutLoads) {
    WindowOptions options;
    options.bounds = RECT{10, 10, 110, 110};
    TestWindow window(options);
    const auto handle = reinterpret_cast<WindowHandle>(window.hwnd());

    const std::uintptr_t layout = windows.load_keyboard_layout("00000409", kKlfActivate);
    EXPECT_NE(layout, 0u);
    // The low word of a layout handle is its language identifier, 0x0409 for US English.
    EXPECT_EQ(LOWORD(layout), 0x0409);

    ASSERT_TRUE(windows.post_message(handle, kWmInputLangChangeRequest, 0,
                                     static_cast<std::intptr_t>(layout)));
    // A posted message only waits in the queue, so the window sees it once this thread pumps. The
    // layout handle is compared too, so that a request for another layout does not count.
    EXPECT_TRUE(pump_until([&] {
        return std::any_of(window.messages().begin(), window.messages().end(),
                           [&](const testing::SeenMessage& m) {
                               return m.message == kWmInputLangChangeRequest &&
                                      static_cast<std::uintptr_t>(m.lparam) == layout;
                           });
    }));
    // A message sent to a window of this thread is answered synchronously.
    EXPECT_EQ(windows.send_message(handle, WM_APP + 1, 30, 12), 42);
    // The input-method message returns (whatever the window's input method does with it).
    EXPECT_NO_THROW(
        static_cast<void>(windows.send_message(handle, kWmImeControl, kImcSetOpenStatus, 0)));
}

}  // namespace
}  // namespace korvane::platform::win32
