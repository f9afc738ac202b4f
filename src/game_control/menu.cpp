/*
 * Brings the game back to its main menu by looking for the menu anchor and pressing ESC until it
 * shows. The plain return only presses ESC; the advanced one also clicks known pop-ups and gives
 * up at the video-memory error. Recovery after a failed task first refocuses the game, then runs
 * the advanced return and records how it ended, using a flag that return leaves behind to tell the
 * video-memory stop from other failures. Both loops end early when the run stops, the game is lost
 * or the captures show nothing.
 */
#include "game_control/menu.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "game_control/game_window.h"
#include "recognition/image_catalogue.h"
#include "recognition/regions.h"
#include "settings/app_resources.h"
#include "support/clock.h"
#include "support/log_sink.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Takes the name by value because it lowers the letters in place before comparing endings:
// Popup.PNG becomes popup.png and passes, popup.png.txt does not.
bool is_image_file_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string_view ext : {".png", ".jpg", ".jpeg"}) {
        if (name.size() >= ext.size() &&
            name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
            return true;
        }
    }
    return false;
}

// In C++20 u8string() yields char8_t, so the bytes are copied into the plain string used for
// matcher names. This keeps non-ASCII file names in UTF-8 whatever the system code page is.
std::string utf8_file_name(const fs::path& path) {
    const std::u8string name = path.filename().u8string();
    return std::string(name.begin(), name.end());
}

}  // namespace

Menu::Menu(Matcher& matcher, InputInjector& input, Clock& clock, LogSink& log,
           AppResources& resources, Regions& regions, const CancelToken& is_running,
           GameWindow& game_window)
    : matcher_(matcher),
      input_(input),
      clock_(clock),
      log_(log),
      resources_(resources),
      regions_(regions),
      is_running_(is_running),
      game_window_(game_window) {}

namespace {

// One of the menu's searches of a single file, with the catalogue's values.
template <SearchId Id>
MatchPosition find_one(Matcher& matcher, Regions& regions) {
    // The id is a template argument because the search parameters are chosen by it at compile
    // time; file name and region come from the catalogue entry of the same id.
    const CatalogueSearch& search = catalogue_search(Id);
    return matcher.find_image_gray(search.name(), regions.region(search.info->region),
                                   fixed_search_params<Id>());
}

}  // namespace

MatchPosition Menu::is_in_menu() {
    return find_one<SearchId::menu_anchor>(matcher_, regions_);
}

// Each round looks before it presses, so a game already at the menu gets no ESC, which could close
// it again. Sixty misses mean at least 60 seconds of waiting.
bool Menu::enter_menu() {
    log_.log("正在尝试进入主菜单...");
    for (int i = 0; i < kEnterMenuAttempts; ++i) {
        if (!is_running_.running() || regions_.game_lost()) {
            return false;
        }
        const MatchPosition anchor = is_in_menu();
        // Asked before the anchor result is used and before ESC is sent, so no key is pressed on a
        // picture that shows nothing.
        if (capture_broken_stop()) {
            return false;
        }
        if (anchor) {
            log_.log(fmt::format("成功定位到菜单锚点！({}/{})", i + 1, kEnterMenuAttempts));
            is_running_.note_progress();
            clock_.sleep(kMenuFoundWait);
            return true;
        }
        log_.log(fmt::format("未在主菜单... ({}/{})", i + 1, kEnterMenuAttempts));
        input_.hw_press("esc");
        clock_.sleep(kEnterMenuEscWait);
    }
    log_.log("60 次尝试均未进入菜单，请检查游戏状态。");
    return false;
}

std::vector<std::string> Menu::obstacle_images() {
    const std::string resolved = resources_.get_img_path(kObstacleFolder);
    // Built from UTF-8 characters because a path made from a plain string on Windows would be read
    // in the system code page and could miss a folder with non-ASCII letters.
    const fs::path folder(std::u8string(resolved.begin(), resolved.end()));
    std::vector<std::string> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return {};  // missing or unreadable: no obstacles
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        // A separate error code, so an entry whose type cannot be read is merely skipped and does
        // not look like a failure of the directory walk.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) {
            continue;
        }
        std::string name = utf8_file_name(it->path());
        if (is_image_file_name(name)) {
            files.push_back(std::move(name));
        }
    }
    // Name order, so a recovery tries the same images in the same order on every system.
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const std::string& file : files) {
        // The folder is put back in front with a forward slash, so popup.png becomes
        // obstacles/popup.png.
        names.push_back(std::string(kObstacleFolder) + "/" + file);
    }
    return names;
}

bool Menu::capture_broken_stop() {
    if (!regions_.capture_broken()) {
        return false;
    }
    log_.log("截图全黑或画面冻结，无法看到游戏，停止退回主菜单。", "WARN");
    return true;
}

