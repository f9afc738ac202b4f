/*
 * Ties each reference image to the game screen it is taken on and to the searches that look for
 * it, and resolves the thresholds those searches run with. The image and search tables are built
 * once on first use and not changed afterwards, so pointers and spans handed out stay valid.
 * build_searches turns the image table round into a file list per search, in table order. The
 * parameter functions start from a search's fallback values and read the configured profile
 * against them, if the search names one.
 */
#include "recognition/image_catalogue.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "settings/config.h"
#include "settings/recognition_config.h"

namespace korvane {

namespace {

using S = SearchId;

// The use of an image in the search `id`, with the search's values.
ImageUse use(S id, ThresholdField field = ThresholdField::threshold) {
    // Region, kind and profile come from the search itself, so an image entry cannot disagree with
    // the search that uses it. The threshold and modes stored here are the fallbacks;
    // use_search_params works out the configured ones.
    const SearchInfo& info = search_info(id);
    return ImageUse{.search = id,
                    .region = info.region,
                    .kind = info.kind,
                    .profile = info.profile,
                    .field = field,
                    .threshold = info.fallback.threshold,
                    .fast_mode = info.fallback.fast_mode,
                    .invert_mode = info.fallback.invert_mode};
}

// This is the order of a capture session, since capture_plan walks this list first. An id joins a
// screen to its images by exact text, so a renamed id must change in the image table too. The
// array size is spelled out: a new screen needs it raised, and a size too large would add screens
// with empty texts.
const std::array<ScreenInfo, 38> kScreens = {{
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
    {"purchase_options",
     "the purchase options of the consumable car (space on its tile in the car collection), "
     "test drive selected"},
    {"purchase_confirm", "the confirmation of a purchase (buy car chosen in the purchase options)"},
    {"purchase_done", "the notice after a car was bought"},
    {"purchase_refused",
     "the notice that a purchase was refused (confirm a purchase with fewer credits than the "
     "car's price)"},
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

// Two orders in this table carry meaning. Within a screen, images are captured in the order of
// their entries; within a search, files are listed in that order, and a composite search needs its
// card before its tag. Each entry gives the file, what it shows, its screen, its uses, whether it
// needs alpha, and the screens it must be told apart from.
std::vector<CatalogueEntry> build_catalogue() {
    std::vector<CatalogueEntry> c;
    auto add = [&](CatalogueEntry e) { c.push_back(std::move(e)); };
    add({"horizon6.png",
         "the game's logo in the open world",
         "free_roam",
         {use(S::calibration_anchor)},
         false,
         {}});
    // One image for three searches. It is one of the two entries marked as needing alpha, so
    // describe_capture_step tells the user to give its transparent parts.
    add({"collectionjournal.png",
         "the collection-journal entry of the game's main menu: the menu anchor",
         "main_menu",
         {use(S::menu_anchor), use(S::buy_collection_journal), use(S::calibration_anchor)},
         true,
         {"main_menu_cars", "collection_journal", "free_roam"}});
    add({"BNandUC.png",
         "the buy-new-and-used-cars entry (\"购买新车与二手车\") of the cars-and-collection tab",
         "main_menu_cars",
         {use(S::cj_buy_used_gray), use(S::cj_buy_used_full), use(S::cj_buy_used_fast)},
         false,
         {"main_menu", "buy_and_sell"}});
    add({"eventlab.png",
         "the creative-hub entry on the menu page reached by four page-downs",
         "main_menu_creative",
         {use(S::race_eventlab), use(S::calibration_anchor)},
         false,
         {"main_menu", "creative_hub"}});
    add({"playenent.png",
         "the play-event button of the creative hub",
         "creative_hub",
         {use(S::race_playevent)},
         false,
         {"main_menu_creative"}});
    add({"racenotfound.png",
         "the game's notice that the blueprint search found nothing",
         "blueprint_not_found",
         {use(S::race_blueprint_not_found)},
         false,
         {"event_info"}});
    add({"VEI.png",
         "the target event's information, shown when the search has found the blueprint",
         "event_info",
         {use(S::race_blueprint_ready)},
         false,
         {"blueprint_not_found", "event_mode"}});
    add({"continue-b.png",
         "the continue prompt of the event's mode choice",
         "event_mode",
         {use(S::calibration_anchor)},
         false,
         {}});
    // Must stay above liketag.png: both feed skillcar_like_combo, and the first one listed is the
    // card. The two uses differ in threshold: the combo reads main_threshold, the reverse search
    // its plain threshold.
    add({"skillcar.png",
         "the skill car's tile in a car list",
         "race_car_list",
         {use(S::skillcar_like_combo, ThresholdField::main_threshold), use(S::skillcar_reverse)},
         false,
         {"brand_list"}});
    // As the second file of skillcar_like_combo this is the tag, judged by like_threshold. It has
    // the same screen as the tile because it is cut from a liked car's tile there.
    add({"liketag.png",
         "the game's like tag as it sits on a liked car's tile (a small icon)",
         "race_car_list",
         {use(S::skillcar_like_combo, ThresholdField::like_threshold), use(S::skillcar_reverse)},
         false,
         {"brand_list"}});
    add({"skillcarbrand.png",
         "the skill car's maker in the car-brand list",
         "brand_list",
         {use(S::race_skillcar_brand), use(S::skillcar_brand_entry)},
         false,
         {"race_car_list"}});
    add({"CCbrand.png",
         "the consumable car's maker in the brand list",
         "brand_list",
         {use(S::buy_ccbrand), use(S::cj_ccbrand)},
         false,
         {"collection_list"}});
    // Listed with startw.png for the same two searches, so each of them gets both variants, this
    // one first.
    add({"start.png",
         "the event's start prompt",
         "start_prompt",
         {use(S::race_start_ready), use(S::race_start_loop)},
         false,
         {"free_roam", "drive_pause"}});
    add({"startw.png",
         "the event's start prompt in its light variant",
         "start_prompt_white",
         {use(S::race_start_ready), use(S::race_start_loop)},
         false,
         {"free_roam", "drive_pause"}});
    add({"restarta.png",
         "the restart-event entry of the menu opened by ESC during a drive",
         "drive_pause",
         {use(S::race_restart_prompt)},
         false,
         {"results", "main_menu"}});
    // The folder is part of the name: this file and restarta.png are separate images with separate
    // uses, though both are taken on drive_pause. The obstacle search also gets
    // obstacles/exit-b.png.
    add({"obstacles/restarta.png",
         "the race-restart prompt, clicked away during a recovery",
         "drive_pause",
         {use(S::obstacle)},
         false,
         {"results", "main_menu"}});
    // The drive menu has a restart entry of its own, hence drive_pause among the screens to tell
    // apart; a match there would pass for a finished run.
    add({"restart.png",
         "the restart prompt of the results screen; its presence means the run has finished",
         "results",
         {use(S::race_finish)},
         false,
         {"drive_pause", "start_prompt"}});
    add({"continue-w.png",
         "the continue prompt of the results screen",
         "results",
         {use(S::calibration_anchor)},
         false,
         {}});
    add({"likeauthor.png",
         "the like button of the event-rating pop-up",
         "rating",
         {use(S::race_author_prompt)},
         false,
         {"results"}});
    add({"dislikeauthor.png",
         "the dislike button of the event-rating pop-up",
         "rating",
         {use(S::race_author_prompt)},
         false,
         {"results"}});
    add({"masterexplorer.png",
         "the explorer entry inside the collection journal",
         "collection_journal",
         {use(S::buy_master_explorer)},
         false,
         {"main_menu", "explorer"}});
    add({"carcollection.png",
         "the car-collection entry",
         "explorer",
         {use(S::buy_car_collection)},
         true,
         {"collection_journal"}});
    add({"consumablecar.png",
         "the consumable car's tile in the car-collection list",
         "collection_list",
         {use(S::buy_consumable_car)},
         false,
         {"brand_list", "race_car_list"}});
    // The four purchase images that start here have one search each, and each lists neighbouring
    // stages among the screens to tell apart, so that a confirmation still open is not taken for a
    // purchase that went through.
    add({"purchasebuy.png",
         "the buy-car entry of the purchase options, not selected",
         "purchase_options",
         {use(S::buy_purchase_options)},
         false,
         {"collection_list", "vehicle_menu", "purchase_confirm"}});
    add({"purchaseconfirm.png",
         "the heading of the purchase confirmation, without the price and credits below it",
         "purchase_confirm",
         {use(S::buy_purchase_confirm)},
         false,
         {"purchase_options", "purchase_done", "purchase_refused"}});
    add({"purchasedone.png",
         "the notice shown when a purchase went through",
         "purchase_done",
         {use(S::buy_purchase_done)},
         false,
         {"collection_list", "purchase_confirm", "purchase_refused"}});
    add({"purchasefailed.png",
         "the heading of the notice that a purchase was refused (credits short)",
         "purchase_refused",
         {use(S::buy_purchase_refused)},
         false,
         {"purchase_confirm", "purchase_done", "skill_points_notice"}});
    add({"buyandsell-w.png",
         "the screen reached from the buy-new-and-used-cars entry",
         "buy_and_sell",
         {use(S::cj_buyandsell_landing), use(S::calibration_anchor)},
         false,
         {"main_menu_cars", "vehicle_menu"}});
    add({"buyandsell-b.png",
         "the same screen in its second colour variant",
         "buy_and_sell_b",
         {use(S::cj_buyandsell_landing)},
         false,
         {"main_menu_cars", "vehicle_menu"}});
    add({"designpaint-w.png",
         "the design-and-paint button (\"设计与涂装\"), selected",
         "vehicle_menu",
         {use(S::cj_designpaint), use(S::calibration_anchor)},
         false,
         {"design_paint", "upgrades_tuning"}});
    add({"designpaint-b.png",
         "the design-and-paint button (\"设计与涂装\"), not selected",
         "vehicle_menu_paint",
         {use(S::cj_designpaint)},
         false,
         {"design_paint", "upgrades_tuning"}});
    // Both upgrades-and-tuning images serve two searches, cj_uat_menu and vehicle_menu, so a file
    // cut anew affects both. Their screens to tell apart come from the shared list above, which
    // keeps the pair alike.
    add({"UandT-w.png",
         "the upgrades-and-tuning entry (\"升级与调校\") of the vehicle menu",
         "vehicle_menu",
         {use(S::cj_uat_menu), use(S::vehicle_menu)},
         false,
         kNotVehicleMenu});
    add({"UandT-b.png",
         "the upgrades-and-tuning entry of the vehicle menu, selected",
         "vehicle_menu_tuning",
         {use(S::cj_uat_menu), use(S::vehicle_menu)},
         false,
         kNotVehicleMenu});
    // Three searches look for this button, and choosecar-b.png joins each of them as the second
    // file. The calibration anchor takes the selected form alone.
    add({"choosecar.png",
         "the choose-car button (\"选车\") of design and paint, selected",
         "design_paint",
         {use(S::cj_choosecar_quick), use(S::cj_choosecar_retry), use(S::cj_choosecar_left),
          use(S::calibration_anchor)},
         false,
         {"vehicle_menu", "paint_car"}});
    add({"choosecar-b.png",
         "the choose-car button (\"选车\") of design and paint, not selected",
         "design_paint_top",
         {use(S::cj_choosecar_quick), use(S::cj_choosecar_retry), use(S::cj_choosecar_left)},
         false,
         {"vehicle_menu", "paint_car"}});
    // Must stay above newcartag.png: new_car_composite takes its card from the first file and its
    // tag from the second. The strict tile, tag and badge searches each get a single file of their
    // own.
    add({"newCC.png",
         "the whole tile of the consumable car in the car list",
         "design_car_list",
         {use(S::new_car_strict_tile), use(S::new_car_composite)},
         false,
         {"brand_list"}});
    add({"newcartag.png",
         "the \"全新\" (new) tag as it sits on a new car's tile",
         "design_car_list",
         {use(S::new_car_strict_tag), use(S::new_car_composite)},
         false,
         {"brand_list"}});
    add({"classB600.png",
         "the performance-class badge reading B 600",
         "design_car_list",
         {use(S::new_car_strict_badge)},
         false,
         {"brand_list"}});
    add({"spraycar-w.png",
         "the paint-car page (\"喷漆车辆\") shown after getting into a car",
         "paint_car",
         {use(S::cj_spraycar)},
         false,
         {"design_paint", "vehicle_menu"}});
    add({"clsldcnw.png",
         "the car-mastery entry (\"车辆专精\"), not selected",
         "upgrades_tuning",
         {use(S::cj_cls)},
         false,
         {"vehicle_menu"}});
    // The two mastery images are the two states of one entry and need two screens, because a
    // single screenshot shows it either selected or not.
    add({"clsldcnb.png",
         "the car-mastery entry (\"车辆专精\"), selected",
         "upgrades_tuning_mastery",
         {use(S::cj_cls)},
         false,
         {"vehicle_menu"}});
    add({"EXPwU.png",
         "the mastery page of a car whose skills have been spent already",
         "car_mastery_spent",
         {use(S::cj_exp)},
         false,
         {"upgrades_tuning"}});
    add({"SPNE.png",
         "the game's notice that skill points are lacking (\"技能点不足\")",
         "skill_points_notice",
         {use(S::cj_spne)},
         false,
         {"car_mastery_spent"}});
    add({"VRAMNE.png",
         "the game's insufficient-video-memory error",
         "vram_error",
         {use(S::vram_recovery), use(S::vram_race)},
         false,
         {"main_menu", "free_roam"}});
    add({"rc.png",
         "the get-in-car button (\"上车\") shown after a car is chosen",
         "car_action",
         {use(S::skillcar_get_in), use(S::calibration_anchor)},
         false,
         {"race_car_list", "design_paint"}});
    add({"obstacles/exit-b.png",
         "the close button of a pop-up, clicked away during a recovery",
         "popup",
         {use(S::obstacle)},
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
    // Built by the first caller and kept for the program's life; the language makes this
    // initialisation happen once even when threads race. CaptureStep holds pointers into this
    // vector, so it must not grow after it is built.
    static const std::vector<CatalogueEntry> catalogue = build_catalogue();
    return catalogue;
}

// Compares the whole name, case and subfolder included: restarta.png does not find
// obstacles/restarta.png. The result points into the static table.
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

namespace {

// The values of `info` under a merged profile (none for a search without one).
RecognitionProfile resolved_values(const SearchInfo& info,
                                   const std::optional<nlohmann::ordered_json>& profile) {
    // The search's built-in values do double duty: they are the whole answer for a search without
    // a profile, and the fallback handed to typed_profile otherwise.
    const RecognitionProfile fallback{info.fallback, info.composite_fallback};
    if (!profile) {
        return fallback;
    }
    RecognitionProfile values = typed_profile(*profile, fallback);
    // Applied last, so that an invert setting in the profile cannot reach a search marked as
    // ignoring it. The fallback returned above is left as it is.
    if (info.invert == ProfileInvert::ignored) {
        values.search = values.search.without_invert();
    }
    return values;
}

// Gives the values one image of a search runs with. A composite search judges its card and its tag
// by different thresholds, so the field picks which: with main_threshold 0.70 and like_threshold
// 0.60, skillcar.png gets 0.70 and liketag.png 0.60. The threshold and fast mode are swapped; the
// remaining values, invert mode among them, stay those of the plain search.
SearchParams with_field(const RecognitionProfile& values, ThresholdField field) {
    SearchParams params = values.search;
    switch (field) {
        case ThresholdField::threshold:
            break;
        case ThresholdField::main_threshold:
            params.threshold = values.composite.main_threshold;
            params.fast_mode = values.composite.fast_mode;
            break;
        case ThresholdField::like_threshold:
            params.threshold = values.composite.like_threshold;
            params.fast_mode = values.composite.fast_mode;
            break;
    }
    return params;
}

RecognitionProfile values_over_config(const SearchInfo& info,
                                      const nlohmann::ordered_json& config) {
    // An empty profile name means the search cannot be configured; its values then come from the
    // fallback and the config is not read.
    return resolved_values(
        info, info.profile.empty() ? std::nullopt
                                   : std::optional(get_recognition_profile(config, info.profile)));
}

std::vector<CatalogueSearch> build_searches() {
    std::vector<CatalogueSearch> searches(kSearchCount);
    for (std::size_t i = 0; i < kSearchCount; ++i) {
        // The slot number is the numeric SearchId, which catalogue_search relies on, so the ids
        // must run from 0 to kSearchCount - 1 without gaps.
        searches[i].info = &search_info(static_cast<SearchId>(i));
    }
    for (const CatalogueEntry& e : image_catalogue()) {
        for (const ImageUse& u : e.uses) {
            std::vector<std::string>& names = searches[static_cast<std::size_t>(u.search)].names;
            // A file that one search uses twice is listed once, so a composite search cannot reach
            // its count of two with the same file. Appending keeps table order:
            // skillcar_like_combo becomes skillcar.png, liketag.png.
            if (std::find(names.begin(), names.end(), e.file) == names.end()) {
                names.emplace_back(e.file);
            }
        }
    }
    for (const CatalogueSearch& s : searches) {
        // A composite search takes a card and a tag: two files, the card first.
        const std::size_t needed = s.info->kind == MatchKind::composite ? 2 : 1;
        if (s.names.size() < needed) {
            // A programming error in the tables above: no run can start with it.
            std::fprintf(stderr, "korvane: the image catalogue lacks a file for search %d\n",
                         static_cast<int>(s.info->id));
            std::abort();
        }
    }
    return searches;
}

}  // namespace

// The first call builds and checks all searches, so a search without its files ends the program
// here. The id indexes the list without a range check and must be a real SearchId.
const CatalogueSearch& catalogue_search(SearchId id) {
    static const std::vector<CatalogueSearch> searches = build_searches();
    return searches[static_cast<std::size_t>(id)];
}

// Takes the profile from the settings together with the overrides, and returns both the plain
// search part and the composite part. The functions below that take a JSON config have no
// overrides to apply.
RecognitionProfile search_profile_values(SearchId id, const Settings& settings,
                                         const ProfileOverrides& overrides) {
    const SearchInfo& info = search_info(id);
    return resolved_values(info, info.profile.empty() ? std::nullopt
                                                      : std::optional(get_recognition_profile(
                                                            settings, info.profile, overrides)));
}

SearchParams search_params(SearchId id, const Settings& settings,
                           const ProfileOverrides& overrides) {
    return search_profile_values(id, settings, overrides).search;
}

SearchParams search_params(SearchId id, const nlohmann::ordered_json& config) {
    return values_over_config(search_info(id), config).search;
}

CompositeParams composite_search_params(SearchId id, const nlohmann::ordered_json& config) {
    const SearchInfo& info = search_info(id);
    if (info.profile.empty()) {
        // Without a profile there are no separate composite thresholds, so the search's one
        // fallback serves all three: 0.75 would give 0.75 for main, like and final. The
        // composite_fallback of the search is not used on this path, unlike in resolved_values.
        const SearchParams fixed = info.fallback;
        return CompositeParams{.main_threshold = fixed.threshold,
                               .like_threshold = fixed.threshold,
                               .final_threshold = fixed.threshold,
                               .fast_mode = fixed.fast_mode};
    }
    return values_over_config(info, config).composite;
}

SearchParams use_search_params(const ImageUse& use, const nlohmann::ordered_json& config) {
    // Resolved afresh from the config; the threshold and modes copied into the use are not read.
    return with_field(values_over_config(search_info(use.search), config), use.field);
}

// Admits a name only if it is exactly one of the table's files. This matters to
// write_reference_image, which joins the name to the image folder: obstacles/exit-b.png passes,
// while ../start.png, C:start.png and names with a backslash give nullptr.
const CatalogueEntry* checked_catalogue_name(std::string_view name) {
    // The empty test comes first because front() on an empty view is undefined.
    if (name.empty() || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.front() == '/' ||
        name.find(':') != std::string_view::npos) {
        return nullptr;
    }
    return find_catalogue_entry(name);
}

}  // namespace korvane
