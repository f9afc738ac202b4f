#include "sim/world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "sim/catalogue.h"
#include "sim/renderer.h"

namespace korvane::sim {

namespace {

struct ScanKey {
    std::uint16_t scan;
    bool ext;
    const char* name;
};

// The keyboard as the game reads it: make codes of scan-code set 1, the navigation keys with
// their DirectInput values and the extended flag.
const ScanKey kScanKeys[] = {
    {0x01, false, "esc"},       {0x1C, false, "enter"}, {0x39, false, "space"},
    {0x0E, false, "backspace"}, {0x0F, false, "tab"},   {0x2A, false, "lshift"},
    {0x36, false, "rshift"},    {0x1D, false, "lctrl"}, {0x1D, true, "rctrl"},
    {0x38, false, "lalt"},      {0x38, true, "ralt"},   {0x3A, false, "capslock"},
    {0x1E, false, "a"},         {0x30, false, "b"},     {0x2E, false, "c"},
    {0x20, false, "d"},         {0x12, false, "e"},     {0x21, false, "f"},
    {0x22, false, "g"},         {0x23, false, "h"},     {0x17, false, "i"},
    {0x24, false, "j"},         {0x25, false, "k"},     {0x26, false, "l"},
    {0x32, false, "m"},         {0x31, false, "n"},     {0x18, false, "o"},
    {0x19, false, "p"},         {0x10, false, "q"},     {0x13, false, "r"},
    {0x1F, false, "s"},         {0x14, false, "t"},     {0x16, false, "u"},
    {0x2F, false, "v"},         {0x11, false, "w"},     {0x2D, false, "x"},
    {0x15, false, "y"},         {0x2C, false, "z"},     {0x02, false, "1"},
    {0x03, false, "2"},         {0x04, false, "3"},     {0x05, false, "4"},
    {0x06, false, "5"},         {0x07, false, "6"},     {0x08, false, "7"},
    {0x09, false, "8"},         {0x0A, false, "9"},     {0x0B, false, "0"},
    {0xC8, true, "up"},         {0xD0, true, "down"},   {0xCB, true, "left"},
    {0xCD, true, "right"},      {0xC9, true, "pageup"}, {0xD1, true, "pagedown"},
    {0xC7, true, "home"},       {0xCF, true, "end"},    {0xD2, true, "insert"},
    {0xD3, true, "delete"},     {0x3B, false, "f1"},    {0x3C, false, "f2"},
    {0x3D, false, "f3"},        {0x3E, false, "f4"},    {0x3F, false, "f5"},
    {0x40, false, "f6"},        {0x41, false, "f7"},    {0x42, false, "f8"},
    {0x44, false, "f10"},       {0x57, false, "f11"},   {0x58, false, "f12"},
};

constexpr std::uint32_t kKeyExtended = 0x0001;
constexpr std::uint32_t kKeyUp = 0x0002;
constexpr std::uint32_t kKeyScanCode = 0x0008;

bool is_digit_key(const std::string& k) {
    return k.size() == 1 && k[0] >= '0' && k[0] <= '9';
}

std::string point_text(cv::Point p) {
    return std::to_string(p.x) + "," + std::to_string(p.y);
}

}  // namespace

std::optional<std::string> key_from_scan(std::uint16_t scan, bool extended) {
    for (const auto& k : kScanKeys) {
        if (k.scan == scan && k.ext == extended) {
            return std::string(k.name);
        }
    }
    return std::nullopt;
}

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
        if (!model) {
            continue;
        }
        for (int i = 0; i < run.count; ++i) {
            st_.cars.push_back(CarCopy{next_car_id_++, *model, run.is_new, run.liked, run.mastery});
        }
    }
    if (!st_.cars.empty()) {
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
    if (scenario_.start_screen == "pause_menu") {
        st_.screen = ScreenId::PauseMenu;
    } else if (scenario_.start_screen == "vram_error") {
        st_.screen = ScreenId::VramError;
    }

    for (double t : scenario_.popups_at) {
        popup_times_.push_back(start_ + t);
    }
    std::uniform_real_distribution<double> when(0.0, std::max(0.0, scenario_.random_popup_window));
    for (int i = 0; i < scenario_.random_popups; ++i) {
        popup_times_.push_back(start_ + when(rng_));
    }
    std::sort(popup_times_.begin(), popup_times_.end());
    std::stable_sort(scenario_.window_changes.begin(), scenario_.window_changes.end(),
                     [](const WindowChange& a, const WindowChange& b) { return a.at < b.at; });
}

// --- time -------------------------------------------------------------------------------

void World::update() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
}

