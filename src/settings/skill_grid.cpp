/*
 * Replays a list of directions on the 4 x 4 grid, colouring each visited cell and collecting the
 * steps up to the first one that would leave it.
 */
#include "settings/skill_grid.h"

namespace korvane {

SkillGridWalk walk_skill_path(const nlohmann::ordered_json& dirs) {
    SkillGridWalk walk;
    walk.colours.fill(kSkillCellOff);
    int row = 3;
    int col = 0;
    walk.colours[row * 4 + col] = kSkillCellOn;
    if (!dirs.is_array()) {
        return walk;
    }
    for (const auto& dir : dirs) {
        int r = row;
        int c = col;
        if (dir.is_string()) {
            const auto& d = dir.get_ref<const std::string&>();
            if (d == "up") {
                --r;
            } else if (d == "down") {
                ++r;
            } else if (d == "left") {
                --c;
            } else if (d == "right") {
                ++c;
            }
        }
        // Tested before the position is stored: "down" as the first step gives row 4 and ends the
        // walk with `kept` empty.
        if (r < 0 || r > 3 || c < 0 || c > 3) {
            break;
        }
        row = r;
        col = c;
        walk.colours[row * 4 + col] = kSkillCellOn;
        walk.kept.push_back(dir);
    }
    return walk;
}

}  // namespace korvane
