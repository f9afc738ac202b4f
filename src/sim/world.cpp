// The World's core: construction from a scenario, time (timers, drives, pop-ups, window
// changes), screen changes and the ground truth. The game's rules are in world_rules.cpp
// (input, clicks, what choices do) and world_navigation.cpp (keys), the desktop in
// world_desktop.cpp and the frame cache in world_frames.cpp.

#include "sim/world.h"

#include <algorithm>

#include "sim/catalogue.h"

namespace korvane::sim {

// Builds the starting state from the scenario and turns its pop-up times into absolute clock
// times. Seeding rng_ from the scenario makes random pop-ups and jitter repeat for the same seed
// and the same sequence of draws.
World::World(Scenario scenario, Clock& clock)
    : scenario_(std::move(scenario)), clock_(clock), rng_(scenario_.seed) {
    start_ = clock_.now();
    last_update_ = start_;
    origin_ = scenario_.window_position;
    client_ = scenario_.client_size;
    minimised_ = scenario_.start_minimised;
    foreground_ = scenario_.start_foreground ? kGameWindow : kOtherWindow;

    std::vector<OwnedCars> garage =
        scenario_.owned_cars.empty() ? default_garage() : scenario_.owned_cars;
    for (const auto& run : garage) {
        auto model = find_model(run.model);
        // A run whose model is not found is left out without an error and uses up no car ids.
        if (!model) {
            continue;
        }
        for (int i = 0; i < run.count; ++i) {
            st_.cars.push_back(CarCopy{next_car_id_++, *model, run.is_new, run.liked, run.mastery});
        }
    }
    if (!st_.cars.empty()) {
        // An index out of range picks the nearest car: 7 with three cars gives the third, -1 the
        // first. The garage must not be empty here, as the upper bound would then fall below the
        // lower.
        int index = std::clamp(scenario_.driving, 0, static_cast<int>(st_.cars.size()) - 1);
        st_.driving_car = st_.cars[static_cast<std::size_t>(index)].id;
    }
    st_.credits = scenario_.credits;
    st_.skill_points = scenario_.skill_points;
    st_.drive_time = scenario_.drive_time;
    st_.brand_window = scenario_.brand_window;
    st_.invert_menu_anchor = scenario_.invert_menu_anchor;
    st_.start_prompt_white = scenario_.start_prompt_white;
    st_.landing_variant_b = scenario_.landing_variant_b;
    st_.collection_brand = 0;
    st_.consumable_in_collection = scenario_.consumable_in_collection;
    // Any other name leaves the state's default screen in place.
    if (scenario_.start_screen == "pause_menu") {
        st_.screen = ScreenId::PauseMenu;
    } else if (scenario_.start_screen == "vram_error") {
        st_.screen = ScreenId::VramError;
    }

    for (double t : scenario_.popups_at) {
        popup_times_.push_back(start_ + t);
    }
    // A negative window is raised to 0, because the distribution needs its lower bound not to
    // exceed its upper.
    std::uniform_real_distribution<double> when(0.0, std::max(0.0, scenario_.random_popup_window));
    for (int i = 0; i < scenario_.random_popups; ++i) {
        popup_times_.push_back(start_ + when(rng_));
    }
    // Fixed and random times are merged into one ascending list, which update_locked() walks with
    // a single index.
    std::sort(popup_times_.begin(), popup_times_.end());
    // The stable sort keeps the scenario's order for changes due at the same moment, so the one
    // listed last wins.
    std::stable_sort(scenario_.window_changes.begin(), scenario_.window_changes.end(),
                     [](const WindowChange& a, const WindowChange& b) { return a.at < b.at; });
}

// --- time -------------------------------------------------------------------------------

void World::update() {
    // Public entry points take the mutex and then call update_locked(), which expects it to be
    // held. A std::mutex cannot be locked twice by one thread, so code under the lock must not
    // call back into these entry points.
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
}

// Draws evenly around the delay and cuts off at 0: delay 0.2 with a draw of -0.4 gives 0, not
// -0.2. Without jitter nothing is drawn, so the random sequence is left untouched.
double World::jittered(const Delay& d) {
    double j = 0.0;
    if (d.jitter > 0.0) {
        std::uniform_real_distribution<double> u(-d.jitter, d.jitter);
        j = u(rng_);
    }
    return std::max(0.0, d.delay + j);
}

// Brings the world up to `now` by applying whatever has fallen due since last_update_. The order
// matters: closing comes first and stops everything but window changes, and the VRAM error comes
// before a pending screen so that it can cancel it.
void World::update_locked(double now) {
    // A clock that steps back is held at the last update, so elapsed time is never negative.
    if (now < last_update_) {
        now = last_update_;
    }
    if (!closed_ && scenario_.close_at && now >= start_ + *scenario_.close_at) {
        close_locked("game closed");
    }
    // One call catches up on all the changes that are due, in order. While hosted_ is set, none
    // are applied and the index stays put.
    while (!hosted_ && next_window_change_ < scenario_.window_changes.size() &&
           now >= start_ + scenario_.window_changes[next_window_change_].at) {
        const auto& c = scenario_.window_changes[next_window_change_++];
        origin_ = c.position;
        client_ = c.client;
        ++version_;
        log("window " + std::to_string(origin_.x) + "," + std::to_string(origin_.y) + " " +
            std::to_string(client_.width) + "x" + std::to_string(client_.height));
    }
    if (closed_) {
        last_update_ = now;
        return;
    }
    if (!vram_error_shown_ && scenario_.vram_error_at && now >= start_ + *scenario_.vram_error_at) {
        vram_error_shown_ = true;
        // Dropped so that a screen still loading cannot replace the error when its time comes.
        pending_screen_.reset();
        log("vram error");
        set_screen(ScreenId::VramError);
    }
    if (pending_screen_ && now >= pending_until_) {
        ScreenId target = *pending_screen_;
        pending_screen_.reset();
        set_screen(target);
    }
    if (st_.screen == ScreenId::SearchPending && now >= search_until_) {
        set_screen(st_.search_found ? ScreenId::EventInfo : ScreenId::RaceNotFound);
    }
    if (st_.screen == ScreenId::Driving) {
        double t = last_update_;
        // Progress needs both keys held. The test uses the keys as they are now for the whole
        // stretch since the last update.
        bool throttle = held_.count("w") && held_.count("up");
        double vram_at =
            scenario_.vram_error_at_race > 0 && st_.races_started == scenario_.vram_error_at_race
                ? drive_started_ + scenario_.vram_error_delay
                : 1e300;
        // Example: with a drive time of 60, progress 50 and the last update at 100, the finish
        // falls at 110. The 1e300 values lie beyond any clock time and mean that the event does
        // not happen.
        double finish_at = throttle && !scenario_.drive_never_finishes
                               ? t + (st_.drive_time - st_.drive_progress)
                               : 1e300;
        // When both events fall within one long step, the earlier wins, and a tie goes to the
        // error. With the error at 108, the finish at 110 and now at 115, the race is not counted
        // and only 8 is added to the progress.
        if (vram_at <= now && vram_at <= finish_at) {
            if (throttle) {
                st_.drive_progress += std::max(0.0, vram_at - t);
            }
            set_screen(ScreenId::VramError);
        } else if (finish_at <= now) {
            // Set to the exact drive time, so a late update does not overshoot it.
            st_.drive_progress = st_.drive_time;
            ++st_.races_finished;
            st_.skill_points += scenario_.skill_points_per_race;
            log("race finished " + std::to_string(st_.races_finished));
            set_screen(ScreenId::Results);
        } else if (throttle && now > t) {
            // A drive that never finishes goes on lap after lap.
            st_.drive_progress += now - t;
            ++version_;
        }
    }
    // Every due time is used up, but only one pop-up shows at a time: two that are due together
    // give a single one. On a busy screen the loop stops without advancing, so the pop-up stays
    // due.
    while (next_popup_ < popup_times_.size() && now >= popup_times_[next_popup_]) {
        ScreenId s = st_.screen;
        if (s == ScreenId::Driving || s == ScreenId::Loading || s == ScreenId::VramError ||
            s == ScreenId::SearchPending) {
            break;  // the pop-up waits for a calmer screen
        }
        ++next_popup_;
        if (!st_.popup) {
            st_.popup = true;
            ++version_;
            log("popup");
        }
    }
    // Moved on last, as the driving step above measures from the old value.
    last_update_ = now;
}

// Held keys are released, and the pending screen is dropped so that nothing can replace Closed
// later. The caller holds the mutex.
void World::close_locked(const char* why) {
    closed_ = true;
    held_.clear();
    st_.screen = ScreenId::Closed;
    pending_screen_.reset();
    ++version_;
    log(why);
}

void World::log(const std::string& event) {
    events_.push_back(event);
}

// Switches at once and bumps the version, which marks the picture as changed. Missing and slow
// screens are the business of go(), which ends up here.
void World::set_screen(ScreenId screen) {
    st_.screen = screen;
    ++version_;
    log(std::string("screen ") + screen_name(screen));
}

namespace {

// The screen a skipped notice gives way to: the one its confirming key would have shown.
ScreenId skipped_to(ScreenId notice) {
    switch (notice) {
        case ScreenId::PurchaseDone:
        case ScreenId::PurchaseRefused:
            return ScreenId::CarList;
        case ScreenId::SkillPointsNotice:
            return ScreenId::CarMastery;
        default:
            return ScreenId::FreeRoam;  // the rating pop-up
    }
}

}  // namespace

void World::go(ScreenId screen) {
    const auto& missing = scenario_.missing_screens;
    if (std::find(missing.begin(), missing.end(), screen_name(screen)) != missing.end()) {
        log(std::string("skipped ") + screen_name(screen));
        // The replacement goes through go() again, so it can be slow in its turn: with
        // PurchaseDone missing and CarList slow, Loading comes first and then CarList.
        go(skipped_to(screen));
        return;
    }
    auto it = scenario_.slow_screens.find(screen_name(screen));
    if (it != scenario_.slow_screens.end()) {
        double d = jittered(it->second);
        // Jitter can bring the delay down to 0; the screen then shows directly, without Loading in
        // between.
        if (d > 0.0) {
            pending_screen_ = screen;
            pending_until_ = clock_.now() + d;
            st_.loading_started = clock_.now();
            set_screen(ScreenId::Loading);
            return;
        }
    }
    set_screen(screen);
}

// --- truth ------------------------------------------------------------------------------

GroundTruth World::truth() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Brought up to date and copied under one lock, so all the fields belong to the same moment.
    update_locked(clock_.now());
    GroundTruth t;
    t.screen = st_.screen;
    t.screen_name = screen_name(st_.screen);
    t.menu_tab = st_.menu_tab;
    t.popup = st_.popup;
    t.game_running = !closed_;
    t.races_started = st_.races_started;
    t.races_finished = st_.races_finished;
    t.cars_bought = st_.cars_bought;
    t.purchases_refused = st_.purchases_refused;
    t.ratings = st_.ratings;
    t.credits = st_.credits;
    t.skill_points = st_.skill_points;
    t.cars = st_.cars;
    t.driving_car = st_.driving_car;
    const CarCopy* car = find_car(st_, st_.driving_car);
    // -1 stands for no car being driven, as with an empty garage.
    t.driving_model = car ? car->model : -1;
    t.keys_held = held_;
    t.left_button_down = button_down_;
    t.pointer = pointer_;
    t.share_code = st_.share_code;
    t.list_context = st_.list_context;
    t.list_brand = st_.list_brand;
    t.list_page = list_page(st_);
    t.events = events_;
    return t;
}

World::Progress World::progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    // Gives just the counters and the screen, without the copies of cars, keys and events that
    // truth() makes.
    return Progress{st_.races_finished, st_.cars_bought, st_.screen};
}

WorldState World::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    return st_;
}

void World::show_state(const WorldState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Whatever is due is applied to the old state first; the new state then replaces it whole. A
    // pending screen is dropped, or it would soon replace the one just set.
    update_locked(clock_.now());
    st_ = state;
    pending_screen_.reset();
    ++version_;
}

}  // namespace korvane::sim
