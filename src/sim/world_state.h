#pragma once

// The plain data of the simulated game at one moment: what the World changes under its lock
// and what the layout and the renderer read from a copy.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace korvane::sim {

enum class ScreenId {
    FreeRoam,
    PauseMenu,
    CreativeHub,
    EventBrowser,
    EventSearchMenu,
    ShareCodeDialog,
    SearchPending,
    EventInfo,
    RaceNotFound,
    EventMode,
    CarList,
    BrandList,
    CarAction,
    StartPrompt,
    Driving,
    DrivePause,
    Results,
    RestartConfirm,
    Rating,
    CollectionJournal,
    Explorer,
    PurchaseOptions,
    PurchaseConfirm,
    PurchaseDone,
    PurchaseRefused,
    BuyAndSell,
    VehicleMenu,
    DesignPaint,
    PaintCar,
    UpgradesTuning,
    CarMastery,
    SkillPointsNotice,
    VramError,
    Loading,
    Closed,
};

// Stable snake_case name of a screen ("pause_menu"), used in logs and scenarios.
const char* screen_name(ScreenId id);

// What a car list shows and what choosing a car in it does.
enum class ListContext {
    Race,        // an event's car choice: enter starts the event with the car
    Design,      // design and paint, choose car: enter gets into the car
    MyCars,      // the vehicle menu's "my cars": a click offers the get-in button
    Collection,  // the car collection: the catalogue, bought from
};

struct CarCopy {
    int id = 0;
    int model = 0;
    bool is_new = false;
    bool liked = false;
    std::uint16_t mastery = 0;  // bit r * 4 + c, row 0 at the top

    bool operator==(const CarCopy&) const = default;
};

inline constexpr int kListRows = 3;
inline constexpr int kListColumnsPerPage = 4;
inline constexpr int kCardsPerPage = kListRows * kListColumnsPerPage;
inline constexpr int kPauseTabs = 6;
inline constexpr int kVehicleMenuEntries = 6;
inline constexpr int kMasteryStartRow = 3;  // bottom-left cell

struct WorldState {
    ScreenId screen = ScreenId::FreeRoam;
    int menu_tab = 0;
    bool popup = false;  // an obstacle pop-up covers the screen

    // Event search.
    int search_cursor = 1;  // 0: share-code search, 1: filters
    int share_focus = 0;    // 0: the code field, 1: the search button
    bool share_editing = false;
    std::string share_code;
    bool search_found = false;

    // Car lists.
    ListContext list_context = ListContext::Race;
    int list_brand = 0;
    int list_cursor = 0;
    int brand_cursor = 0;
    int brand_window = 12;
    int action_car = -1;  // copy id the get-in pop-up is for
    int collection_brand = 0;
    bool consumable_in_collection = true;  // false: the collection does not sell it

    // Purchases and menus.
    int purchase_cursor = 0;
    int purchase_model = -1;
    int vehicle_cursor = 0;
    int design_cursor = 0;
    int tuning_cursor = 0;
    int mastery_row = kMasteryStartRow;
    int mastery_col = 0;

    // Driving.
    double drive_progress = 0.0;  // seconds of throttle in this drive
    double drive_time = 30.0;

    // The garage and the player.
    std::vector<CarCopy> cars;
    int driving_car = -1;  // copy id
    long credits = 0;
    int skill_points = 0;

    // Counters.
    int races_started = 0;
    int races_finished = 0;
    int cars_bought = 0;
    int purchases_refused = 0;
    int ratings = 0;

    // Drawing variants.
    bool invert_menu_anchor = false;
    bool start_prompt_white = false;
    bool landing_variant_b = false;
    double loading_started = 0.0;

    bool operator==(const WorldState&) const = default;
};

// Entries of the current car list: copy ids for owned lists, model indices for the
// collection. Index i sits in column i / kListRows, row i % kListRows.
std::vector<int> list_entries(const WorldState& state);
int list_page(const WorldState& state);
const CarCopy* find_car(const WorldState& state, int copy_id);

}  // namespace korvane::sim