double World::jittered(const Delay& d) {
    double j = 0.0;
    if (d.jitter > 0.0) {
        std::uniform_real_distribution<double> u(-d.jitter, d.jitter);
        j = u(rng_);
    }
    return std::max(0.0, d.delay + j);
}

void World::update_locked(double now) {
    if (now < last_update_) {
        now = last_update_;
    }
    if (!closed_ && scenario_.close_at && now >= start_ + *scenario_.close_at) {
        closed_ = true;
        held_.clear();
        st_.screen = ScreenId::Closed;
        pending_screen_.reset();
        ++version_;
        log("game closed");
    }
    while (next_window_change_ < scenario_.window_changes.size() &&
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
        bool throttle = held_.count("w") && held_.count("up");
        double vram_at =
            scenario_.vram_error_at_race > 0 && st_.races_started == scenario_.vram_error_at_race
                ? drive_started_ + scenario_.vram_error_delay
                : 1e300;
        double finish_at = throttle ? t + (st_.drive_time - st_.drive_progress) : 1e300;
        if (vram_at <= now && vram_at <= finish_at) {
            if (throttle) {
                st_.drive_progress += std::max(0.0, vram_at - t);
            }
            set_screen(ScreenId::VramError);
        } else if (finish_at <= now) {
            st_.drive_progress = st_.drive_time;
            ++st_.races_finished;
            st_.skill_points += scenario_.skill_points_per_race;
            log("race finished " + std::to_string(st_.races_finished));
            set_screen(ScreenId::Results);
        } else if (throttle && now > t) {
            st_.drive_progress += now - t;
            ++version_;
        }
    }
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
    last_update_ = now;
}

void World::log(const std::string& event) {
    events_.push_back(event);
}

void World::set_screen(ScreenId screen) {
    st_.screen = screen;
    ++version_;
    log(std::string("screen ") + screen_name(screen));
}

void World::go(ScreenId screen) {
    auto it = scenario_.slow_screens.find(screen_name(screen));
    if (it != scenario_.slow_screens.end()) {
        double d = jittered(it->second);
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

// --- input ------------------------------------------------------------------------------

void World::key_down(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    receive_key_down(key);
}

void World::key_up(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    held_.erase(key);
    log("key up " + key);
}

void World::tap(const std::string& key) {
    key_down(key);
    key_up(key);
}

void World::click(cv::Point p) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    receive_click(p, false);
}

void World::double_click(cv::Point p) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    receive_click(p, false);
    receive_click(p, true);
}

bool World::main_window_exists_locked() const {
    return !closed_ && !splash_active_locked();
}

bool World::splash_active_locked() const {
    return !closed_ && scenario_.splash_seconds > 0.0 &&
           last_update_ < start_ + scenario_.splash_seconds;
}

bool World::has_focus_locked() const {
    return main_window_exists_locked() && !minimised_ && foreground_ == kGameWindow;
}

platform::Rect World::client_rect_locked() const {
    return {origin_.x, origin_.y, client_.width, client_.height};
}

void World::desktop_key(std::uint16_t scan, std::uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    if (!(flags & kKeyScanCode)) {
        log("key ignored (no scan code)");
        return;
    }
    auto key = key_from_scan(scan, flags & kKeyExtended);
    if (!key) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "unknown key 0x%02X%s", scan,
                      (flags & kKeyExtended) ? " ext" : "");
        log(buf);
        return;
    }
    bool up = flags & kKeyUp;
    if (!has_focus_locked()) {
        // A key that was held when the focus left may still be released.
        if (up && held_.erase(*key)) {
            log("key up " + *key);
        } else {
            log("key ignored (no focus) " + *key);
        }
        return;
    }
    if (up) {
        held_.erase(*key);
        log("key up " + *key);
    } else {
        receive_key_down(*key);
    }
}

void World::desktop_pointer(platform::Point p) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    pointer_ = p;
}

void World::desktop_button(bool down) {
    std::lock_guard<std::mutex> lock(mutex_);
    double now = clock_.now();
    update_locked(now);
    if (down == button_down_) {
        return;
    }
    button_down_ = down;
    if (!down) {
        log("mouse up");
        return;
    }
    platform::Rect client = client_rect_locked();
    bool inside = pointer_.x >= client.x && pointer_.x < client.x + client.width &&
                  pointer_.y >= client.y && pointer_.y < client.y + client.height;
    if (!main_window_exists_locked() || minimised_ || !inside) {
        log("mouse down outside the game " + std::to_string(pointer_.x) + "," +
            std::to_string(pointer_.y));
        return;
    }
    foreground_ = kGameWindow;  // a click focuses the window it lands on
    cv::Point p((pointer_.x - client.x) * kRenderWidth / client.width,
                (pointer_.y - client.y) * kRenderHeight / client.height);
    bool is_double = now - last_down_time_ <= kDoubleClickSeconds &&
                     std::abs(pointer_.x - last_down_point_.x) <= 4 &&
                     std::abs(pointer_.y - last_down_point_.y) <= 4;
    last_down_time_ = is_double ? -1e9 : now;
    last_down_point_ = pointer_;
    receive_click(p, is_double);
}

