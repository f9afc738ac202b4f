/*
 * Renders the ground truth as JSON text and puts text on disk by way of a temporary file. The two
 * functions are independent: the caller passes the text from one to the other and can compare it
 * in between.
 */
#include "sim/truth_report.h"

#include <fstream>
#include <system_error>

#include "support/json_write.h"

namespace korvane::sim {

std::string truth_report_text(const GroundTruth& truth) {
    // The ordered type keeps insertion order, so the order of these statements is the order of
    // keys in the report.
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["races_finished"] = truth.races_finished;
    report["cars_bought"] = truth.cars_bought;
    report["credits"] = truth.credits;
    report["skill_points"] = truth.skill_points;
    // Set up as an array first, so that no held keys gives [] and not null.
    report["keys_held"] = nlohmann::ordered_json::array();
    for (const std::string& key : truth.keys_held) {
        report["keys_held"].push_back(key);
    }
    report["mouse_left_down"] = truth.left_button_down;
    nlohmann::ordered_json mastery = nlohmann::ordered_json::array();
    for (const CarCopy& car : truth.cars) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["id"] = car.id;
        entry["model"] = car.model;
        entry["is_new"] = car.is_new;
        int cells = 0;
        for (int bit = 0; bit < 16; ++bit) {
            // Counts the set bits among the low 16: a mastery of 11 (binary 1011) gives 3 cells.
            cells += (car.mastery >> bit) & 1;
        }
        entry["mastery_cells"] = cells;
        entry["mastery_bits"] = car.mastery;
        mastery.push_back(entry);
    }
    report["mastery"] = mastery;
    report["screen"] = truth.screen_name;
    report["races_started"] = truth.races_started;
    report["game_running"] = truth.game_running;
    return json_dump_indented(report, 2) + "\n";
}

bool replace_file_atomically(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        // Binary mode keeps line ends as they are in the text. The block closes the file before
        // the rename, which Windows can refuse for an open file.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        // Flushed before the check, as a buffered write could otherwise fail unnoticed in the
        // destructor.
        file.flush();
        if (!file) {
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace korvane::sim
