#pragma once

// The catalogue of reference images: every image the bot searches, what it must show, the
// screen it is taken from, where and how it is searched (region, matcher, recognition
// profile or fixed threshold), whether it needs transparent parts, and the screens it must
// not be found on. The capture and verification tools read it; a test keeps it in step with
// the searches the flows make.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "recognition/catalogue_searches.h"
#include "recognition/regions.h"
#include "recognition/search_params.h"

namespace korvane {

std::string_view match_kind_text(MatchKind kind);

// One place where the image is searched.
struct ImageUse {
    SearchId search{};  // the search it is part of (its values are those of search_info)
    RegionName region = RegionName::full;
    MatchKind kind = MatchKind::gray;
    std::string_view profile;  // recognition profile key; empty: the fixed values below
    ThresholdField field = ThresholdField::threshold;
    double threshold = 0.75;  // fixed threshold (or the fallback of the profile's)
    bool fast_mode = true;
    bool invert_mode = false;
};

// A screen of the game that reference images are taken from.
struct ScreenInfo {
    std::string_view id;           // "vehicle_menu"; the file name of a saved screenshot
    std::string_view description;  // how to get there in the game
};

struct CatalogueEntry {
    std::string_view file;    // relative to images/1080p/ ("start.png", "obstacles/exit-b.png")
    std::string_view shows;   // what the image must show
    std::string_view screen;  // ScreenInfo::id of the screen it is cut from and found on
    std::vector<ImageUse> uses;
    bool needs_alpha = false;                      // matched ignoring its transparent pixels
    std::vector<std::string_view> must_not_match;  // screen ids it must not be found on
};

// Every screen, in the order a capture session visits them.
std::span<const ScreenInfo> catalogue_screens();
// Every reference image, in capture order (grouped by screen).
std::span<const CatalogueEntry> image_catalogue();

// The entry of `file`, none when the file is not in the catalogue.
const CatalogueEntry* find_catalogue_entry(std::string_view file);
const ScreenInfo* find_catalogue_screen(std::string_view id);

// The search values of a use under the settings map `config` (its user profiles merged with
// the built-in defaults): the threshold the caller passes to the matcher, the ladder and the
// inverted mode.
[[nodiscard]] SearchParams use_search_params(const ImageUse& use,
                                             const nlohmann::ordered_json& config);

// The search of `id` with its files: every catalogue entry that names it in its uses, in
// catalogue order. The table is built and checked once (every search has a file).
struct CatalogueSearch {
    const SearchInfo* info = nullptr;
    std::vector<std::string> names;

    // The file of a one-image search.
    [[nodiscard]] const std::string& name() const { return names.front(); }
};
[[nodiscard]] const CatalogueSearch& catalogue_search(SearchId id);

// The values a search call takes under the user's settings: their profile merged over the
// built-in one, `overrides` on top, wrongly typed fields warned about once; the inverted
// template only where the search honours it. A search without a profile gives its fixed values.
[[nodiscard]] RecognitionProfile search_profile_values(SearchId id, const Settings& settings,
                                                       const ProfileOverrides& overrides = {});
[[nodiscard]] SearchParams search_params(SearchId id, const Settings& settings,
                                         const ProfileOverrides& overrides = {});
// The same over a settings map (the capture and verification tools).
[[nodiscard]] SearchParams search_params(SearchId id, const nlohmann::ordered_json& config);

// The thresholds and ladder a composite search (a card and its tag) passes to the composite
// recogniser under the settings map `config`; a search without a profile takes its one fixed
// threshold for all three.
[[nodiscard]] CompositeParams composite_search_params(SearchId id,
                                                      const nlohmann::ordered_json& config);

// A file name from the user: accepted only when it names a catalogue entry exactly (no
// other folder, no "..", no absolute path). The entry, or none.
const CatalogueEntry* checked_catalogue_name(std::string_view name);

}  // namespace korvane