void World::receive_key_down(const std::string& key) {
    if (closed_) {
        return;
    }
    bool repeat = held_.count(key) > 0;
    held_.insert(key);
    log("key down " + key);
    if (repeat || st_.popup || st_.screen == ScreenId::Loading ||
        st_.screen == ScreenId::VramError || st_.screen == ScreenId::Closed) {
        return;
    }
    handle_key(key);
}

void World::receive_click(cv::Point p, bool is_double) {
    if (closed_) {
        return;
    }
    std::vector<Element> els = layout_screen(st_);
    const Element* e = hit_test(els, p);
    std::string id = e ? e->id : "";
    log(std::string(is_double ? "double click " : "click ") + point_text(p) +
        (id.empty() ? "" : " " + id));
    if (st_.screen == ScreenId::Loading || st_.screen == ScreenId::VramError) {
        return;
    }
    if (st_.popup) {
        if (id == "btn.exit_b") {
            st_.popup = false;
            ++version_;
            log("popup dismissed");
        }
        return;
    }
    if (!e) {
        return;
    }
    int index = e->index;
    ScreenId s = st_.screen;
    if (id == "tab") {
        st_.menu_tab = index;
        ++version_;
    } else if (id == "tile.collectionjournal" && is_double) {
        go(ScreenId::CollectionJournal);
    } else if (id == "tile.bnanduc") {
        go(ScreenId::BuyAndSell);
    } else if (id == "tile.eventlab") {
        go(ScreenId::CreativeHub);
    } else if (id == "btn.playevent") {
        go(ScreenId::EventBrowser);
    } else if (id == "sitem") {
        st_.search_cursor = index;
        ++version_;
    } else if (id == "field") {
        st_.share_focus = 0;
        st_.share_editing = true;
        ++version_;
    } else if (id == "btn.search") {
        start_search();
    } else if (id == "card" && (s == ScreenId::CarList)) {
        st_.list_cursor = index;
        ++version_;
        if (st_.list_context == ListContext::MyCars) {
            std::vector<int> entries = list_entries(st_);
            st_.action_car = entries[static_cast<std::size_t>(index)];
            go(ScreenId::CarAction);
        }
    } else if (id == "brand") {
        choose_brand(index);
    } else if (id == "btn.rc") {
        get_in(st_.action_car, ScreenId::CarList);
    } else if (id == "btn.start") {
        start_drive();
    } else if (id == "btn.restarta") {
        st_.drive_progress = 0.0;
        log("event restarted");
        go(ScreenId::StartPrompt);
    } else if (id == "btn.likeauthor" || id == "btn.dislikeauthor") {
        ++st_.ratings;
        log(id == "btn.likeauthor" ? "rated like" : "rated dislike");
        go(ScreenId::FreeRoam);
    } else if (id == "tile.masterexplorer" && is_double) {
        go(ScreenId::Explorer);
    } else if (id == "emblem.carcollection" && is_double) {
        open_list(ListContext::Collection, false);
    } else if (id == "pitem") {
        st_.purchase_cursor = index;
        ++version_;
    } else if (id == "ventry") {
        st_.vehicle_cursor = index;
        ++version_;
        activate_vehicle_entry(index);
    } else if (id == "dentry") {
        st_.design_cursor = index;
        ++version_;
        if (index == 0) {
            open_list(ListContext::Design, true);
        }
    } else if (id == "tentry") {
        st_.tuning_cursor = index;
        ++version_;
        if (index == 2) {
            st_.mastery_row = kMasteryStartRow;
            st_.mastery_col = 0;
            go(ScreenId::CarMastery);
        }
    } else if (id == "cell") {
        st_.mastery_row = index / 4;
        st_.mastery_col = index % 4;
        ++version_;
    }
}

// --- rules ------------------------------------------------------------------------------

void World::open_list(ListContext context, bool at_driven_car) {
    st_.list_context = context;
    st_.list_cursor = 0;
    if (context == ListContext::Collection) {
        st_.list_brand = st_.collection_brand;
    } else {
        const CarCopy* car = find_car(st_, st_.driving_car);
        st_.list_brand = car ? car_models()[static_cast<std::size_t>(car->model)].brand : 0;
        if (at_driven_car && car) {
            std::vector<int> entries = list_entries(st_);
            auto it = std::find(entries.begin(), entries.end(), car->id);
            st_.list_cursor = static_cast<int>(it - entries.begin());
        }
    }
    go(ScreenId::CarList);
}

