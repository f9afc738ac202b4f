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
std::string_view match_kind_text(MatchKind kind);

// Which threshold of a profile a use takes.
enum class ThresholdField { threshold, main_threshold, like_threshold };

// One place where the image is searched.
struct ImageUse {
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

// A file name from the user: accepted only when it names a catalogue entry exactly (no
// other folder, no "..", no absolute path). The entry, or none.
const CatalogueEntry* checked_catalogue_name(std::string_view name);

}  // namespace korvane
