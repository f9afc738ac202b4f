#pragma once

// The walk of a skill path over the 4 x 4 mastery grid, as the skill path editor paints it.

#include <array>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane {

inline constexpr const char* kSkillCellOff = "#333333";
inline constexpr const char* kSkillCellOn = "#3498DB";

struct SkillGridWalk {
    // Cell colours row by row ([row * 4 + column]).
    std::array<std::string, 16> colours;
    // The directions kept: everything before the first step that leaves the grid.
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
};

// Walks `dirs` from the bottom-left cell: "up", "down", "left", "right" move one cell; any
// other value (another text, a number ...) stays in place and is kept. A value that is not a
// list walks nothing.
SkillGridWalk walk_skill_path(const nlohmann::ordered_json& dirs);

}  // namespace korvane