void World::choose_brand(int brand) {
    st_.list_brand = brand;
    st_.list_cursor = 0;
    st_.brand_cursor = brand;
    if (st_.list_context == ListContext::Collection) {
        st_.collection_brand = brand;
    }
    log("brand " + brands()[static_cast<std::size_t>(brand)].name);
    go(ScreenId::CarList);
}

void World::get_in(int copy_id, ScreenId next) {
    for (auto& car : st_.cars) {
        if (car.id == copy_id) {
            car.is_new = false;
            st_.driving_car = copy_id;
            log("driving car " + std::to_string(copy_id) + " " +
                car_models()[static_cast<std::size_t>(car.model)].id);
            break;
        }
    }
    go(next);
}

void World::start_search() {
    st_.share_editing = false;
    const auto& codes = scenario_.valid_codes;
    st_.search_found = std::find(codes.begin(), codes.end(), st_.share_code) != codes.end();
    search_until_ = clock_.now() + jittered(scenario_.search_delay);
    log("search " + st_.share_code);
    set_screen(ScreenId::SearchPending);
}

void World::start_drive() {
    ++st_.races_started;
    st_.drive_progress = 0.0;
    drive_started_ = clock_.now();
    log("race started " + std::to_string(st_.races_started));
    set_screen(ScreenId::Driving);
}

void World::unlock_mastery_cell() {
    CarCopy* car = nullptr;
    for (auto& c : st_.cars) {
        if (c.id == st_.driving_car) {
            car = &c;
        }
    }
    if (!car) {
        return;
    }
    int r = st_.mastery_row;
    int c = st_.mastery_col;
    int bit = r * 4 + c;
    if ((car->mastery >> bit) & 1) {
        return;
    }
    auto on = [&](int rr, int cc) {
        return rr >= 0 && rr < 4 && cc >= 0 && cc < 4 && ((car->mastery >> (rr * 4 + cc)) & 1);
    };
    bool reachable = (r == kMasteryStartRow && c == 0) || on(r - 1, c) || on(r + 1, c) ||
                     on(r, c - 1) || on(r, c + 1);
    if (!reachable) {
        return;
    }
    if (st_.skill_points < scenario_.mastery_cell_cost) {
        log("skill points short");
        go(ScreenId::SkillPointsNotice);
        return;
    }
    st_.skill_points -= scenario_.mastery_cell_cost;
    car->mastery = static_cast<std::uint16_t>(car->mastery | (1u << bit));
    ++version_;
    log("mastery " + std::to_string(car->id) + " cell " + std::to_string(r) + "," +
        std::to_string(c));
}

void World::buy() {
    int model = st_.purchase_model;
    long price = model >= 0 ? car_models()[static_cast<std::size_t>(model)].price : 0;
    if (model < 0 || st_.credits < price) {
        ++st_.purchases_refused;
        log("purchase refused");
        go(ScreenId::PurchaseRefused);
        return;
    }
    st_.credits -= price;
    ++st_.cars_bought;
    CarCopy copy{next_car_id_++, model, true, false, 0};
    if (scenario_.new_cars_first) {
        st_.cars.insert(st_.cars.begin(), copy);
    } else {
        st_.cars.push_back(copy);
    }
    log("bought car " + std::to_string(copy.id) + " " +
        car_models()[static_cast<std::size_t>(model)].id);
    go(ScreenId::PurchaseDone);
}

void World::activate_vehicle_entry(int index) {
    if (index == 0) {
        open_list(ListContext::MyCars, true);
    } else if (index == 1) {
        st_.design_cursor = 0;
        go(ScreenId::DesignPaint);
    } else if (index == 2) {
        st_.tuning_cursor = 0;
        go(ScreenId::UpgradesTuning);
    }
}

