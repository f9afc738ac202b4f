/*
 * Turns a WorldState into the flat list of elements that make up its screen, at fixed pixel
 * positions. layout_screen branches on the screen id, uses helpers for the pause menu, card grid,
 * brand list and vehicle menu, and appends a popup last. The order of the add calls matters twice:
 * it is the drawing order, and hit_test walks it backwards so that the topmost element wins. An
 * element takes part in clicks through its id and in the image export through its tmpl, and an
 * empty string leaves it out of either.
 */
#include "sim/layout.h"

#include <algorithm>

#include "sim/catalogue.h"

namespace korvane::sim {

// There is no default label, so a ScreenId without a case ends at "unknown", and a compiler that
// checks enum switches can point to it.
const char* screen_name(ScreenId id) {
    switch (id) {
        case ScreenId::FreeRoam:
            return "free_roam";
        case ScreenId::PauseMenu:
            return "pause_menu";
        case ScreenId::CreativeHub:
            return "creative_hub";
        case ScreenId::EventBrowser:
            return "event_browser";
        case ScreenId::EventSearchMenu:
            return "event_search_menu";
        case ScreenId::ShareCodeDialog:
            return "share_code_dialog";
        case ScreenId::SearchPending:
            return "search_pending";
        case ScreenId::EventInfo:
            return "event_info";
        case ScreenId::RaceNotFound:
            return "race_not_found";
        case ScreenId::EventMode:
            return "event_mode";
        case ScreenId::CarList:
            return "car_list";
        case ScreenId::BrandList:
            return "brand_list";
        case ScreenId::CarAction:
            return "car_action";
        case ScreenId::StartPrompt:
            return "start_prompt";
        case ScreenId::Driving:
            return "driving";
        case ScreenId::DrivePause:
            return "drive_pause";
        case ScreenId::Results:
            return "results";
        case ScreenId::RestartConfirm:
            return "restart_confirm";
        case ScreenId::Rating:
            return "rating";
        case ScreenId::CollectionJournal:
            return "collection_journal";
        case ScreenId::Explorer:
            return "explorer";
        case ScreenId::PurchaseOptions:
            return "purchase_options";
        case ScreenId::PurchaseConfirm:
            return "purchase_confirm";
        case ScreenId::PurchaseDone:
            return "purchase_done";
        case ScreenId::PurchaseRefused:
            return "purchase_refused";
        case ScreenId::BuyAndSell:
            return "buy_and_sell";
        case ScreenId::VehicleMenu:
            return "vehicle_menu";
        case ScreenId::DesignPaint:
            return "design_paint";
        case ScreenId::PaintCar:
            return "paint_car";
        case ScreenId::UpgradesTuning:
            return "upgrades_tuning";
        case ScreenId::CarMastery:
            return "car_mastery";
        case ScreenId::SkillPointsNotice:
            return "skill_points_notice";
        case ScreenId::VramError:
            return "vram_error";
        case ScreenId::Loading:
            return "loading";
        case ScreenId::Closed:
            return "closed";
    }
    return "unknown";
}

// The meaning of the numbers depends on list_context: model indices for Collection, copy ids for
// the other contexts. Callers must check the context before looking an entry up, as
// layout_card_grid does. list_cursor is an index into this result, so it shifts meaning when the
// order of state.cars or the consumable_in_collection flag changes.
std::vector<int> list_entries(const WorldState& state) {
    std::vector<int> out;
    if (state.list_context == ListContext::Collection) {
        out = models_of_brand(state.list_brand);
        if (!state.consumable_in_collection) {
            std::erase(out, consumable_model());
        }
        return out;
    }
    for (const auto& car : state.cars) {
        if (car_models()[static_cast<std::size_t>(car.model)].brand == state.list_brand) {
            out.push_back(car.id);
        }
    }
    return out;
}

// Cards fill a column before moving right, so the first division gives the column counted over all
// pages and the second gives the page. With twelve cards to a page, cursor 11 is on page 0 and
// cursor 12 on page 1. A cursor of -1 also gives 0, because integer division truncates toward
// zero.
int list_page(const WorldState& state) {
    return (state.list_cursor / kListRows) / kListColumnsPerPage;
}

// The pointer refers into state.cars and is good only until that vector changes. An unknown id
// gives nullptr.
const CarCopy* find_car(const WorldState& state, int copy_id) {
    for (const auto& car : state.cars) {
        if (car.id == copy_id) {
            return &car;
        }
    }
    return nullptr;
}

// Steps of 350 and 240 around a 300 x 190 card leave gaps of 50 both ways. Slot kListRows opens
// the second column at x 770, y 230; list_page relies on this same column-first order.
cv::Rect card_rect(int slot) {
    int col = slot / kListRows;
    int row = slot % kListRows;
    return {420 + col * 350, 230 + row * 240, 300, 190};
}

// Unlike cards, brands fill rows first, three to a row: slot 4 is column 1, row 1, at x 720, y
// 400. Slot 11 ends at y 950, while a fifth row would end at 1150, below the 1080 picture, which
// is why layout_brand_list must stop at twelve.
cv::Rect brand_rect(int slot) {
    int col = slot % 3;
    int row = slot / 3;
    return {180 + col * 540, 200 + row * 200, 420, 150};
}

// A pitch of 190 around 160 pixel cells leaves gaps of 30. Row 3, column 0 sits at x 1040, y 770.
cv::Rect mastery_cell_rect(int row, int col) {
    return {1040 + col * 190, 200 + row * 190, 160, 160};
}

namespace {

// Each call stacks its element on top of the earlier ones, so moving a call changes both the
// picture and what a click finds.
void add(std::vector<Element>& out, const std::string& id, cv::Rect rect, const std::string& sprite,
         const std::string& tmpl = "", int index = -1, bool selected = false) {
    out.push_back(Element{id, rect, sprite, tmpl, index, selected});
}

std::string badge_sprite(const CarModel& m) {
    return "badge." + m.klass + std::to_string(m.rating);
}

// The logo and the tab strip appear on each tab, followed by the tiles of the open one. The logo
// has the same rectangle and sprite as in free roam, so the horizon6.png cut there fits here too.
void layout_pause_menu(const WorldState& s, std::vector<Element>& out) {
    add(out, "", {40, 24, 240, 64}, "logo.horizon6", "horizon6.png");
    for (int i = 0; i < kPauseTabs; ++i) {
        add(out, "tab", {340 + i * 250, 30, 230, 44}, "tabname." + std::to_string(i), "", i,
            i == s.menu_tab);
    }
    switch (s.menu_tab) {
        case 0:
            add(out, "tile.collectionjournal", {140, 330, 320, 260}, "tile.collectionjournal",
                "collectionjournal.png");
            add(out, "", {560, 330, 560, 260}, "tile.filler.campaign");
            add(out, "", {1200, 330, 560, 260}, "tile.filler.photo");
            add(out, "", {560, 660, 1200, 220}, "tile.filler.news");
            break;
        case 1:
            add(out, "tile.bnanduc", {140, 330, 400, 130}, "tile.bnanduc", "BNandUC.png");
            add(out, "", {140, 490, 400, 130}, "tile.filler.auction");
            add(out, "", {620, 330, 560, 290}, "tile.filler.garage");
            add(out, "", {1260, 330, 500, 290}, "tile.filler.wheelspin");
            break;
        // showcase_state opens tab 4 for eventlab.png and tab 1 for BNandUC.png; a tile moved to
        // another tab needs the number changed there as well.
        case 4:
            add(out, "", {140, 300, 500, 280}, "tile.filler.hub1");
            add(out, "tile.eventlab", {720, 300, 480, 280}, "tile.eventlab", "eventlab.png");
            add(out, "", {1280, 300, 500, 280}, "tile.filler.hub2");
            add(out, "", {140, 650, 1640, 240}, "tile.filler.hub3");
            break;
        default:
            add(out, "", {140, 330, 800, 300}, "tile.filler.tab" + std::to_string(s.menu_tab));
            add(out, "", {1000, 330, 760, 300}, "tile.filler.tabb" + std::to_string(s.menu_tab));
            break;
    }
}

// Draws the page that holds list_cursor, so the page turns when the cursor leaves its last column.
// The car-action and purchase screens use the same grid as their backdrop. A card is added before
// its badge and tag so that they lie on top, and as they have no id, a click on them still reaches
// the card.
void layout_card_grid(const WorldState& s, std::vector<Element>& out) {
    std::vector<int> entries = list_entries(s);
    int page = list_page(s);
    for (int slot = 0; slot < kCardsPerPage; ++slot) {
        // Needs kCardsPerPage to equal kListRows * kListColumnsPerPage, the page size list_page
        // works with. On page 1 of twelve, slot 1 is entry 13. The loop ends at the first missing
        // entry, so an empty list draws no cards.
        int index = page * kCardsPerPage + slot;
        if (index >= static_cast<int>(entries.size())) {
            break;
        }
        cv::Rect r = card_rect(slot);
        bool selected = index == s.list_cursor;
        if (s.list_context == ListContext::Collection) {
            int model = entries[static_cast<std::size_t>(index)];
            add(out, "card", r, "ccard." + car_models()[static_cast<std::size_t>(model)].id,
                model == consumable_model() ? "consumablecar.png" : "", index, selected);
            continue;
        }
        // The ids come from this same state, so find_car succeeds and its result is used without a
        // null check.
        const CarCopy* car = find_car(s, entries[static_cast<std::size_t>(index)]);
        const CarModel& m = car_models()[static_cast<std::size_t>(car->model)];
        std::string tmpl;
        // The model alone is not enough: a skill car is tagged only when liked and a consumable
        // car only when new, so cut_template passes over their other copies.
        if (car->model == skill_model() && car->liked) {
            tmpl = "skillcar.png";
        } else if (car->model == consumable_model() && car->is_new) {
            tmpl = "newCC.png";
        }
        add(out, "card", r, "card." + m.id, tmpl, index, selected);
        // Adding a point to a cv::Rect moves it: for the card at (420, 230) the badge lands at
        // (550, 382).
        cv::Rect badge = kCardBadgeOffset + r.tl();
        add(out, "", badge, badge_sprite(m),
            m.klass == "B" && m.rating == 600 ? "classB600.png" : "");
        // The two tags overlap in the card's corner (x 222 to 292 and 252 to 292), so only one is
        // drawn, and new wins over liked.
        if (car->is_new) {
            add(out, "", kCardTagOffset + r.tl(), "tag.new", "newcartag.png");
        } else if (car->liked) {
            add(out, "", kCardLikeOffset + r.tl(), "tag.like", "liketag.png");
        }
    }
}

// Shows a window of brands around the cursor that wraps at both ends; when all brands fit, the
// list stays fixed and starts at brand 0. At least one brand must exist, since n serves as clamp
// limit and divisor.
void layout_brand_list(const WorldState& s, std::vector<Element>& out) {
    int n = static_cast<int>(brands().size());
    int window = std::clamp(s.brand_window, 1, std::min(n, 12));
    // In C++ the remainder of a negative number is negative, hence the added n. With 30 brands, a
    // window of 12 and the cursor on 2, (2 - 6) % 30 is -4 and first becomes 26. The slots then
    // show 26 to 29 and 0 to 7, with the cursor's brand in slot 6.
    int first = window >= n ? 0 : ((s.brand_cursor - window / 2) % n + n) % n;
    for (int slot = 0; slot < window; ++slot) {
        int b = (first + slot) % n;
        std::string tmpl;
        if (b == car_models()[static_cast<std::size_t>(skill_model())].brand) {
            tmpl = "skillcarbrand.png";
        } else if (b == car_models()[static_cast<std::size_t>(consumable_model())].brand) {
            tmpl = "CCbrand.png";
        }
        // The index is the brand number and not the slot, so a click keeps its meaning while the
        // window scrolls.
        add(out, "brand", brand_rect(slot), "brand." + std::to_string(b), tmpl, b,
            b == s.brand_cursor);
    }
}

void layout_vehicle_menu(const WorldState& s, std::vector<Element>& out) {
    // The position in this array is the cursor value; showcase_state uses 1 for designpaint and 2
    // for uandt. Raising kVehicleMenuEntries without adding a name would leave a null pointer,
    // from which no std::string can be built.
    static const char* names[kVehicleMenuEntries] = {"mycars",  "designpaint", "uandt",
                                                     "sellcar", "buycar",      "garagegift"};
    for (int i = 0; i < kVehicleMenuEntries; ++i) {
        bool sel = i == s.vehicle_cursor;
        std::string base = names[i];
        std::string sprite = "entry." + base + (sel ? "_b" : "_w");
        std::string tmpl;
        if (base == "designpaint") {
            // Each look has its own reference image, so the one that matches also tells whether
            // the cursor is on the entry.
            tmpl = sel ? "designpaint-b.png" : "designpaint-w.png";
        } else if (base == "uandt") {
            tmpl = sel ? "UandT-b.png" : "UandT-w.png";
        }
        add(out, "ventry", {40, 530 + i * 72, 440, 62}, sprite, tmpl, i, sel);
    }
    add(out, "", {700, 260, 1100, 560}, "preview.car");
}

}  // namespace

// Each case adds its backdrop first and its dialogs last, since later elements cover earlier ones.
// A tagged rectangle must lie inside the 1920 x 1080 picture, because cut_template uses it as an
// OpenCV region and those may not reach outside the image.
std::vector<Element> layout_screen(const WorldState& s) {
    std::vector<Element> out;
    switch (s.screen) {
        case ScreenId::FreeRoam:
            add(out, "", {40, 24, 240, 64}, "logo.horizon6", "horizon6.png");
            add(out, "", {40, 800, 240, 240}, "hud.minimap");
            add(out, "", {1640, 820, 240, 220}, "hud.speedo");
            break;
        case ScreenId::PauseMenu:
            layout_pause_menu(s, out);
            break;
        case ScreenId::CreativeHub:
            add(out, "", {140, 180, 1640, 260}, "tile.filler.blueprints");
            add(out, "btn.playevent", {760, 500, 400, 110}, "btn.playevent", "playenent.png");
            add(out, "", {140, 700, 500, 200}, "tile.filler.myevents");
            add(out, "", {1280, 700, 500, 200}, "tile.filler.trending");
            break;
        // These five screens share a backdrop of event tiles, and the current one's dialog goes on
        // top. EventBrowser adds nothing more.
        case ScreenId::EventBrowser:
        case ScreenId::EventSearchMenu:
        case ScreenId::ShareCodeDialog:
        case ScreenId::SearchPending:
        case ScreenId::RaceNotFound:
            for (int i = 0; i < 3; ++i) {
                add(out, "", {140 + i * 560, 220, 520, 320},
                    "tile.filler.event" + std::to_string(i));
            }
            if (s.screen == ScreenId::EventSearchMenu) {
                add(out, "", {660, 360, 600, 320}, "dialog.searchmenu");
                add(out, "sitem", {700, 420, 520, 90}, "item.sharecode", "", 0,
                    s.search_cursor == 0);
                add(out, "sitem", {700, 550, 520, 90}, "item.filters", "", 1, s.search_cursor == 1);
            } else if (s.screen == ScreenId::ShareCodeDialog) {
                add(out, "", {560, 320, 800, 420}, "dialog.sharecode", "sharecode-dialog.png");
                // Has no sprite of its own, but the id makes it clickable. Index 0 here and 1 on
                // the button follow the values of share_focus.
                add(out, "field", {620, 440, 680, 90}, "", "", 0, s.share_focus == 0);
                add(out, "btn.search", {760, 600, 400, 90}, "btn.search", "", 1,
                    s.share_focus == 1);
            } else if (s.screen == ScreenId::SearchPending) {
                add(out, "", {660, 420, 600, 200}, "dialog.searching");
            } else if (s.screen == ScreenId::RaceNotFound) {
                add(out, "", {660, 380, 600, 220}, "panel.racenotfound", "racenotfound.png");
            }
            break;
        case ScreenId::EventInfo:
            add(out, "", {140, 140, 1640, 380}, "tile.filler.eventhero");
            add(out, "", {360, 640, 1200, 260}, "panel.vei", "VEI.png");
            break;
        case ScreenId::EventMode:
            // Drawn as selected whatever the state says. No element of this screen has an id, so
            // hit_test finds nothing here unless a popup is up.
            add(out, "", {560, 300, 800, 120}, "item.solo", "", 0, true);
            add(out, "", {560, 460, 800, 120}, "item.coop");
            add(out, "", {1500, 900, 300, 80}, "btn.continue_b", "continue-b.png");
            break;
        case ScreenId::CarList:
            layout_card_grid(s, out);
            break;
        case ScreenId::BrandList:
            layout_brand_list(s, out);
            break;
        case ScreenId::CarAction:
            layout_card_grid(s, out);
            add(out, "", {660, 380, 600, 360}, "dialog.caraction");
            add(out, "btn.rc", {760, 560, 400, 100}, "btn.rc", "rc.png");
            break;
        case ScreenId::StartPrompt:
            add(out, "", {560, 140, 800, 160}, "banner.eventtitle");
            // Both looks keep the same id and rectangle, so a click means the same; only the
            // sprite and the reference image differ.
            if (s.start_prompt_white) {
                add(out, "btn.start", {80, 860, 420, 110}, "btn.startw", "startw.png");
            } else {
                add(out, "btn.start", {80, 860, 420, 110}, "btn.start", "start.png");
            }
            break;
        case ScreenId::Driving:
            add(out, "", {1640, 820, 240, 220}, "hud.speedo");
            break;
        case ScreenId::DrivePause:
            add(out, "", {660, 240, 600, 600}, "dialog.pause");
            add(out, "", {760, 300, 400, 100}, "item.resume");
            add(out, "btn.restarta", {760, 420, 400, 100}, "btn.restarta", "restarta.png");
            add(out, "", {760, 540, 400, 100}, "item.quitevent");
            break;
        case ScreenId::Results:
        case ScreenId::RestartConfirm:
            add(out, "", {360, 140, 1200, 560}, "panel.results");
            add(out, "", {560, 880, 360, 90}, "btn.restart", "restart.png");
            add(out, "", {1000, 880, 360, 90}, "btn.continue_w", "continue-w.png");
            // The dialog spans y 380 to 640 and the buttons start at 880, so restart.png and
            // continue-w.png stay in view while it is open.
            if (s.screen == ScreenId::RestartConfirm) {
                add(out, "", {660, 380, 600, 260}, "dialog.restartconfirm");
            }
            break;
        case ScreenId::Rating:
            add(out, "", {560, 340, 800, 400}, "dialog.rating");
            add(out, "btn.likeauthor", {640, 520, 300, 110}, "btn.likeauthor", "likeauthor.png");
            add(out, "btn.dislikeauthor", {980, 520, 300, 110}, "btn.dislikeauthor",
                "dislikeauthor.png");
            break;
        case ScreenId::CollectionJournal:
            add(out, "", {140, 300, 560, 300}, "tile.filler.journal1");
            add(out, "tile.masterexplorer", {800, 400, 360, 200}, "tile.masterexplorer",
                "masterexplorer.png");
            add(out, "", {1260, 300, 520, 300}, "tile.filler.journal2");
            break;
        case ScreenId::Explorer:
            add(out, "", {140, 200, 600, 700}, "tile.filler.explorer1");
            add(out, "emblem.carcollection", {820, 420, 300, 260}, "emblem.carcollection",
                "carcollection.png");
            add(out, "", {1220, 200, 560, 700}, "tile.filler.explorer2");
            break;
        case ScreenId::PurchaseOptions:
        case ScreenId::PurchaseConfirm:
        case ScreenId::PurchaseDone:
        case ScreenId::PurchaseRefused:
            layout_card_grid(s, out);
            add(out, "", {560, 300, 800, 460}, "dialog.purchase");
            if (s.screen == ScreenId::PurchaseOptions) {
                add(out, "pitem", {620, 420, 680, 90}, "item.testdrive", "", 0,
                    s.purchase_cursor == 0);
                add(out, "pitem", {620, 560, 680, 90}, "item.buy", "purchasebuy.png", 1,
                    s.purchase_cursor == 1);
            } else if (s.screen == ScreenId::PurchaseConfirm) {
                add(out, "", {660, 340, 600, 110}, "banner.purchaseconfirm", "purchaseconfirm.png");
            } else if (s.screen == ScreenId::PurchaseRefused) {
                add(out, "", {660, 340, 600, 110}, "banner.purchasefailed", "purchasefailed.png");
            } else if (s.screen == ScreenId::PurchaseDone) {
                add(out, "", {660, 340, 600, 110}, "banner.purchasedone", "purchasedone.png");
                // Same sprite and size as on the event-mode screen, from which continue-b.png is
                // cut, so one image fits both places.
                add(out, "", {1460, 900, 300, 80}, "btn.continue_b", "continue-b.png");
            }
            break;
        case ScreenId::BuyAndSell:
            add(out, "", {600, 200, 720, 160},
                s.landing_variant_b ? "banner.buyandsell_b" : "banner.buyandsell_w",
                s.landing_variant_b ? "buyandsell-b.png" : "buyandsell-w.png");
            add(out, "", {140, 440, 800, 420}, "tile.filler.showroom");
            add(out, "", {980, 440, 800, 420}, "tile.filler.usedcars");
            break;
        case ScreenId::VehicleMenu:
            layout_vehicle_menu(s, out);
            break;
        case ScreenId::DesignPaint: {
            // Its own page of tiles beside the car, not the vehicle menu's list.
            static const char* names[3] = {"choosecar", "paintcar", "vinyls"};
            add(out, "", {700, 160, 1100, 560}, "preview.car");
            for (int i = 0; i < 3; ++i) {
                bool sel = i == s.design_cursor;
                std::string tmpl;
                if (i == 0) {
                    tmpl = sel ? "choosecar-b.png" : "choosecar.png";
                }
                add(out, "dentry", {60, 200 + i * 260, 520, 220},
                    std::string("dtile.") + names[i] + (sel ? "_b" : "_w"), tmpl, i, sel);
            }
            break;
        }
        case ScreenId::PaintCar:
            add(out, "", {40, 200, 460, 80}, "banner.spraycar_w", "spraycar-w.png");
            add(out, "", {700, 260, 1100, 560}, "preview.car");
            break;
        case ScreenId::UpgradesTuning: {
            // Its own page of large tiles under the car, not the vehicle menu's list.
            static const char* names[3] = {"upgrades", "tuning", "cls"};
            add(out, "", {700, 160, 1100, 360}, "preview.car");
            for (int i = 0; i < 3; ++i) {
                bool sel = i == s.tuning_cursor;
                std::string tmpl;
                if (i == 2) {
                    tmpl = sel ? "clsldcnb.png" : "clsldcnw.png";
                }
                add(out, "tentry", {140 + i * 560, 580, 500, 300},
                    std::string("ttile.") + names[i] + (sel ? "_b" : "_w"), tmpl, i, sel);
            }
            break;
        }
        case ScreenId::CarMastery:
        case ScreenId::SkillPointsNotice: {
            // May be null when driving_car names no copy in the garage; then the panel is left out
            // and all sixteen cells are drawn off.
            const CarCopy* car = find_car(s, s.driving_car);
            if (car && car->mastery != 0) {
                add(out, "", {60, 300, 420, 200}, "panel.expwu", "EXPwU.png");
            }
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) {
                    // & binds tighter than &&, so the null check guards the bit test. Cell (r, c)
                    // is bit r * 4 + c: bit 6 is row 1, column 2.
                    bool on = car && (car->mastery >> (r * 4 + c)) & 1;
                    add(out, "cell", mastery_cell_rect(r, c),
                        std::string(on ? "cell.on." : "cell.off.") + std::to_string(r * 4 + c), "",
                        r * 4 + c, r == s.mastery_row && c == s.mastery_col);
                }
            }
            if (s.screen == ScreenId::SkillPointsNotice) {
                add(out, "", {660, 420, 600, 200}, "panel.spne", "SPNE.png");
            }
            break;
        }
        case ScreenId::VramError:
            add(out, "", {560, 380, 800, 300}, "panel.vramne", "VRAMNE.png");
            break;
        case ScreenId::Loading:
        case ScreenId::Closed:
            break;
    }
    // Added after everything else, so the popup covers any other screen, Loading included, and
    // hit_test meets its button first.
    if (s.popup && s.screen != ScreenId::Closed) {
        add(out, "", {560, 300, 800, 400}, "dialog.popup");
        add(out, "btn.exit_b", {860, 600, 200, 70}, "btn.exit_b", "exit-b.png");
    }
    return out;
}

// Walks backwards because the last element added is on top. Elements without an id are passed
// over, so a point on a dialog beside its button can give the card beneath. cv::Rect::contains
// counts the left and top edges as inside but not the right and bottom ones. The pointer refers
// into `elements`, so that vector has to outlive it.
const Element* hit_test(const std::vector<Element>& elements, cv::Point point) {
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        if (!it->id.empty() && it->rect.contains(point)) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace korvane::sim
