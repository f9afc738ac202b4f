// Which key does what on each screen.

#include "sim/world.h"

#include <algorithm>

#include "sim/catalogue.h"

namespace korvane::sim {

namespace {

bool is_digit_key(const std::string& k) {
    return k.size() == 1 && k[0] >= '0' && k[0] <= '9';
}

}  // namespace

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

}  // namespace korvane::sim