void World::handle_list_key(const std::string& k) {
    std::vector<int> entries = list_entries(st_);
    int n = static_cast<int>(entries.size());
    int& cur = st_.list_cursor;
    int before = cur;
    if (k == "right") {
        if (cur + kListRows < n) {
            cur += kListRows;
        } else if (cur / kListRows < (n - 1) / kListRows) {
            cur = n - 1;
        }
    } else if (k == "left") {
        if (cur - kListRows >= 0) {
            cur -= kListRows;
        }
    } else if (k == "down") {
        if (cur % kListRows < kListRows - 1 && cur + 1 < n) {
            ++cur;
        }
    } else if (k == "up") {
        if (cur % kListRows > 0) {
            --cur;
        }
    } else if (k == "backspace") {
        st_.brand_cursor = st_.list_brand;
        go(ScreenId::BrandList);
    } else if (k == "esc") {
        switch (st_.list_context) {
            case ListContext::Race:
                go(ScreenId::EventInfo);
                break;
            case ListContext::Design:
                go(ScreenId::DesignPaint);
                break;
            case ListContext::MyCars:
                go(ScreenId::VehicleMenu);
                break;
            case ListContext::Collection:
                go(ScreenId::Explorer);
                break;
        }
    } else if (k == "tab" && (st_.list_context == ListContext::MyCars ||
                              st_.list_context == ListContext::Design)) {
        go(ScreenId::FreeRoam);
    } else if (k == "enter" && n > 0) {
        int entry = entries[static_cast<std::size_t>(std::clamp(cur, 0, n - 1))];
        switch (st_.list_context) {
            case ListContext::Race:
                get_in(entry, ScreenId::StartPrompt);
                break;
            case ListContext::Design:
                get_in(entry, ScreenId::PaintCar);
                break;
            case ListContext::MyCars:
                st_.action_car = entry;
                go(ScreenId::CarAction);
                break;
            case ListContext::Collection:
                break;
        }
    } else if (k == "space" && n > 0 && st_.list_context == ListContext::Collection) {
        st_.purchase_model = entries[static_cast<std::size_t>(std::clamp(cur, 0, n - 1))];
        st_.purchase_cursor = 0;
        go(ScreenId::PurchaseOptions);
    }
    if (cur != before) {
        ++version_;
    }
}

