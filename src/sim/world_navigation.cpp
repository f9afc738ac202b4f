// Which key does what on each screen. Most keys are plain moves (on this screen, this key
// shows that screen, sometimes after a small step) and are rows of kNavigation. Keys whose
// effect depends on more than the screen (cursors, the typed share code, the list's context,
// the credits, the scenario) are the screens' own code in handle_screen_key, which sees
// every key first. A key that neither knows does nothing.

#include "sim/world.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "sim/catalogue.h"

namespace korvane::sim {

namespace {

// What a move does besides changing the screen; it runs before the new screen shows, so its
// log line comes first.
enum class Step {
    None,
    FirstTab,         // the pause menu opens on its first tab
    CarsTab,          // the pause menu opens on the cars tab (buy and sell, tab 1)
    SearchAtFilters,  // the search menu opens with its cursor on "filters"
    RaceCarChoice,    // the event's car list, at the driven car
    GetIntoOffered,   // gets into the copy the get-in pop-up offers
    RestartEvent,     // the drive starts over, not counted as a new race
    RateLike,         // the author is rated
};

// A rule is picked by from and key together. Step has a default, so a plain move needs only its
// first three fields.
struct NavRule {
    ScreenId from;
    std::string_view key;
    ScreenId to;
    Step step = Step::None;
};

// The table is built by a lambda called on the spot, which keeps the using enum local to it and
// still gives a constexpr array. The compile-time duplicate check below depends on that.
constexpr auto kNavigation = [] {
    using enum ScreenId;
    return std::to_array<NavRule>({
        {FreeRoam, "esc", PauseMenu, Step::FirstTab},
        {PauseMenu, "esc", FreeRoam},
        {CreativeHub, "esc", PauseMenu},
        {EventBrowser, "esc", CreativeHub},
        {EventBrowser, "backspace", EventSearchMenu, Step::SearchAtFilters},
        {EventSearchMenu, "esc", EventBrowser},
        {SearchPending, "esc", EventBrowser},
        {RaceNotFound, "esc", EventBrowser},
        {RaceNotFound, "enter", EventBrowser},
        {EventInfo, "esc", EventBrowser},
        {EventInfo, "enter", EventMode},
        {EventMode, "esc", EventInfo},
        {EventMode, "enter", CarList, Step::RaceCarChoice},
        {BrandList, "esc", CarList},
        {BrandList, "backspace", CarList},
        {CarAction, "enter", CarList, Step::GetIntoOffered},
        {CarAction, "esc", CarList},
        {CarAction, "tab", FreeRoam},
        {StartPrompt, "esc", FreeRoam},
        {Driving, "esc", DrivePause},
        {DrivePause, "esc", Driving},
        {Results, "x", RestartConfirm},
        {Results, "esc", FreeRoam},
        {RestartConfirm, "enter", StartPrompt, Step::RestartEvent},
        {RestartConfirm, "esc", Results},
        {Rating, "enter", FreeRoam, Step::RateLike},
        {Rating, "esc", FreeRoam},
        {CollectionJournal, "esc", PauseMenu, Step::FirstTab},
        {Explorer, "esc", CollectionJournal},
        {PurchaseOptions, "esc", CarList},
        {PurchaseConfirm, "esc", PurchaseOptions},
        {PurchaseDone, "enter", CarList},
        {PurchaseDone, "esc", CarList},
        {PurchaseRefused, "enter", CarList},
        {PurchaseRefused, "esc", CarList},
        {BuyAndSell, "pagedown", VehicleMenu},
        {BuyAndSell, "esc", PauseMenu, Step::CarsTab},
        {BuyAndSell, "tab", FreeRoam},
        {VehicleMenu, "pageup", BuyAndSell},
        {VehicleMenu, "esc", PauseMenu, Step::CarsTab},
        {VehicleMenu, "tab", FreeRoam},
        {DesignPaint, "esc", VehicleMenu},
        {PaintCar, "esc", DesignPaint},
        {UpgradesTuning, "esc", VehicleMenu},
        {SkillPointsNotice, "enter", CarMastery},
        {SkillPointsNotice, "esc", CarMastery},
    });
}();

// Compares each pair of rows once, j starting after i so that no row meets itself. find_rule stops
// at the first match, so without this check a second row for the same screen and key would compile
// and never take effect.
constexpr bool one_rule_per_screen_and_key() {
    for (std::size_t i = 0; i < kNavigation.size(); ++i) {
        for (std::size_t j = i + 1; j < kNavigation.size(); ++j) {
            if (kNavigation[i].from == kNavigation[j].from &&
                kNavigation[i].key == kNavigation[j].key) {
                return false;
            }
        }
    }
    return true;
}
static_assert(one_rule_per_screen_and_key(), "two navigation rules for one screen and key");

// The result points into kNavigation, which lives as long as the program, so it stays valid while
// the move changes the state. A null result means the table has no such row.
const NavRule* find_rule(ScreenId screen, std::string_view key) {
    auto it = std::find_if(kNavigation.begin(), kNavigation.end(), [&](const NavRule& rule) {
        return rule.from == screen && rule.key == key;
    });
    return it == kNavigation.end() ? nullptr : &*it;
}

// The size test comes first, so an empty key is never indexed and longer key names such as
// "pagedown" are turned down whatever they start with.
bool is_digit_key(const std::string& k) {
    return k.size() == 1 && k[0] >= '0' && k[0] <= '9';
}

}  // namespace

// Takes no lock itself: receive_key_down calls it with mutex_ already held. handle_screen_key
// returns false only on paths that changed nothing, so the table is searched with the same screen
// the key arrived on.
void World::handle_key(const std::string& k) {
    if (handle_screen_key(k)) {
        return;
    }
    const NavRule* rule = find_rule(st_.screen, k);
    if (!rule) {
        return;
    }
    switch (rule->step) {
        case Step::None:
            break;
        case Step::FirstTab:
            st_.menu_tab = 0;
            break;
        case Step::CarsTab:
            st_.menu_tab = 1;
            break;
        case Step::SearchAtFilters:
            st_.search_cursor = 1;
            break;
        case Step::RaceCarChoice:
            // Uses prepare_list and not open_list because the go at the end of this method already
            // shows the car list; open_list would switch the screen a second time.
            prepare_list(ListContext::Race, true);
            break;
        case Step::GetIntoOffered:
            // action_car was set when a car was chosen in the "my cars" list, which is what led to
            // this pop-up. An id that no copy has leaves the driven car unchanged.
            get_in(st_.action_car);
            break;
        case Step::RestartEvent:
            st_.drive_progress = 0.0;
            log("event restarted");
            break;
        case Step::RateLike:
            ++st_.ratings;
            log("rated like");
            break;
    }
    go(rule->to);
}

// Returns true when the key is used up, even if it had no effect, and false to let the navigation
// table try it. On the vehicle menu, "up" at cursor 0 returns true and changes nothing, while
// "esc" returns false and is then found in the table. A key answered with true here can never
// reach a table row for that screen.
bool World::handle_screen_key(const std::string& k) {
    // Up and down move a menu's cursor over its entries 0..last.
    auto move_cursor = [&](int& cursor, int last) {
        // The cursor stops at both ends instead of wrapping, and version_ rises only when it
        // really moves. With last = 5, "down" at 5 changes neither.
        if (k == "up" && cursor > 0) {
            --cursor;
            ++version_;
        } else if (k == "down" && cursor < last) {
            ++cursor;
            ++version_;
        }
    };
    bool up_or_down = k == "up" || k == "down";
    switch (st_.screen) {
        case ScreenId::PauseMenu:
            // Tabs run from 0 to kPauseTabs - 1, which is 5. "pagedown" on tab 5 and "pageup" on
            // tab 0 are used up without a log line or a version change.
            if (k == "pagedown" || k == "pageup") {
                if (k == "pagedown" && st_.menu_tab < kPauseTabs - 1) {
                    ++st_.menu_tab;
                } else if (k == "pageup" && st_.menu_tab > 0) {
                    --st_.menu_tab;
                } else {
                    return true;  // no tab beyond the first and the last
                }
                ++version_;
                log("tab " + std::to_string(st_.menu_tab));
                return true;
            }
            return false;
        case ScreenId::EventSearchMenu:
            if (up_or_down) {
                // With two entries the key names the position directly, so "up" gives 0 and "down"
                // gives 1 from either place. version_ rises even if the cursor was already there.
                st_.search_cursor = k == "up" ? 0 : 1;
                ++version_;
                return true;
            }
            if (k == "enter") {
                if (st_.search_cursor == 0) {  // on "filters" enter does nothing
                    // The dialog opens with an empty code, the field focused and editing off, so
                    // digits typed in an earlier visit don't survive leaving with "esc" and
                    // entering again.
                    st_.share_code.clear();
                    st_.share_focus = 0;
                    st_.share_editing = false;
                    go(ScreenId::ShareCodeDialog);
                }
                return true;
            }
            return false;
        case ScreenId::ShareCodeDialog:
            // Every key of the dialog is its own: esc first ends editing, then leaves.
            if (is_digit_key(k) && st_.share_focus == 0) {
                st_.share_editing = true;
                // The code holds at most 12 digits. A thirteenth is dropped, yet it still turns
                // editing on and raises version_.
                if (st_.share_code.size() < 12) {
                    st_.share_code += k;
                }
                ++version_;
            } else if (k == "backspace" && st_.share_focus == 0 && !st_.share_code.empty()) {
                st_.share_code.pop_back();
                ++version_;
            } else if (k == "enter") {
                // On the code field "enter" only toggles editing; the search starts from the
                // button, so the keyboard path is digits, "down", "enter".
                if (st_.share_focus == 0) {
                    st_.share_editing = !st_.share_editing;
                    ++version_;
                } else {
                    start_search();
                }
            } else if (up_or_down) {
                st_.share_focus = k == "down" ? 1 : 0;
                // Leaving the field by arrow also ends editing, so a following "esc" closes the
                // dialog at once.
                st_.share_editing = false;
                ++version_;
            } else if (k == "esc") {
                // After typing 123, the first "esc" only clears share_editing and keeps the
                // digits; the second goes back to the search menu.
                if (st_.share_editing) {
                    st_.share_editing = false;
                    ++version_;
                } else {
                    go(ScreenId::EventSearchMenu);
                }
            }
            return true;
        // Every key counts as used here, so a table row starting from CarList would never be
        // reached. New keys for the list belong in handle_list_key.
        case ScreenId::CarList:
            handle_list_key(k);
            return true;
        case ScreenId::BrandList:
            if (up_or_down) {
                int n_brands = static_cast<int>(brands().size());
                // The cursor wraps round. n_brands is added before the remainder because % keeps a
                // negative sign in C++: with 10 brands, "up" from 0 gives (0 - 1 + 10) % 10 = 9,
                // and "down" from 9 gives 20 % 10 = 0. The brand list must not be empty, since the
                // remainder divides by its size.
                st_.brand_cursor = (st_.brand_cursor + (k == "up" ? -1 : 1) + n_brands) % n_brands;
                ++version_;
                return true;
            }
            if (k == "enter") {
                choose_brand(st_.brand_cursor);
                return true;
            }
            return false;
        case ScreenId::Results:
            if (k == "enter") {
                // The scenario decides whether the rating screen comes next, which a fixed table
                // row can't express.
                go(scenario_.rating_popup ? ScreenId::Rating : ScreenId::FreeRoam);
                return true;
            }
            return false;
        case ScreenId::PurchaseOptions:
            if (up_or_down) {
                st_.purchase_cursor = k == "up" ? 0 : 1;
                ++version_;
                return true;
            }
            if (k == "enter") {
                if (st_.purchase_cursor == 1) {  // "buy car"; the test drive is not modelled
                    go(ScreenId::PurchaseConfirm);
                }
                return true;
            }
            return false;
        case ScreenId::PurchaseConfirm:
            if (k == "enter") {
                // buy picks the next screen itself, done or refused, so "enter" has no table row
                // here.
                buy();
                return true;
            }
            return false;
        case ScreenId::VehicleMenu:
            if (up_or_down) {
                move_cursor(st_.vehicle_cursor, kVehicleMenuEntries - 1);
                return true;
            }
            if (k == "enter") {
                activate_vehicle_entry(st_.vehicle_cursor);
                return true;
            }
            return false;
        case ScreenId::DesignPaint:
            if (up_or_down) {
                move_cursor(st_.design_cursor, 2);
                return true;
            }
            if (k == "enter") {
                if (st_.design_cursor == 0) {  // "choose car"
                    open_list(ListContext::Design, true);
                }
                return true;
            }
            return false;
        case ScreenId::UpgradesTuning:
            if (up_or_down) {
                move_cursor(st_.tuning_cursor, 2);
                return true;
            }
            if (k == "enter") {
                if (st_.tuning_cursor == 2) {  // car mastery
                    // Entering from this menu puts the cursor on the start cell. The way back from
                    // the skill points notice is a plain table move that leaves row and column
                    // alone.
                    st_.mastery_row = kMasteryStartRow;
                    st_.mastery_col = 0;
                    go(ScreenId::CarMastery);
                }
                return true;
            }
            return false;
        case ScreenId::CarMastery:
            // Every key of the grid is its own, and every key redraws it.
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
            return true;
        default:
            return false;
    }
}

// Entries fill the grid column by column, kListRows to a column, so left and right step by 3 to
// keep the row, and up and down step by 1 within a column. cur is a reference, so moving it
// changes st_ directly.
void World::handle_list_key(const std::string& k) {
    std::vector<int> entries = list_entries(st_);
    int n = static_cast<int>(entries.size());
    int& cur = st_.list_cursor;
    int before = cur;
    if (k == "right") {
        // If no entry lies 3 further on, the cursor goes to the last entry, provided a later
        // column exists. With 8 entries, 4 moves to 7; 5 can't reach 8, but its column 1 is before
        // the last column 2, so it also lands on 7; from 7 nothing happens. An empty list is
        // harmless, as (0 - 1) / 3 is 0.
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
        // Stops at the bottom of the column instead of running into the next, and at the last
        // entry when the column is short: with 8 entries, 7 is in row 1 but has nothing below it.
        if (cur % kListRows < kListRows - 1 && cur + 1 < n) {
            ++cur;
        }
    } else if (k == "up") {
        if (cur % kListRows > 0) {
            --cur;
        }
    } else if (k == "backspace") {
        // The brand list opens on the brand this list is showing.
        st_.brand_cursor = st_.list_brand;
        go(ScreenId::BrandList);
    } else if (k == "esc") {
        // The same list serves four places, so the way back depends on list_context and not on the
        // screen.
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
        // The clamp keeps the index inside the list whatever the cursor holds. It needs the n > 0
        // test above, because with no entries its upper bound would be -1, below the lower one.
        int entry = entries[static_cast<std::size_t>(std::clamp(cur, 0, n - 1))];
        switch (st_.list_context) {
            case ListContext::Race:
                get_in(entry);
                go(ScreenId::StartPrompt);
                break;
            case ListContext::Design:
                get_in(entry);
                go(ScreenId::PaintCar);
                break;
            case ListContext::MyCars:
                // Only notes which copy was chosen; the driven car changes later, when the pop-up
                // is accepted.
                st_.action_car = entry;
                go(ScreenId::CarAction);
                break;
            case ListContext::Collection:
                break;
        }
    } else if (k == "space" && n > 0 && st_.list_context == ListContext::Collection) {
        // In the collection the entries are model indices, not copy ids, which is the form in
        // which buy looks up the price.
        st_.purchase_model = entries[static_cast<std::size_t>(std::clamp(cur, 0, n - 1))];
        // The cursor starts on the entry that leads nowhere, so buying by keyboard takes "space",
        // "down", "enter" and then "enter" on the confirmation.
        st_.purchase_cursor = 0;
        go(ScreenId::PurchaseOptions);
    }
    if (cur != before) {
        ++version_;
    }
}

}  // namespace korvane::sim
