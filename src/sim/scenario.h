#pragma once

// The knobs of one simulated game session. Every field has a default that gives a healthy
// game in a 1920 x 1080 window on one monitor; a JSON file names only what differs
// (docs/simulated-game.md lists the keys). The same seed gives the same session.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvane::sim {

// A delay with an even jitter: each use waits delay + u, u uniform in [-jitter, jitter],
// never below 0.
struct Delay {
    double delay = 0.0;
    double jitter = 0.0;
    bool operator==(const Delay&) const = default;
};

struct WindowChange {
    double at = 0.0;  // seconds after the session start
    platform::Point position;
    platform::Size client;
    bool operator==(const WindowChange&) const = default;
};

// A run of owned copies of one model, in list order.
struct OwnedCars {
    std::string model;  // model id, or "skill" / "consumable"
    int count = 1;
    bool is_new = false;
    bool liked = false;
    std::uint16_t mastery = 0;  // unlocked mastery cells, bit r * 4 + c (row 0 is the top row)
    bool operator==(const OwnedCars&) const = default;
};

struct Scenario {
    std::uint64_t seed = 1;

    // Desktop and window.
    std::vector<platform::Rect> monitors{{0, 0, 1920, 1080}};  // the first is the primary
    platform::Point window_position{0, 0};                     // client area's top-left corner
    platform::Size client_size{1920, 1080};
    bool start_minimised = false;
    bool start_foreground = true;
    std::vector<std::uint32_t> process_ids{13572};  // the first one owns the windows
    double splash_seconds = 0.0;                    // start-up splash shown before the window
    platform::Size splash_size{800, 450};
    std::optional<double> close_at;  // the game process ends at this moment
    std::vector<WindowChange> window_changes;
    bool virtual_grab_fails = false;

    // Picture.
    double blur_sigma = 0.0;
    double brightness_gain = 1.0;
    double brightness_offset = 0.0;
    bool invert_menu_anchor = false;
    bool start_prompt_white = false;  // startw.png instead of start.png
    bool landing_variant_b = false;   // buyandsell-b.png instead of buyandsell-w.png
    // A running game's frames: moving scenery while driving, animated backgrounds, a pulsing
    // selection highlight and a little per-pixel noise, so no two grabs are the same.
    bool live_frames = false;
    bool hdr = false;  // frames washed out as an HDR game captured without tone mapping is
    // From this moment on the desktop grab returns the same stale frame (a frozen grabber)
    // while the game goes on.
    std::optional<double> frozen_grabs_at;
    // From this moment on every desktop grab comes back all black (as GDI grabs a game it
    // cannot see) while the game goes on.
    std::optional<double> black_grabs_at;

    // Timing.
    std::map<std::string, Delay> slow_screens;  // screen name -> delay before it shows
    // Notices the game skips: the screen is not shown, what it confirms still happens.
    std::vector<std::string> missing_screens;
    Delay search_delay{1.5, 0.5};         // share-code search until its result
    double drive_time = 30.0;             // seconds of throttle to finish a race
    bool drive_never_finishes = false;    // a drive never reaches its results
    std::vector<double> popups_at;        // obstacle pop-ups at these moments
    int random_popups = 0;                // plus this many at seeded moments ...
    double random_popup_window = 600.0;   // ... within this many seconds
    int vram_error_at_race = 0;           // the n-th drive hits the error (0: never)
    double vram_error_delay = 2.0;        // seconds into that drive
    std::optional<double> vram_error_at;  // the error shows at this moment, on any screen

    // Game data.
    // The second is the share code the settings start with, so a default run plays.
    std::vector<std::string> valid_codes{"123456789", "890169683"};
    int skill_points = 0;
    int skill_points_per_race = 2;
    int mastery_cell_cost = 1;
    // Per-cell costs of the mastery grid, row by row from the top (16 values); empty: every
    // cell costs mastery_cell_cost.
    std::vector<int> mastery_costs;
    long credits = 1000000;
    std::vector<OwnedCars> owned_cars;     // empty: the built-in garage
    int driving = 0;                       // index of the driven copy in the expanded list
    bool new_cars_first = false;           // bought copies go to the front of the list
    bool consumable_in_collection = true;  // false: the car collection does not sell it
    int brand_window = 12;                 // brands visible at once in a brand list
    bool rating_popup = true;
    std::string start_screen = "free_roam";
};

// The screen names a scenario may use (`slow_screens`, `missing_screens`, `start_screen`):
// every screen of the game but the loading screen and the closed game.
bool is_scenario_screen(const std::string& name);
// The notices `missing_screens` may name: each has a screen it gives way to.
bool is_skippable_screen(const std::string& name);

// The built-in garage used when a scenario names no cars.
std::vector<OwnedCars> default_garage();

// Parses a scenario from JSON text; nullopt (and a message in `error`) when the text is not
// a JSON object or a key holds a value of the wrong type. Unknown keys are errors too, so a
// misspelt knob is not silently ignored.
std::optional<Scenario> parse_scenario(const std::string& text, std::string* error = nullptr);
std::optional<Scenario> load_scenario(const std::string& path, std::string* error = nullptr);
std::string scenario_to_json(const Scenario& scenario);

}  // namespace korvane::sim