void World::handle_key(const std::string& k) {
    int n_brands = static_cast<int>(brands().size());
    switch (st_.screen) {
        case ScreenId::FreeRoam:
            if (k == "esc") {
                st_.menu_tab = 0;
                go(ScreenId::PauseMenu);
            }
            break;
        case ScreenId::PauseMenu:
            if (k == "esc") {
                go(ScreenId::FreeRoam);
            } else if (k == "pagedown" && st_.menu_tab < kPauseTabs - 1) {
                ++st_.menu_tab;
                ++version_;
                log("tab " + std::to_string(st_.menu_tab));
            } else if (k == "pageup" && st_.menu_tab > 0) {
                --st_.menu_tab;
                ++version_;
                log("tab " + std::to_string(st_.menu_tab));
            }
            break;
        case ScreenId::CreativeHub:
            if (k == "esc") {
                go(ScreenId::PauseMenu);
            }
            break;
        case ScreenId::EventBrowser:
            if (k == "esc") {
                go(ScreenId::CreativeHub);
            } else if (k == "backspace") {
                st_.search_cursor = 1;
                go(ScreenId::EventSearchMenu);
            }
            break;
        case ScreenId::EventSearchMenu:
            if (k == "esc") {
                go(ScreenId::EventBrowser);
            } else if (k == "up" || k == "down") {
                st_.search_cursor = k == "up" ? 0 : 1;
                ++version_;
            } else if (k == "enter" && st_.search_cursor == 0) {
                st_.share_code.clear();
                st_.share_focus = 0;
                st_.share_editing = false;
                go(ScreenId::ShareCodeDialog);
            }
            break;
        case ScreenId::ShareCodeDialog:
            if (is_digit_key(k) && st_.share_focus == 0) {
                st_.share_editing = true;
                if (st_.share_code.size() < 12) {
                    st_.share_code += k;
                }
                ++version_;
            } else if (k == "backspace" && st_.share_focus == 0 && !st_.share_code.empty()) {
                st_.share_code.pop_back();
                ++version_;
            } else if (k == "enter") {
                if (st_.share_focus == 0) {
                    st_.share_editing = !st_.share_editing;
                    ++version_;
                } else {
                    start_search();
                }
            } else if (k == "down" || k == "up") {
                st_.share_focus = k == "down" ? 1 : 0;
                st_.share_editing = false;
                ++version_;
            } else if (k == "esc") {
                if (st_.share_editing) {
                    st_.share_editing = false;
                    ++version_;
                } else {
                    go(ScreenId::EventSearchMenu);
                }
            }
            break;
        case ScreenId::SearchPending:
            if (k == "esc") {
                go(ScreenId::EventBrowser);
            }
            break;
        case ScreenId::RaceNotFound:
            if (k == "esc" || k == "enter") {
                go(ScreenId::EventBrowser);
            }
            break;
        case ScreenId::EventInfo:
            if (k == "esc") {
                go(ScreenId::EventBrowser);
            } else if (k == "enter") {
                go(ScreenId::EventMode);
            }
            break;
        case ScreenId::EventMode:
            if (k == "esc") {
                go(ScreenId::EventInfo);
            } else if (k == "enter") {
                open_list(ListContext::Race, true);
            }
            break;
        case ScreenId::CarList:
            handle_list_key(k);
            break;
        case ScreenId::BrandList:
            if (k == "up" || k == "down") {
                st_.brand_cursor = (st_.brand_cursor + (k == "up" ? -1 : 1) + n_brands) % n_brands;
                ++version_;
            } else if (k == "enter") {
                choose_brand(st_.brand_cursor);
            } else if (k == "esc" || k == "backspace") {
                go(ScreenId::CarList);
            }
            break;
        case ScreenId::CarAction:
            if (k == "enter") {
                get_in(st_.action_car, ScreenId::CarList);
            } else if (k == "esc") {
                go(ScreenId::CarList);
            } else if (k == "tab") {
                go(ScreenId::FreeRoam);
            }
            break;
        case ScreenId::StartPrompt:
            if (k == "esc") {
                go(ScreenId::FreeRoam);
            }
            break;
        case ScreenId::Driving:
            if (k == "esc") {
                go(ScreenId::DrivePause);
            }
            break;
        case ScreenId::DrivePause:
            if (k == "esc") {
                go(ScreenId::Driving);
            }
            break;
        case ScreenId::Results:
            if (k == "x") {
                go(ScreenId::RestartConfirm);
            } else if (k == "enter") {
                go(scenario_.rating_popup ? ScreenId::Rating : ScreenId::FreeRoam);
            } else if (k == "esc") {
                go(ScreenId::FreeRoam);
            }
            break;
        case ScreenId::RestartConfirm:
            if (k == "enter") {
                st_.drive_progress = 0.0;
                log("event restarted");
                go(ScreenId::StartPrompt);
            } else if (k == "esc") {
                go(ScreenId::Results);
            }
            break;
        case ScreenId::Rating:
            if (k == "enter") {
                ++st_.ratings;
                log("rated like");
                go(ScreenId::FreeRoam);
            } else if (k == "esc") {
                go(ScreenId::FreeRoam);
            }
            break;
        case ScreenId::CollectionJournal:
            if (k == "esc") {
                st_.menu_tab = 0;
                go(ScreenId::PauseMenu);
            }
            break;
        case ScreenId::Explorer:
            if (k == "esc") {
                go(ScreenId::CollectionJournal);
            }
            break;
        case ScreenId::PurchaseOptions:
            if (k == "up" || k == "down") {
                st_.purchase_cursor = k == "up" ? 0 : 1;
                ++version_;
            } else if (k == "enter" && st_.purchase_cursor == 1) {
                go(ScreenId::PurchaseConfirm);
            } else if (k == "esc") {
                go(ScreenId::CarList);
            }
            break;
        case ScreenId::PurchaseConfirm:
            if (k == "enter") {
                buy();
            } else if (k == "esc") {
                go(ScreenId::PurchaseOptions);
            }
            break;
        case ScreenId::PurchaseDone:
        case ScreenId::PurchaseRefused:
            if (k == "enter" || k == "esc") {
                go(ScreenId::CarList);
            }
            break;
        case ScreenId::BuyAndSell:
            if (k == "pagedown") {
                go(ScreenId::VehicleMenu);
            } else if (k == "esc") {
                st_.menu_tab = 1;
                go(ScreenId::PauseMenu);
            } else if (k == "tab") {
                go(ScreenId::FreeRoam);
            }
            break;
        case ScreenId::VehicleMenu:
            if (k == "up" && st_.vehicle_cursor > 0) {
                --st_.vehicle_cursor;
                ++version_;
            } else if (k == "down" && st_.vehicle_cursor < kVehicleMenuEntries - 1) {
                ++st_.vehicle_cursor;
                ++version_;
            } else if (k == "enter") {
                activate_vehicle_entry(st_.vehicle_cursor);
            } else if (k == "pageup") {
                go(ScreenId::BuyAndSell);
            } else if (k == "esc") {
                st_.menu_tab = 1;
                go(ScreenId::PauseMenu);
            } else if (k == "tab") {
                go(ScreenId::FreeRoam);
            }
            break;
        case ScreenId::DesignPaint:
            if (k == "up" && st_.design_cursor > 0) {
                --st_.design_cursor;
                ++version_;
            } else if (k == "down" && st_.design_cursor < 2) {
                ++st_.design_cursor;
                ++version_;
            } else if (k == "enter" && st_.design_cursor == 0) {
                open_list(ListContext::Design, true);
            } else if (k == "esc") {
                go(ScreenId::VehicleMenu);
            }
            break;
        case ScreenId::PaintCar:
            if (k == "esc") {
                go(ScreenId::DesignPaint);
            }
            break;
        case ScreenId::UpgradesTuning:
            if (k == "up" && st_.tuning_cursor > 0) {
                --st_.tuning_cursor;
                ++version_;
            } else if (k == "down" && st_.tuning_cursor < 2) {
                ++st_.tuning_cursor;
                ++version_;
            } else if (k == "enter" && st_.tuning_cursor == 2) {
                st_.mastery_row = kMasteryStartRow;
                st_.mastery_col = 0;
                go(ScreenId::CarMastery);
            } else if (k == "esc") {
                go(ScreenId::VehicleMenu);
            }
            break;
        case ScreenId::CarMastery:
            if (k == "up" && st_.mastery_row > 0) {
                --st_.mastery_row;
            } else if (k == "down" && st_.mastery_row < 3) {
                ++st_.mastery_row;
            } else if (k == "left" && st_.mastery_col > 0) {
                --st_.mastery_col;
            } else if (k == "right" && st_.mastery_col < 3) {
                ++st_.mastery_col;
            } else if (k == "enter") {
                unlock_mastery_cell();
            } else if (k == "esc") {
                go(ScreenId::UpgradesTuning);
            }
            ++version_;
            break;
        case ScreenId::SkillPointsNotice:
            if (k == "enter" || k == "esc") {
                go(ScreenId::CarMastery);
            }
            break;
        case ScreenId::VramError:
        case ScreenId::Loading:
        case ScreenId::Closed:
            break;
    }
}