// Each round tries the anchor, then the video-memory error, then the obstacles, and presses ESC
// only when none of them matched. The error is tested before the obstacles so that nothing is
// clicked or pressed while it is showing.
bool Menu::advanced_enter_menu() {
    log_.log("正在使用【高级恢复模式】尝试退回主菜单...");
    // Cleared at the start so that a stop recorded by an earlier recovery cannot be reported for
    // this one.
    stopped_at_video_memory_.store(false);
    // Read once for all rounds; files added to the folder during the loop are seen by the next
    // call.
    const std::vector<std::string> obstacles = obstacle_images();
    if (obstacles.empty()) {
        log_.log("提示：images/obstacles/ 文件夹为空或不存在，将只使用 ESC 退回。");
    }
    for (int i = 0; i < kAdvancedMenuAttempts; ++i) {
        if (!is_running_.running() || regions_.game_lost()) {
            return false;
        }
        const MatchPosition anchor = is_in_menu();
        if (capture_broken_stop()) {
            return false;
        }
        if (anchor) {
            log_.log(fmt::format("成功定位到菜单锚点！(尝试次数: {})", i + 1));
            is_running_.note_progress();
            clock_.sleep(kMenuFoundWait);
            return true;
        }
        if (find_one<SearchId::vram_recovery>(matcher_, regions_)) {
            stopped_at_video_memory_.store(true);
            log_.log("!!! 严重警告: 检测到显存不足 (VRAMNE.png) 报错！");
            log_.log("已禁用强杀游戏进程，停止恢复流程并交由人工处理。");
            return false;
        }
        if (!obstacles.empty()) {
            // The folder's files (the user may add their own), with the catalogue's values.
            const MatchPosition obstacle = matcher_.find_any_image_gray(
                obstacles, regions_.region(search_info(SearchId::obstacle).region),
                fixed_search_params<SearchId::obstacle>());
            if (obstacle) {
                log_.log(fmt::format("退回途中检测到已知图片/弹窗，点击推进... ({}/{})", i + 1,
                                     kAdvancedMenuAttempts));
                input_.game_click(obstacle);
                clock_.sleep(kAdvancedObstacleWait);
                // Skips the ESC, because the click may already have changed the screen and the
                // next round should look again. The click still uses up one of the 80 attempts, so
                // a pop-up that keeps matching cannot hold the loop for ever.
                continue;
            }
        }
        log_.log(fmt::format("未在主菜单且无已知特定图片，按下 ESC... ({}/{})", i + 1,
                             kAdvancedMenuAttempts));
        input_.hw_press("esc");
        clock_.sleep(kAdvancedEscWait);
    }
    log_.log("80 次动态尝试均未进入菜单，高级退回失败。");
    return false;
}

// The game window is focused first, since the clicks and ESC presses of the menu return are meant
// for it. Whenever this returns false, last_recovery_ already holds the reason.
bool Menu::attempt_recovery() {
    log_.log("任务执行异常中断，准备执行断点恢复流程...");
    if (!game_window_.check_and_focus_game()) {
        last_recovery_.store(RecoveryEnd::no_game);
        // Both branches return false; a run the user stopped merely leaves out the line about the
        // task ending.
        if (!is_running_.running()) {
            return false;
        }
        log_.log("未开启自动重启，任务结束。");
        return false;
    }
    if (!advanced_enter_menu()) {
        if (!is_running_.running()) {
            // Cut short by the user's stop: no failure to report, the stop line ends the run.
            last_recovery_.store(RecoveryEnd::menu_not_reached);
            return false;
        }
        // The flag is what separates the two outcomes, as advanced_enter_menu returns the same
        // false for the error, a lost game, a broken capture and running out of attempts.
        last_recovery_.store(stopped_at_video_memory_.load() ? RecoveryEnd::video_memory
                                                             : RecoveryEnd::menu_not_reached);
        log_.log("高级动态退回失败。已禁用强杀游戏进程，停止脚本并保留游戏运行状态。");
        return false;
    }
    last_recovery_.store(RecoveryEnd::recovered);
    log_.log("环境重置成功！即将从中断处继续剩余任务。");
    return true;
}

// The result has two states in practice: none, or a present false. Callers must test whether a
// value is present before reading it, because none means the race may go on.
std::optional<bool> Menu::check_vramne_during_race() {
    try {
        if (find_one<SearchId::vram_race>(matcher_, regions_)) {
            return handle_vramne_restart();
        }
    } catch (const std::exception& e) {
        // A failed search is logged and falls through to none, so one bad capture does not end the
        // race.
        log_.log(std::string("检测到显存不足: ") + e.what());
    } catch (...) {
        log_.log("检测到显存不足: unknown error");
    }
    return std::nullopt;
}

// Nothing is restarted or closed here: the game stays open for the user, and the false becomes the
// stop signal of check_vramne_during_race.
bool Menu::handle_vramne_restart() {
    log_.log("!!! 检测到 VRAMNE.png。已禁用强杀游戏进程，脚本将停止并交由人工处理。");
    return false;
}

}  // namespace korvane
