#pragma once

// The simulated game: its screens, the rules between them and the desktop it runs on. It
// reacts to keys and clicks at the clock's time (nothing in it sleeps) and keeps the ground
// truth that tests assert on. One mutex guards everything, so the bot's worker can send
// input and grab frames while a test thread reads the truth.

#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/layout.h"
#include "sim/scenario.h"
#include "sim/world_state.h"
#include "support/clock.h"

namespace korvane::sim {

struct GroundTruth {
    ScreenId screen = ScreenId::FreeRoam;
    std::string screen_name;
    int menu_tab = 0;
    bool popup = false;
    bool game_running = true;
    int races_started = 0;
    int races_finished = 0;
    int cars_bought = 0;
    int purchases_refused = 0;
    int ratings = 0;
    long credits = 0;
    int skill_points = 0;
    std::vector<CarCopy> cars;
    int driving_car = -1;  // copy id
    int driving_model = -1;
    std::set<std::string> keys_held;
    bool left_button_down = false;
    platform::Point pointer;
    std::string share_code;
    ListContext list_context = ListContext::Race;
    int list_brand = 0;
    int list_page = 0;
    std::vector<std::string> events;  // every input received and every screen change, in order
};

// A top-level window of the simulated desktop.
struct SimWindow {
    platform::WindowHandle handle = 0;
    std::uint32_t pid = 0;
    bool visible = true;
    int title_length = 0;
    bool iconic = false;
    platform::Point origin;  // client area's top-left corner, desktop pixels
    platform::Size client;
};

// The real window that shows the game, as its host reports it.
struct HostWindow {
    platform::Point origin;  // client area's top-left corner, desktop pixels
    platform::Size client;
    bool active = false;
    bool minimised = false;
    bool operator==(const HostWindow&) const = default;
};

inline constexpr platform::WindowHandle kGameWindow = 0x2A04;
inline constexpr platform::WindowHandle kSplashWindow = 0x2A03;
inline constexpr platform::WindowHandle kHiddenWindow = 0x2A02;
inline constexpr platform::WindowHandle kUntitledWindow = 0x2A01;
inline constexpr platform::WindowHandle kOtherWindow = 0x3B01;
inline constexpr std::uint32_t kOtherPid = 4242;
inline constexpr double kDoubleClickSeconds = 0.5;
// What the task list prints when no process matches.
inline constexpr const char* kNoTasksText =
    "INFO: No tasks are running which match the speci"
    "fied criteria.\r\n";

// The game's name of a key from a scan code and the extended flag; nullopt for keys the game
// does not know.
std::optional<std::string> key_from_scan(std::uint16_t scan, bool extended);

struct ScanCode {
    std::uint16_t scan = 0;
    bool extended = false;
    bool operator==(const ScanCode&) const = default;
};
// The inverse: the scan code and extended flag of a key the game knows.
std::optional<ScanCode> scan_from_key(const std::string& key);

class World {
  public:
    World(Scenario scenario, Clock& clock);

    // --- game input (what the game receives once the desktop has delivered it) ----------
    void key_down(const std::string& key);
    void key_up(const std::string& key);
    void tap(const std::string& key);     // down and up at once
    void click(cv::Point picture_point);  // a click at a point of the 1920 x 1080 picture
    void double_click(cv::Point picture_point);

    // --- desktop input (what the platform backend forwards) ------------------------------
    // A keyboard record: scan code and the record's flags (0x0001 extended, 0x0002 key up,
    // 0x0008 scan code). Only scan-code records reach the game, and only when it has focus.
    void desktop_key(std::uint16_t scan, std::uint32_t flags);
    void desktop_pointer(platform::Point screen_point);
    void desktop_button(bool down);

    // --- pictures -------------------------------------------------------------------------
    cv::Mat picture();                // the current screen at 1920 x 1080
    cv::Mat frame();                  // the client area as shown: client size, blur, brightness
    std::vector<Element> elements();  // layout of the current screen
    // A rectangle of the virtual desktop (BGR); pixels on no monitor are black.
    cv::Mat grab_desktop(const platform::Rect& rect);
    // The same rectangle as the screen grabber hands it out: RGB rows, no padding.
    platform::ImageBuffer grab_desktop_rgb(const platform::Rect& rect);

    // --- desktop queries --------------------------------------------------------------------
    std::string process_list_text();
    std::vector<SimWindow> windows();  // Z order, top first
    std::optional<SimWindow> window(platform::WindowHandle handle);
    bool show_window(platform::WindowHandle handle, int show_code);
    bool set_foreground(platform::WindowHandle handle);
    platform::WindowHandle foreground();
    platform::Rect virtual_desktop();
    platform::Rect primary_monitor();
    bool virtual_grab_fails();
    void minimise();  // tests: the user minimises the game