// --- pictures ---------------------------------------------------------------------------

cv::Mat World::picture_locked() {
    if (picture_version_ != version_ || picture_cache_.empty()) {
        picture_cache_ = render_screen(st_, layout_screen(st_));
        picture_version_ = version_;
    }
    return picture_cache_;
}

cv::Mat World::frame_locked() {
    if (frame_version_ == version_ && !frame_cache_.empty() && frame_cache_.cols == client_.width &&
        frame_cache_.rows == client_.height) {
        return frame_cache_;
    }
    cv::Mat pic = picture_locked();
    cv::Mat out;
    if (client_.width == kRenderWidth && client_.height == kRenderHeight) {
        out = pic.clone();
    } else {
        cv::resize(pic, out, cv::Size(client_.width, client_.height), 0, 0, cv::INTER_AREA);
    }
    if (scenario_.blur_sigma > 0.0) {
        cv::GaussianBlur(out, out, cv::Size(0, 0), scenario_.blur_sigma);
    }
    if (scenario_.brightness_gain != 1.0 || scenario_.brightness_offset != 0.0) {
        out.convertTo(out, -1, scenario_.brightness_gain, scenario_.brightness_offset);
    }
    frame_cache_ = out;
    frame_version_ = version_;
    return frame_cache_;
}

cv::Mat World::picture() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    return picture_locked().clone();
}

cv::Mat World::frame() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    return frame_locked().clone();
}

std::vector<Element> World::elements() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    return layout_screen(st_);
}

cv::Mat World::grab_desktop(const platform::Rect& rect) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    cv::Mat out(std::max(0, rect.height), std::max(0, rect.width), CV_8UC3, cv::Scalar(0, 0, 0));
    if (out.empty()) {
        return out;
    }
    cv::Rect grab(rect.x, rect.y, rect.width, rect.height);
    auto paint = [&](const cv::Mat& src, cv::Rect at) {
        cv::Rect both = at & grab;
        if (both.area() <= 0) {
            return;
        }
        src(cv::Rect(both.x - at.x, both.y - at.y, both.width, both.height))
            .copyTo(out(cv::Rect(both.x - grab.x, both.y - grab.y, both.width, both.height)));
    };
    // Wallpaper on every monitor.
    for (const auto& m : scenario_.monitors) {
        cv::Rect mr(m.x, m.y, m.width, m.height);
        cv::Rect both = mr & grab;
        if (both.area() > 0) {
            out(cv::Rect(both.x - grab.x, both.y - grab.y, both.width, both.height))
                .setTo(cv::Scalar(90, 60, 40));
        }
    }
    // Another application's window, behind the game.
    static const cv::Mat other = [] {
        cv::Mat m(400, 600, CV_8UC3, cv::Scalar(200, 200, 200));
        cv::rectangle(m, {0, 0, 600, 30}, {160, 120, 80}, -1);
        return m;
    }();
    paint(other, cv::Rect(100, 100, 600, 400));
    if (main_window_exists_locked() && !minimised_) {
        cv::Mat title(30, client_.width, CV_8UC3, cv::Scalar(50, 50, 50));
        paint(title, cv::Rect(origin_.x, origin_.y - 30, client_.width, 30));
        paint(frame_locked(), cv::Rect(origin_.x, origin_.y, client_.width, client_.height));
    }
    if (splash_active_locked()) {
        const platform::Rect p = scenario_.monitors.front();
        cv::Mat splash(scenario_.splash_size.height, scenario_.splash_size.width, CV_8UC3,
                       cv::Scalar(30, 30, 30));
        cv::putText(splash, "HORIZON 6", {40, splash.rows / 2}, cv::FONT_HERSHEY_DUPLEX, 2.0,
                    {255, 255, 255}, 3, cv::LINE_AA);
        paint(splash, cv::Rect(p.x + (p.width - splash.cols) / 2,
                               p.y + (p.height - splash.rows) / 2, splash.cols, splash.rows));
    }
    // Pixels on no monitor are black (nothing to do when one monitor holds the whole grab).
    for (const auto& m : scenario_.monitors) {
        if ((cv::Rect(m.x, m.y, m.width, m.height) & grab) == grab) {
            return out;
        }
    }
    cv::Mat on_monitor(out.size(), CV_8UC1, cv::Scalar(0));
    for (const auto& m : scenario_.monitors) {
        cv::Rect both = cv::Rect(m.x, m.y, m.width, m.height) & grab;
        if (both.area() > 0) {
            on_monitor(cv::Rect(both.x - grab.x, both.y - grab.y, both.width, both.height))
                .setTo(255);
        }
    }
    out.setTo(cv::Scalar(0, 0, 0), on_monitor == 0);
    return out;
}

