#pragma once

// Every search the bot makes of its reference images, by typed id: the region it looks in,
// the matcher, and where its threshold, ladder, inverted mode and timing come from (a
// recognition profile over a fallback, or fixed values). The flows, the calibration, the
// recovery and the capture and verification tools all take these values from here; the
// files each search looks for are the catalogue entries that name it (image_catalogue.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recognition/regions.h"
#include "recognition/search_params.h"

namespace korvane {

// How a search compares the image with the screen.
enum class MatchKind {
    gray,         // find_image_gray / find_any_image_gray and their waits
    colour,       // the colour ladder (find_image_in_screen, wait_for_any_image)
    transparent,  // the alpha-masked colour ladder
    composite,    // a card with a tag on it (the composite recogniser), colour
    strict_car,   // a stage of the strict new-car check, colour, full ladder
    anchor,       // a calibration anchor: the best gray score over the full ladder
};

// Which threshold of a profile a use takes.
enum class ThresholdField { threshold, main_threshold, like_threshold };

enum class SearchId : std::uint8_t {
    // the menus, the recovery and the calibration
    menu_anchor,
    vram_recovery,
    vram_race,
    obstacle,
    calibration_anchor,
    // the race task
    race_eventlab,
    race_playevent,
    race_blueprint_not_found,
    race_blueprint_ready,
    race_skillcar_brand,
    race_start_ready,
    race_start_loop,
    race_finish,
    race_restart_prompt,
    race_author_prompt,
    // the buy task
    buy_collection_journal,
    buy_master_explorer,
    buy_car_collection,
    buy_ccbrand,
    buy_consumable_car,
    buy_purchase_options,
    buy_purchase_confirm,
    buy_purchase_done,
    buy_purchase_refused,
    // the super-wheelspin task
    cj_buy_used_gray,
    cj_buy_used_full,
    cj_buy_used_fast,
    cj_buyandsell_landing,
    cj_designpaint,
    cj_choosecar_quick,
    cj_choosecar_retry,
    cj_choosecar_left,  // the check that ESC has left design and paint
    cj_ccbrand,
    cj_spraycar,
    cj_uat_menu,
    cj_cls,
    cj_exp,
    cj_spne,
    // the skill car
    vehicle_menu,
    skillcar_like_combo,
    skillcar_reverse,  // the like tags first, then the card around each
    skillcar_brand_entry,
    skillcar_get_in,
    // the new-car checks
    new_car_strict_tile,
    new_car_strict_tag,
    new_car_strict_badge,
    new_car_composite,
};
inline constexpr std::size_t kSearchCount =
    static_cast<std::size_t>(SearchId::new_car_composite) + 1;

// Whether a profiled search tries the inverted template when its profile asks for it.
enum class ProfileInvert { ignored, honoured };

// The values of one search. With a profile, each field the merged profile sets replaces the
// fallback's; without one, the fallback is what the search takes.
struct SearchInfo {
    SearchId id{};
    RegionName region = RegionName::full;
    MatchKind kind = MatchKind::gray;
    std::string_view profile{};  // recognition profile key; empty: the fixed values
    SearchParams fallback{};
    ProfileInvert invert = ProfileInvert::ignored;
    CompositeParams composite_fallback{};  // composite searches only
};

namespace catalogue_detail {

using R = RegionName;
using K = MatchKind;
using S = SearchId;

// What a step of the race and buy tasks uses of a field its profile does not set.
inline constexpr SearchParams kStep{.timeout = Seconds{1.0}, .interval = Seconds{0.25}};
// The same for the super-wheelspin task.
inline constexpr SearchParams kCjStep{
    .threshold = 0.7, .timeout = Seconds{1.0}, .interval = Seconds{0.25}};

constexpr SearchInfo profiled(S id, R region, K kind, std::string_view profile,
                              SearchParams fallback,
                              ProfileInvert invert = ProfileInvert::ignored) {
    SearchInfo info;
    info.id = id;
    info.region = region;
    info.kind = kind;
    info.profile = profile;
    info.fallback = fallback;
    info.invert = invert;
    return info;
}
constexpr SearchInfo fixed(S id, R region, K kind, SearchParams params) {
    return profiled(id, region, kind, {}, params);
}
constexpr SearchInfo step(S id, R region, std::string_view profile,
                          ProfileInvert invert = ProfileInvert::ignored) {
    return profiled(id, region, K::gray, profile, kStep, invert);
}
constexpr SearchInfo cj(S id, R region, std::string_view profile,
                        ProfileInvert invert = ProfileInvert::ignored, K kind = K::gray) {
    return profiled(id, region, kind, profile, kCjStep, invert);
}
constexpr SearchInfo composite(S id, std::string_view profile, CompositeParams fallback) {
    SearchInfo info = profiled(id, R::full, K::composite, profile, {});
    info.composite_fallback = fallback;
    return info;
}
inline constexpr ProfileInvert kInvert = ProfileInvert::honoured;

inline constexpr std::array<SearchInfo, kSearchCount> kSearchTable = {{
    fixed(S::menu_anchor, R::full, K::gray,
          {.threshold = 0.66, .fast_mode = false, .invert_mode = true}),
    fixed(S::vram_recovery, R::full, K::gray, {.threshold = 0.75}),
    fixed(S::vram_race, R::full, K::gray, {.threshold = 0.70}),
    fixed(S::obstacle, R::full, K::gray, {.threshold = 0.75}),
    // The best gray score over the full ladder, 0.62 to count as well calibrated.
    fixed(S::calibration_anchor, R::full, K::anchor, {.threshold = 0.62, .fast_mode = false}),

    step(S::race_eventlab, R::full, "race.eventlab"),
    step(S::race_playevent, R::centre, "race.playevent"),
    step(S::race_blueprint_not_found, R::full, "race.blueprint_not_found", kInvert),
    step(S::race_blueprint_ready, R::bottom, "race.blueprint_ready", kInvert),
    step(S::race_skillcar_brand, R::full, "race.skillcar_brand"),
    step(S::race_start_ready, R::bottom_left, "race.start_ready"),
    step(S::race_start_loop, R::bottom_left, "race.start_loop"),
    fixed(S::race_finish, R::bottom, K::gray, {.threshold = 0.75}),
    step(S::race_restart_prompt, R::full, "race.restart_prompt"),
    step(S::race_author_prompt, R::centre, "race.author_prompt", kInvert),

    profiled(S::buy_collection_journal, R::left, K::transparent, "buy.collectionjournal", kStep),
    step(S::buy_master_explorer, R::full, "buy.masterexplorer"),
    profiled(S::buy_car_collection, R::full, K::transparent, "buy.carcollection", kStep),
    step(S::buy_ccbrand, R::full, "buy.ccbrand"),
    step(S::buy_consumable_car, R::full, "buy.consumablecar"),
    // The purchase's dialogs and notices have no built-in profile; each is waited for before
    // the key that acts on it, long enough for a slow PC or a slow server.
    profiled(S::buy_purchase_options, R::centre, K::gray, "buy.purchase_options",
             {.threshold = 0.75, .timeout = Seconds{8.0}, .interval = Seconds{0.2}}),
    profiled(S::buy_purchase_confirm, R::centre, K::gray, "buy.purchase_confirm",
             {.threshold = 0.75, .timeout = Seconds{8.0}, .interval = Seconds{0.2}}),
    profiled(S::buy_purchase_done, R::centre, K::gray, "buy.purchase_done",
             {.threshold = 0.75, .timeout = Seconds{12.0}, .interval = Seconds{0.2}}),
    profiled(S::buy_purchase_refused, R::centre, K::gray, "buy.purchase_refused",
             {.threshold = 0.75, .timeout = Seconds{12.0}, .interval = Seconds{0.2}}),

    cj(S::cj_buy_used_gray, R::left, "matcher.buy_used_gray"),
    cj(S::cj_buy_used_full, R::full, "matcher.buy_used_full", ProfileInvert::ignored, K::colour),
    cj(S::cj_buy_used_fast, R::left, "matcher.buy_used_fast", ProfileInvert::ignored, K::colour),
    cj(S::cj_buyandsell_landing, R::full, "cj.buyandsell_landing", kInvert),
    cj(S::cj_designpaint, R::full, "cj.designpaint"),
    cj(S::cj_choosecar_quick, R::full, "cj.choosecar_quick"),
    cj(S::cj_choosecar_retry, R::full, "cj.choosecar_retry"),
    cj(S::cj_choosecar_left, R::left, "cj.choosecar_quick"),
    cj(S::cj_ccbrand, R::full, "cj.ccbrand"),
    cj(S::cj_spraycar, R::left, "cj.spraycar", kInvert),
    cj(S::cj_uat_menu, R::left, "cj.uat_menu"),
    cj(S::cj_cls, R::full, "cj.cls"),
    cj(S::cj_exp, R::left, "cj.exp", ProfileInvert::ignored, K::colour),
    cj(S::cj_spne, R::full, "cj.spne", kInvert),

    profiled(S::vehicle_menu, R::full, K::gray, "matcher.uat_menu",
             {.threshold = 0.62, .fast_mode = false}),
    composite(S::skillcar_like_combo, "matcher.skillcar_like_combo",
              {.main_threshold = 0.75, .like_threshold = 0.68, .final_threshold = 0.72}),
    fixed(S::skillcar_reverse, R::full, K::colour, {.threshold = 0.7, .fast_mode = false}),
    profiled(S::skillcar_brand_entry, R::full, K::gray, "matcher.skillcar_brand_entry",
             {.threshold = 0.76, .timeout = Seconds{0.8}, .interval = Seconds{0.2}}),
    profiled(S::skillcar_get_in, R::full, K::gray, "matcher.skillcar_switch_rc",
             {.threshold = 0.7, .timeout = Seconds{2.0}, .interval = Seconds{0.2}}),

    fixed(S::new_car_strict_tile, R::full, K::strict_car, {.threshold = 0.56, .fast_mode = false}),
    fixed(S::new_car_strict_tag, R::full, K::strict_car, {.threshold = 0.72, .fast_mode = false}),
    fixed(S::new_car_strict_badge, R::full, K::strict_car, {.threshold = 0.58, .fast_mode = false}),
    fixed(S::new_car_composite, R::full, K::composite, {.threshold = 0.7}),
}};

constexpr bool ids_in_table_order() {
    for (std::size_t i = 0; i < kSearchTable.size(); ++i) {
        if (static_cast<std::size_t>(kSearchTable[i].id) != i) {
            return false;
        }
    }
    return true;
}
static_assert(ids_in_table_order(), "the search table lists every SearchId in enum order");

}  // namespace catalogue_detail

constexpr const SearchInfo& search_info(SearchId id) {
    return catalogue_detail::kSearchTable[static_cast<std::size_t>(id)];
}

// The values of a search without a profile; a profiled search does not compile here (its
// values need the settings: search_params in image_catalogue.h).
template <SearchId Id>
constexpr SearchParams fixed_search_params() {
    static_assert(search_info(Id).profile.empty(), "a profiled search needs the settings");
    return search_info(Id).fallback;
}

}  // namespace korvane