    // --- a real window showing the game (the korvane-sim window program) ----------------
    // From the first call on, the game's window is that real window: its client area's
    // place and size, whether it is active and whether it is minimised replace the
    // scenario's (whose window changes no longer apply). Input then arrives already
    // delivered by the real desktop, through desktop_key, desktop_pointer and desktop_button.
    void follow_host_window(const HostWindow& window);
    // The player closes the game: the process ends as at the scenario's close_at.
    void close_game();
    // Changes whenever the picture or the frame may have changed.
    std::uint64_t version();

    // --- ground truth -------------------------------------------------------------------
    GroundTruth truth();
    // The races finished and cars bought so far and the screen shown: what a sampler polls,
    // without copying the event log and the garage.
    struct Progress {
        int races_finished = 0;
        int cars_bought = 0;
        ScreenId screen = ScreenId::FreeRoam;
    };
    Progress progress();
    WorldState state();
    // Tools and tests: the game shows `state` now (timers pending for the old screen are
    // dropped). The capture tool uses it to put a screen in front of the user.
    void show_state(const WorldState& state);
    const Scenario& scenario() const { return scenario_; }

    // Moves the world to the clock's time (every call does this first).
    void update();

  private:
    // world.cpp: time and screen changes.
    void update_locked(double now);
    void log(const std::string& event);
    void go(ScreenId screen);
    void set_screen(ScreenId screen);
    double jittered(const Delay& d);

    // world_rules.cpp: input, clicks and what choices do.
    void receive_key_down(const std::string& key);
    void receive_click(cv::Point p, bool is_double);
    // The list's context, brand and cursor; open_list also shows it.
    void prepare_list(ListContext context, bool at_driven_car);
    void open_list(ListContext context, bool at_driven_car);
    void choose_brand(int brand);
    void get_in(int copy_id);  // the copy becomes the driven one; the caller moves on
    void start_search();
    void start_drive();
    void unlock_mastery_cell();
    void buy();
    void activate_vehicle_entry(int index);

    // world_navigation.cpp: keys.
    void handle_key(const std::string& key);
    bool handle_screen_key(const std::string& key);  // false: the navigation table decides
    void handle_list_key(const std::string& key);

    // world_desktop.cpp.
    bool has_focus_locked() const;
    bool main_window_exists_locked() const;
    bool splash_active_locked() const;
    platform::Rect client_rect_locked() const;
    platform::Rect virtual_desktop_locked() const;  // the bounds of every monitor

    // The desktop's pixels in `rect` (BGR); may share the frame cache's pixels.
    cv::Mat desktop_locked(const platform::Rect& rect);

    // world_frames.cpp.
    cv::Mat frame_locked();
    cv::Mat picture_locked();
    void add_sensor_noise(cv::Mat& frame);
    // A grab of the desktop: a new moment of a live game, the stale picture of a frozen
    // grabber.
    cv::Mat grab_locked(const platform::Rect& rect);

    mutable std::mutex mutex_;
    Scenario scenario_;
    Clock& clock_;
    std::mt19937_64 rng_;
    double start_ = 0.0;
    double last_update_ = 0.0;
    WorldState st_;
    std::set<std::string> held_;
    std::vector<std::string> events_;

    // Timers.
    std::optional<ScreenId> pending_screen_;
    double pending_until_ = 0.0;
    double search_until_ = 0.0;
    double drive_started_ = 0.0;
    std::vector<double> popup_times_;  // absolute, ascending
    std::size_t next_popup_ = 0;
    bool vram_error_shown_ = false;  // the scenario's error at a moment has shown
    std::size_t next_window_change_ = 0;
    int next_car_id_ = 1;

    // Desktop.
    void close_locked(const char* why);

    bool closed_ = false;
    bool hosted_ = false;  // a real window shows the game (follow_host_window)
    bool minimised_ = false;
    platform::WindowHandle foreground_ = 0;
    platform::Point origin_;
    platform::Size client_;
    platform::Point pointer_;
    bool button_down_ = false;
    double last_down_time_ = -1e9;
    platform::Point last_down_point_;

    // Frame cache.
    std::uint64_t version_ = 1;
    std::uint64_t picture_version_ = 0;
    cv::Mat picture_cache_;
    WorldState picture_state_;  // the state picture_cache_ shows
    std::uint64_t frame_version_ = 0;
    cv::Mat frame_cache_;
    cv::Mat noise_;  // live frames: the field of noise, read at a new offset per frame
    std::uint64_t noise_frame_ = 0;
    cv::Mat frozen_desktop_;  // frozen grabs: the whole virtual desktop at the freeze
    platform::Rect frozen_rect_;
    bool grabs_black_ = false;  // black grabs: the first one has been logged
};

}  // namespace korvane::sim
