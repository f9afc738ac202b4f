/*
 * Finds the running game through the process list, brings its window to the front and makes its
 * client area the frame the rest of the program works in. A lookup turns the task-list text into a
 * process id, picks the first visible titled window of that process, focuses it and switches the
 * keyboard to English. A full check then measures that window, updates the regions, calibrates and
 * arms the game link with the found window, while the screenshot path stops after reading the
 * rectangle. Both share one search that reports failure by an empty result or an exception, which
 * the two public entry points log and turn into false or none.
 */
#include "game_control/game_window.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "recognition/calibration.h"
#include "recognition/regions.h"
#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

namespace {

// The characters Python's str.strip() removes from an ASCII text.
constexpr std::string_view kWhitespace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

// The result is a view into the caller's text, so that text must outlive it. Text made only of
// whitespace gives an empty view.
std::string_view strip(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7f may be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Cuts at each separator and keeps empty pieces, so n separators give n + 1 pieces and an empty
// text gives one empty piece. The separator must not be empty, or start would not move forward.
// The pieces point into the given text.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// A text in single quotes as Python's repr() writes a plain ASCII string; other bytes as
// \xNN escapes.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '\'') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            // Four characters such as \xe4 plus the terminating zero fill the five bytes exactly.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "'";
}

// A decimal integer with optional surrounding whitespace and sign.
std::int64_t parse_decimal(std::string_view raw) {
    std::string_view text = strip(raw);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign is left empty here and is refused like any other non-number. The message quotes
    // the raw text, before stripping, so stray characters stay visible in the log.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw PidParseError("invalid literal for int() with base 10: " + quoted(raw));
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : text) {
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With value
        // 922337203685477580, digit 7 still fits and gives the maximum, while digit 8 lowers the
        // limit to 922337203685477579 and the result saturates.
        if (value > (kMax - digit) / 10) {
            return negative ? -kMax : kMax;  // beyond any process id
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::string error_text(const std::exception& e) {
    return e.what();
}

}  // namespace

// Splitting on quote-comma-quote keeps commas inside a field intact. The line
// "forzahorizon6.exe","1234","Console" yields the pieces "forzahorizon6.exe with its opening
// quote, 1234, and Console with its closing quote. That leftover quote is why the name is searched
// for in the first piece instead of compared with it.
std::optional<std::int64_t> parse_game_pid(std::string_view output) {
    for (const std::string_view line : split(strip(output), "\n")) {
        const std::vector<std::string_view> pieces = split(line, "\",\"");
        if (pieces.size() < 2 || ascii_lower(pieces[0]).find(kGameImageName) == std::string::npos) {
            continue;
        }
        std::string id(pieces[1]);
        // When the id is the last field of its line it still carries the closing quote; a carriage
        // return after it is stripped in parse_decimal.
        id.erase(std::remove(id.begin(), id.end(), '"'), id.end());
        return parse_decimal(id);
    }
    return std::nullopt;
}

GameWindow::GameWindow(platform::Windows& windows, Clock& clock, LogSink& log, Regions& regions,
                       Calibration& calibration)
    : windows_(windows), clock_(clock), log_(log), regions_(regions), calibration_(calibration) {}

// Drops the old watch, looks up and focuses the window, measures it, and arms the link only at the
// end. Every early return therefore leaves the link disarmed and last_check_ telling why.
bool GameWindow::check_and_focus_game() {
    log_.log("检查游戏进程 (forzahorizon6.exe)...");
    if (link_ != nullptr) {
        link_->disarm();
    }
    // Starting value for this lookup; the search overwrites it only where it gets further, so an
    // empty process list needs no store of its own.
    last_check_.store(GameCheck::no_process);
    std::optional<FoundWindow> window;
    try {
        window = find_and_focus();
    } catch (const std::exception& e) {
        log_.log("检查进程异常: " + error_text(e));
        return false;
    } catch (...) {
        log_.log("检查进程异常: unknown error");
        return false;
    }
    if (!window) {
        return false;
    }
    if (!measure_and_frame(window->window)) {
        last_check_.store(GameCheck::splash);
        return false;
    }
    last_check_.store(GameCheck::found);
    if (link_ != nullptr) {
        // The window and process id are captured by value because the local optional ends with
        // this call. This object is captured by pointer and must live as long as the link may call
        // the check.
        link_->arm([this, found = *window] { return still_there(found); });
    }
    clock_.sleep(kSuccessSettleSeconds);
    return true;
}

// Shares the search with the full check, so the game does come to the foreground and the keyboard
// layout changes. A client area of 1920 x 1080 whose corner lies at (100, 50) on the desktop gives
// the rectangle {100, 50, 1920, 1080}.
std::optional<platform::Rect> GameWindow::focus_for_screenshot() {
    try {
        const std::optional<FoundWindow> window = find_and_focus();
        if (!window) {
            return std::nullopt;
        }
        const platform::Size size = windows_.client_size(window->window);
        const platform::Point origin =
            windows_.client_to_screen(window->window, platform::Point{0, 0});
        if (size.width < kMinGameWidth || size.height < kMinGameHeight) {
            return std::nullopt;
        }
        return platform::Rect{origin.x, origin.y, size.width, size.height};
    } catch (const std::exception& e) {
        log_.log("检查进程异常: " + error_text(e));
    } catch (...) {
        log_.log("检查进程异常: unknown error");
    }
    return std::nullopt;
}

// Compares the process id as well as visibility, because Windows can give the handle of a closed
// window to a new window of another process.
bool GameWindow::still_there(const FoundWindow& found) {
    try {
        return static_cast<std::int64_t>(windows_.window_process_id(found.window)) == found.pid &&
               windows_.is_window_visible(found.window);
    } catch (const platform::PlatformError&) {
        return false;  // the handle names no window any more
    } catch (...) {
        // A query that fails otherwise tells nothing about the window; the run goes on.
        return true;
    }
}

std::optional<GameWindow::FoundWindow> GameWindow::find_and_focus() {
    const platform::CommandResult result = windows_.query_process_list(kGameImageName);
    // Thrown rather than returned, so that a failed query is logged with its command and not
    // mistaken for a game that is not running.
    if (result.exit_status != 0) {
        throw std::runtime_error(fmt::format("Command '{}' returned non-zero exit status {}.",
                                             kGameQueryCommand, result.exit_status));
    }
    // The query can succeed without listing the game, so the text itself is searched, in lower
    // case to match the spelling of kGameImageName.
    if (ascii_lower(result.output).find(kGameImageName) == std::string::npos) {
        log_.log("未发现 forzahorizon6.exe 进程！(请确保游戏已运行)");
        return std::nullopt;
    }
    const std::optional<std::int64_t> pid = parse_game_pid(result.output);
    if (!pid || *pid == 0) {
        last_check_.store(GameCheck::no_pid);
        log_.log("找到进程但无法解析PID！");
        return std::nullopt;
    }

    // The whole list is walked; the first window kept (top of the Z order) is the game's.
    std::optional<platform::WindowHandle> game;
    for (const platform::WindowHandle w : windows_.enum_windows()) {
        // Hidden or untitled windows are passed over, since a process can own helper windows
        // besides the one the user sees.
        if (!windows_.is_window_visible(w) || windows_.window_text_length(w) <= 0) {
            continue;
        }
        if (static_cast<std::int64_t>(windows_.window_process_id(w)) != *pid) {
            continue;
        }
        if (!game) {
            game = w;
        }
    }
    if (!game) {
        last_check_.store(GameCheck::no_window);
        return std::nullopt;  // the process is up, its window not yet
    }

    // Restore is kept for a minimised window; applied to a maximised one it would shrink it to its
    // normal size.
    windows_.show_window(*game,
                         windows_.is_iconic(*game) ? platform::kSwRestore : platform::kSwShow);
    windows_.set_foreground_window(*game);
    // The pause lets the focus change take effect first, as the input switch below acts on
    // whichever window is then in the foreground.
    clock_.sleep(kFocusSettleSeconds);
    set_english_input();
    return FoundWindow{*game, *pid};
}

// Only a window below 1000 x 600 gives false. A failed query or calibration is logged and still
// gives true, so the caller goes on to arm the link for the window it found.
bool GameWindow::measure_and_frame(platform::WindowHandle window) {
    try {
        const platform::Size size = windows_.client_size(window);
        const platform::Point origin = windows_.client_to_screen(window, platform::Point{0, 0});
        // Checked before the regions are touched, so a start-up splash cannot become their frame.
        // Either side being too small is enough: 1280 x 500 is refused.
        if (size.width < kMinGameWidth || size.height < kMinGameHeight) {
            log_.log(fmt::format("拦截到过小窗口 ({}x{})，判定为启动闪屏，等待主窗口加载...",
                                 size.width, size.height));
            return false;
        }
        // The regions come first, so calibration runs against the new window frame and not the
        // previous one.
        regions_.update_regions_by_window(origin.x, origin.y, size.width, size.height);
        calibration_.calibrate_match_profile();
    } catch (const std::exception& e) {
        log_.log("获取窗口坐标失败: " + error_text(e));
    } catch (...) {
        log_.log("获取窗口坐标失败: unknown error");
    }
    return true;
}

void GameWindow::set_english_input() {
    try {
        const platform::WindowHandle window = windows_.foreground_window();
        // With no foreground window, as can happen while focus is moving, there is nothing to
        // switch and nothing is logged.
        if (window == 0) {
            return;
        }
        const std::uintptr_t layout =
            windows_.load_keyboard_layout(kEnglishLayoutId, platform::kKlfActivate);
        // Loading the layout activates it for the calling thread only, so the window is asked to
        // change its own. Posting returns at once, whereas the input-method message below is sent
        // and waits for the window to handle it.
        windows_.post_message(window, platform::kWmInputLangChangeRequest, 0,
                              static_cast<std::intptr_t>(layout));
        windows_.send_message(window, platform::kWmImeControl, platform::kImcSetOpenStatus, 0);
        log_.log("已自动切换英文键盘/关闭中文输入法状态。");
    } catch (const std::exception& e) {
        log_.log("自动防中文输入设置失败: " + error_text(e));
    } catch (...) {
        log_.log("自动防中文输入设置失败: unknown error");
    }
}

}  // namespace korvane
