#include "recognition/image_catalogue.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "settings/config.h"
#include "settings/recognition_config.h"

namespace korvane {

namespace {

using R = RegionName;
using K = MatchKind;

ImageUse gray(R region, std::string_view profile) {
    ImageUse use;
    use.region = region;
    use.profile = profile;
    return use;
}
ImageUse fixed(R region, K kind, double threshold, bool fast, bool invert = false) {
    return ImageUse{.region = region,
                    .kind = kind,
                    .profile = {},
                    .field = ThresholdField::threshold,
                    .threshold = threshold,
                    .fast_mode = fast,
                    .invert_mode = invert};
}
ImageUse profiled(R region, K kind, std::string_view profile) {
    ImageUse use;
    use.region = region;
    use.kind = kind;
    use.profile = profile;
    return use;
}
// The calibration's anchor search: the best gray score over the full ladder, 0.62 to count.
ImageUse anchor() {
    return fixed(R::full, K::anchor, 0.62, false);
}

const std::array<ScreenInfo, 35> kScreens = {{
    {"free_roam", "driving in the open world, no menu open"},
    {"main_menu", "the main menu (ESC in free roam), first tab"},
    {"main_menu_cars", "the main menu on its cars-and-collection tab (one page-down)"},
    {"main_menu_creative", "the main menu on its creative-hub tab (four page-downs)"},
    {"creative_hub", "the creative hub, its play-event page"},
    {"blueprint_not_found", "the blueprint search with a share code the game cannot find"},
    {"event_info", "the blueprint search result with the event's information"},
    {"event_mode", "the event's mode choice before the car pick"},
    {"race_car_list", "the car list of the event's car pick, on the skill car's maker"},
    {"brand_list", "the list of car makers, nothing selected"},
    {"start_prompt", "the event's start prompt in the open world"},
    {"start_prompt_white", "the event's start prompt in its light variant"},
    {"drive_pause", "the menu opened by ESC during a drive"},
    {"results", "the results screen after a drive"},
    {"rating", "the event-rating pop-up after the last drive"},
    {"collection_journal", "the collection journal opened from the main menu"},
    {"explorer", "the explorer page of the collection journal"},
    {"collection_list", "the car collection's list on the consumable car's maker"},
    {"purchase_done", "the notice after a car was bought"},
    {"buy_and_sell", "the screen reached by buy new and used cars"},
    {"buy_and_sell_b", "the same screen in its second colour variant"},
    {"vehicle_menu", "the vehicle menu, design and paint selected"},
    {"vehicle_menu_paint", "the vehicle menu with the selection one entry down"},
    {"vehicle_menu_tuning", "the vehicle menu, upgrades and tuning selected"},
    {"design_paint", "design and paint, its choose-car button selected"},
    {"design_paint_top", "design and paint, its first entry selected"},
    {"design_car_list", "the car list of choose car, on the page of a new consumable car"},
    {"paint_car", "the paint-car page after getting into a car"},
    {"upgrades_tuning", "upgrades and tuning, its first entry selected"},
    {"upgrades_tuning_mastery", "upgrades and tuning, car mastery selected"},
    {"car_mastery_spent", "car mastery of a car whose skills have been spent"},
    {"skill_points_notice", "the notice that skill points are lacking"},
    {"vram_error", "the game's insufficient-video-memory error"},
    {"car_action", "the actions of a car chosen in my cars (get in, ...)"},
    {"popup", "a pop-up over the open world that a click moves on"},
}};

// Screens beside the vehicle menu that look like it: its images must tell them apart.
const std::vector<std::string_view> kNotVehicleMenu = {"upgrades_tuning", "design_paint",
                                                       "paint_car"};

std::vector<CatalogueEntry> build_catalogue() {
    std::vector<CatalogueEntry> c;
    auto add = [&](CatalogueEntry e) { c.push_back(std::move(e)); };
    add({"horizon6.png", "the game's logo in the open world", "free_roam", {anchor()}, false, {}});
    add({"collectionjournal.png",
         "the collection-journal entry of the game's main menu: the menu anchor",
         "main_menu",
         {fixed(R::full, K::gray, 0.66, false, true),
          profiled(R::left, K::transparent, "buy.collectionjournal"), anchor()},
         true,
         {"main_menu_cars", "collection_journal", "free_roam"}});
    add({"BNandUC.png",
         "the buy-new-and-used-cars entry (\"购买新车与二手车\") of the cars-and-collection tab",
         "main_menu_cars",
         {gray(R::left, "matcher.buy_used_gray"),
          profiled(R::full, K::colour, "matcher.buy_used_full"),
          profiled(R::left, K::colour, "matcher.buy_used_fast")},
         false,
         {"main_menu", "buy_and_sell"}});
    add({"eventlab.png",
         "the creative-hub entry on the menu page reached by four page-downs",
         "main_menu_creative",
         {gray(R::full, "race.eventlab"), anchor()},
         false,
         {"main_menu", "creative_hub"}});
    add({"playenent.png",
         "the play-event button of the creative hub",
         "creative_hub",
         {gray(R::centre, "race.playevent")},
         false,
         {"main_menu_creative"}});
    add({"racenotfound.png",
         "the game's notice that the blueprint search found nothing",
         "blueprint_not_found",
         {gray(R::full, "race.blueprint_not_found")},
         false,
         {"event_info"}});
    add({"VEI.png",
         "the target event's information, shown when the search has found the blueprint",
         "event_info",
         {gray(R::bottom, "race.blueprint_ready")},
         false,
         {"blueprint_not_found", "event_mode"}});
    add({"continue-b.png",
         "the continue prompt of the event's mode choice",
         "event_mode",
         {anchor()},
         false,
         {}});
    add({"skillcar.png",
         "the skill car's tile in a car list",
         "race_car_list",
         {profiled(R::full, K::composite, "matcher.skillcar_like_combo"),
          fixed(R::full, K::colour, 0.7, false)},
         false,
         {"brand_list"}});
    c.back().uses[0].field = ThresholdField::main_threshold;
    add({"liketag.png",
         "the game's like tag as it sits on a liked car's tile (a small icon)",
         "race_car_list",
         {profiled(R::full, K::composite, "matcher.skillcar_like_combo"),
          fixed(R::full, K::colour, 0.7, false)},
         false,
         {"brand_list"}});
    c.back().uses[0].field = ThresholdField::like_threshold;
    add({"skillcarbrand.png",
         "the skill car's maker in the car-brand list",
         "brand_list",
         {gray(R::full, "race.skillcar_brand"), gray(R::full, "matcher.skillcar_brand_entry")},
         false,
         {"race_car_list"}});
    add({"CCbrand.png",
         "the consumable car's maker in the brand list",
         "brand_list",
         {gray(R::full, "buy.ccbrand"), gray(R::full, "cj.ccbrand")},
         false,
         {"collection_list"}});
    add({"start.png",
         "the event's start prompt",
         "start_prompt",
         {gray(R::bottom_left, "race.start_ready"), gray(R::bottom_left, "race.start_loop")},
         false,
         {"free_roam", "drive_pause"}});
    add({"startw.png",
         "the event's start prompt in its light variant",
         "start_prompt_white",
         {gray(R::bottom_left, "race.start_ready"), gray(R::bottom_left, "race.start_loop")},
         false,
         {"free_roam", "drive_pause"}});
    add({"restarta.png",
         "the restart-event entry of the menu opened by ESC during a drive",
         "drive_pause",
         {gray(R::full, "race.restart_prompt")},
         false,
         {"results", "main_menu"}});
    add({"obstacles/restarta.png",
         "the race-restart prompt, clicked away during a recovery",
         "drive_pause",
         {fixed(R::full, K::gray, 0.75, true)},
         false,
         {"results", "main_menu"}});
    add({"restart.png",
         "the restart prompt of the results screen; its presence means the run has finished",
         "results",
         {fixed(R::bottom, K::gray, 0.75, true)},
         false,
         {"drive_pause", "start_prompt"}});
    add({"continue-w.png",
         "the continue prompt of the results screen",
         "results",
         {anchor()},
         false,
         {}});
    add({"likeauthor.png",
         "the like button of the event-rating pop-up",
         "rating",
         {gray(R::centre, "race.author_prompt")},
         false,
         {"results"}});
    add({"dislikeauthor.png",
         "the dislike button of the event-rating pop-up",
         "rating",
         {gray(R::centre, "race.author_prompt")},
         false,
         {"results"}});
    add({"masterexplorer.png",
         "the explorer entry inside the collection journal",
         "collection_journal",
         {gray(R::full, "buy.masterexplorer")},
         false,
         {"main_menu", "explorer"}});
    add({"carcollection.png",
         "the car-collection entry",
         "explorer",
         {profiled(R::full, K::transparent, "buy.carcollection")},
         true,
         {"collection_journal"}});
    add({"consumablecar.png",
         "the consumable car's tile in the car-collection list",
         "collection_list",
         {gray(R::full, "buy.consumablecar")},
         false,
         {"brand_list", "race_car_list"}});
    add({"purchasedone.png",
         "the notice shown when a purchase went through",
         "purchase_done",
         {fixed(R::centre, K::gray, 0.75, true)},
         false,
         {"collection_list"}});
    add({"buyandsell-w.png",
         "the screen reached from the buy-new-and-used-cars entry",
         "buy_and_sell",
         {gray(R::full, "cj.buyandsell_landing"), anchor()},
         false,
         {"main_menu_cars", "vehicle_menu"}});
    add({"buyandsell-b.png",
         "the same screen in its second colour variant",
         "buy_and_sell_b",
         {gray(R::full, "cj.buyandsell_landing")},
         false,
         {"main_menu_cars", "vehicle_menu"}});
    add({"designpaint-w.png",
         "the design-and-paint button (\"设计与涂装\"), selected",
         "vehicle_menu",
         {gray(R::full, "cj.designpaint"), anchor()},
         false,
         {"design_paint", "upgrades_tuning"}});
    add({"designpaint-b.png",
         "the design-and-paint button (\"设计与涂装\"), not selected",
         "vehicle_menu_paint",
         {gray(R::full, "cj.designpaint")},
         false,
         {"design_paint", "upgrades_tuning"}});
    add({"UandT-w.png",
         "the upgrades-and-tuning entry (\"升级与调校\") of the vehicle menu",
         "vehicle_menu",
         {gray(R::left, "cj.uat_menu"), gray(R::full, "matcher.uat_menu")},
         false,
         kNotVehicleMenu});
    add({"UandT-b.png",
         "the upgrades-and-tuning entry of the vehicle menu, selected",
         "vehicle_menu_tuning",
         {gray(R::left, "cj.uat_menu"), gray(R::full, "matcher.uat_menu")},
         false,
         kNotVehicleMenu});
    add({"choosecar.png",
         "the choose-car button (\"选车\") of design and paint, selected",
         "design_paint",
         {gray(R::full, "cj.choosecar_quick"), gray(R::full, "cj.choosecar_retry"),
          gray(R::left, "cj.choosecar_quick"), anchor()},
         false,
         {"vehicle_menu", "paint_car"}});
    add({"choosecar-b.png",
         "the choose-car button (\"选车\") of design and paint, not selected",
         "design_paint_top",
         {gray(R::full, "cj.choosecar_quick"), gray(R::full, "cj.choosecar_retry"),
          gray(R::left, "cj.choosecar_quick")},
         false,
         {"vehicle_menu", "paint_car"}});
    add({"newCC.png",
         "the whole tile of the consumable car in the car list",
         "design_car_list",
         {fixed(R::full, K::strict_car, 0.56, false), fixed(R::full, K::composite, 0.7, true)},
         false,
         {"brand_list"}});
    add({"newcartag.png",
         "the \"全新\" (new) tag as it sits on a new car's tile",
         "design_car_list",
         {fixed(R::full, K::strict_car, 0.72, false), fixed(R::full, K::composite, 0.7, true)},
         false,
         {"brand_list"}});
    add({"classB600.png",
         "the performance-class badge reading B 600",
         "design_car_list",
         {fixed(R::full, K::strict_car, 0.58, false)},
         false,
         {"brand_list"}});
    add({"spraycar-w.png",
         "the paint-car page (\"喷漆车辆\") shown after getting into a car",
         "paint_car",
         {gray(R::left, "cj.spraycar")},
         false,
         {"design_paint", "vehicle_menu"}});
    add({"clsldcnw.png",
         "the car-mastery entry (\"车辆专精\"), not selected",
         "upgrades_tuning",
         {gray(R::full, "cj.cls")},
         false,
         {"vehicle_menu"}});
    add({"clsldcnb.png",
         "the car-mastery entry (\"车辆专精\"), selected",
         "upgrades_tuning_mastery",
         {gray(R::full, "cj.cls")},
         false,
         {"vehicle_menu"}});
    add({"EXPwU.png",
         "the mastery page of a car whose skills have been spent already",
         "car_mastery_spent",
         {profiled(R::left, K::colour, "cj.exp")},
         false,
         {"upgrades_tuning"}});
    add({"SPNE.png",
         "the game's notice that skill points are lacking (\"技能点不足\")",
         "skill_points_notice",
         {gray(R::full, "cj.spne")},
         false,
         {"car_mastery_spent"}});
    add({"VRAMNE.png",
         "the game's insufficient-video-memory error",
         "vram_error",
         {fixed(R::full, K::gray, 0.75, true), fixed(R::full, K::gray, 0.70, true)},
         false,
         {"main_menu", "free_roam"}});
    add({"rc.png",
         "the get-in-car button (\"上车\") shown after a car is chosen",
         "car_action",
         {gray(R::full, "matcher.skillcar_switch_rc"), anchor()},
         false,
         {"race_car_list", "design_paint"}});
    add({"obstacles/exit-b.png",
         "the close button of a pop-up, clicked away during a recovery",
         "popup",
         {fixed(R::full, K::gray, 0.75, true)},
         false,
         {"free_roam", "main_menu"}});
    return c;
}

}  // namespace

std::string_view match_kind_text(MatchKind kind) {
    switch (kind) {
        case MatchKind::gray:
            return "gray";
        case MatchKind::colour:
            return "colour";
        case MatchKind::transparent:
            return "transparent";
        case MatchKind::composite:
            return "composite";
        case MatchKind::strict_car:
            return "strict-car";
        case MatchKind::anchor:
            return "anchor";
    }
    return "gray";
}

std::span<const ScreenInfo> catalogue_screens() {
    return kScreens;
}

std::span<const CatalogueEntry> image_catalogue() {
    static const std::vector<CatalogueEntry> catalogue = build_catalogue();
    return catalogue;
}

const CatalogueEntry* find_catalogue_entry(std::string_view file) {
    for (const CatalogueEntry& e : image_catalogue()) {
        if (e.file == file) {
            return &e;
        }
    }
    return nullptr;
}

const ScreenInfo* find_catalogue_screen(std::string_view id) {
    for (const ScreenInfo& s : catalogue_screens()) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

SearchParams use_search_params(const ImageUse& use, const nlohmann::ordered_json& config) {
    SearchParams fixed_params;
    fixed_params.threshold = use.threshold;
    fixed_params.fast_mode = use.fast_mode;
    fixed_params.invert_mode = use.invert_mode;
    if (use.profile.empty()) {
        return fixed_params;
    }
    const nlohmann::ordered_json profile = get_recognition_profile(config, use.profile);
    RecognitionProfile fallback;
    fallback.search = fixed_params;
    fallback.search.invert_mode = false;
    const RecognitionProfile typed = typed_profile(profile, fallback);
    SearchParams params = typed.search;
    switch (use.field) {
        case ThresholdField::threshold:
            break;
        case ThresholdField::main_threshold:
            params.threshold = typed.composite.main_threshold;
            params.fast_mode = typed.composite.fast_mode;
            break;
        case ThresholdField::like_threshold:
            params.threshold = typed.composite.like_threshold;
            params.fast_mode = typed.composite.fast_mode;
            break;
    }
    return params;
}

const CatalogueEntry* checked_catalogue_name(std::string_view name) {
    if (name.empty() || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.front() == '/' ||
        name.find(':') != std::string_view::npos) {
        return nullptr;
    }
    return find_catalogue_entry(name);
}

}  // namespace korvane