// --- desktop ----------------------------------------------------------------------------

std::string World::process_list_text() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    if (closed_ || scenario_.process_ids.empty()) {
        return kNoTasksText;
    }
    std::string out;
    for (std::uint32_t pid : scenario_.process_ids) {
        out += "\"forzahorizon6.exe\",\"" + std::to_string(pid) + "\",\"Console\",\"1\",\"" +
               "6,543,210 K\"\r\n";
    }
    return out;
}

std::vector<SimWindow> World::windows() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    std::vector<SimWindow> out;
    std::uint32_t pid = scenario_.process_ids.empty() ? 0 : scenario_.process_ids.front();
    if (!closed_ && pid != 0) {
        out.push_back({kUntitledWindow, pid, true, 0, false, {0, 0}, {1, 1}});
        out.push_back({kHiddenWindow, pid, false, 17, false, {0, 0}, {640, 480}});
        if (splash_active_locked()) {
            const platform::Rect p = scenario_.monitors.front();
            out.push_back({kSplashWindow,
                           pid,
                           true,
                           17,
                           false,
                           {p.x + (p.width - scenario_.splash_size.width) / 2,
                            p.y + (p.height - scenario_.splash_size.height) / 2},
                           scenario_.splash_size});
        } else {
            out.push_back({kGameWindow, pid, true, 17, minimised_, origin_, client_});
        }
    }
    out.push_back({kOtherWindow, kOtherPid, true, 8, false, {100, 130}, {600, 370}});
    return out;
}

std::optional<SimWindow> World::window(platform::WindowHandle handle) {
    for (const auto& w : windows()) {
        if (w.handle == handle) {
            return w;
        }
    }
    return std::nullopt;
}

bool World::show_window(platform::WindowHandle handle, int show_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    log("show window " + std::to_string(handle) + " " + std::to_string(show_code));
    if (handle == kGameWindow && show_code == platform::kSwRestore && minimised_) {
        minimised_ = false;
        ++version_;
    }
    return true;
}

bool World::set_foreground(platform::WindowHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    log("foreground " + std::to_string(handle));
    if (handle == kGameWindow && !main_window_exists_locked()) {
        return false;
    }
    foreground_ = handle;
    return true;
}

platform::WindowHandle World::foreground() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    if (foreground_ == kGameWindow && !main_window_exists_locked()) {
        return 0;
    }
    return foreground_;
}

void World::minimise() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    minimised_ = true;
    if (foreground_ == kGameWindow) {
        foreground_ = kOtherWindow;
    }
    log("minimised");
}

platform::Rect World::virtual_desktop() {
    std::lock_guard<std::mutex> lock(mutex_);
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -(1 << 30), y1 = -(1 << 30);
    for (const auto& m : scenario_.monitors) {
        x0 = std::min(x0, m.x);
        y0 = std::min(y0, m.y);
        x1 = std::max(x1, m.x + m.width);
        y1 = std::max(y1, m.y + m.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

platform::Rect World::primary_monitor() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scenario_.monitors.front();
}

bool World::virtual_grab_fails() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scenario_.virtual_grab_fails;
}

// --- truth ------------------------------------------------------------------------------

GroundTruth World::truth() {
    std::lock_guard<std::mutex> lock(mutex_);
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

WorldState World::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    return st_;
}

}  // namespace korvane::sim
