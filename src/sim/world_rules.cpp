// The game's rules: input as the game receives it, what a click on each element does, and
// what the choices do (lists, getting in, searching, driving, buying, mastery). Which key
// does what on each screen is in world_navigation.cpp.

#include "sim/world.h"

#include <algorithm>

#include "sim/catalogue.h"

namespace korvane::sim {

namespace {

std::string point_text(cv::Point p) {
    return std::to_string(p.x) + "," + std::to_string(p.y);
}

}  // namespace

// --- input ------------------------------------------------------------------------------

void World::key_down(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // update_locked runs with the current time before the key is received, so the key meets the
    // state that call leaves. The other input methods keep the same order.
    update_locked(clock_.now());
    receive_key_down(key);
}

void World::key_up(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_locked(clock_.now());
    // Once the key leaves held_, its next key down counts as a new press and not as a repeat.
    held_.erase(key);
    log("key up " + key);
}

// Takes no lock here, since key_down and key_up each take mutex_ for themselves and a std::mutex
// can't be locked twice by one thread.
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
    // A double click is a single click followed by a double one, both under one lock. The second
    // is laid out and hit-tested afresh, so if the first changed the screen, it lands on whatever
    // is at that point now.
    receive_click(p, false);
    receive_click(p, true);
}

void World::receive_key_down(const std::string& key) {
    if (closed_) {
        return;
    }
    // The key is looked up before it is inserted. A second key down without a key up between them
    // is logged but not acted on.
    bool repeat = held_.count(key) > 0;
    held_.insert(key);
    log("key down " + key);
    // A key that arrives under a pop-up or on these screens has already joined held_, so holding
    // it until the obstacle is gone does nothing; it has to be released and pressed again.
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
    // The elements are worked out from the current state at each click. A click that hits nothing,
    // or that is ignored further down, still leaves its log line.
    std::vector<Element> els = layout_screen(st_);
    const Element* e = hit_test(els, p);
    std::string id = e ? e->id : "";
    log(std::string(is_double ? "double click " : "click ") + point_text(p) +
        (id.empty() ? "" : " " + id));
    if (st_.screen == ScreenId::Loading || st_.screen == ScreenId::VramError) {
        return;
    }
    // While the pop-up is up it swallows every click, and only its exit button removes it.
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
        // A single click on this tile matches no branch and is only logged; the other elements
        // that ask for is_double behave the same way.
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
        // A click selects the card in any list, but only "my cars" goes on to the get-in pop-up.
        // The index is used unclamped, so the layout must number its cards as list_entries does.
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
        get_in(st_.action_car);
        go(ScreenId::CarList);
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
        // Cells are numbered row by row, so index 13 is row 3, column 1. A click only moves the
        // cursor; unlocking takes "enter".
        st_.mastery_row = index / 4;
        st_.mastery_col = index % 4;
        ++version_;
    }
}

// --- rules ------------------------------------------------------------------------------

void World::prepare_list(ListContext context, bool at_driven_car) {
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
}

void World::open_list(ListContext context, bool at_driven_car) {
    prepare_list(context, at_driven_car);
    go(ScreenId::CarList);
}

// The brand must be a valid index into brands(). Only the collection keeps the choice for its next
// opening.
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

// Looks the copy up by id and clears its new mark as it becomes the driven car. An unknown id
// changes nothing and logs nothing.
void World::get_in(int copy_id) {
    for (auto& car : st_.cars) {
        if (car.id == copy_id) {
            car.is_new = false;
            st_.driving_car = copy_id;
            log("driving car " + std::to_string(copy_id) + " " +
                car_models()[static_cast<std::size_t>(car.model)].id);
            break;
        }
    }
}

void World::start_search() {
    st_.share_editing = false;
    const auto& codes = scenario_.valid_codes;
    // Whether the race exists is settled now, by exact match with the scenario's codes, and kept
    // in search_found during the delay.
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

// Checks run in a fixed order: a driven car exists, the cell is still locked, it can be reached,
// the points suffice. Nothing is spent until all have passed, and only the last one sends the
// player to another screen.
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
    // The range tests come before the shift, so a neighbour outside the grid counts as locked and
    // no negative shift is made.
    auto on = [&](int rr, int cc) {
        return rr >= 0 && rr < 4 && cc >= 0 && cc < 4 && ((car->mastery >> (rr * 4 + cc)) & 1);
    };
    // The start cell, bit 3 * 4 + 0 = 12, is open from the beginning. Any other cell needs an
    // unlocked neighbour above, below, left or right; diagonals don't count.
    bool reachable = (r == kMasteryStartRow && c == 0) || on(r - 1, c) || on(r + 1, c) ||
                     on(r, c - 1) || on(r, c + 1);
    if (!reachable) {
        return;
    }
    // Costs per cell apply only when the scenario lists exactly 16 of them; with any other number
    // each cell has the same cost.
    const int cost = scenario_.mastery_costs.size() == 16
                         ? scenario_.mastery_costs[static_cast<std::size_t>(bit)]
                         : scenario_.mastery_cell_cost;
    if (st_.skill_points < cost) {
        log("skill points short");
        go(ScreenId::SkillPointsNotice);
        return;
    }
    st_.skill_points -= cost;
    car->mastery = static_cast<std::uint16_t>(car->mastery | (1u << bit));
    ++version_;
    log("mastery " + std::to_string(car->id) + " cell " + std::to_string(r) + "," +
        std::to_string(c));
}

void World::buy() {
    int model = st_.purchase_model;
    // purchase_model is -1 until a car is chosen, so the catalogue is not indexed then and the
    // purchase is refused below. Credits equal to the price are enough.
    long price = model >= 0 ? car_models()[static_cast<std::size_t>(model)].price : 0;
    if (model < 0 || st_.credits < price) {
        ++st_.purchases_refused;
        log("purchase refused");
        go(ScreenId::PurchaseRefused);
        return;
    }
    st_.credits -= price;
    ++st_.cars_bought;
    // The copy starts marked new, not liked and with no mastery cell unlocked. Its id is taken
    // from a counter, so two copies of one model stay distinct.
    CarCopy copy{next_car_id_++, model, true, false, 0};
    if (scenario_.new_cars_first) {
        // Inserting at the front shifts the other copies. driving_car and action_car hold ids and
        // not positions, so they still name the same cars.
        st_.cars.insert(st_.cars.begin(), copy);
    } else {
        st_.cars.push_back(copy);
    }
    log("bought car " + std::to_string(copy.id) + " " +
        car_models()[static_cast<std::size_t>(model)].id);
    go(ScreenId::PurchaseDone);
}

// Shared by "enter" and by a click on the entry. Entries 3 to 5 of the menu can be selected but
// open nothing.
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

}  // namespace korvane::sim
