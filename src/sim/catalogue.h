#pragma once

// The simulated game's fixed data: car makers and car models. Brand and model indices are
// positions in these tables and never change, so scenarios and tests can name them.

#include <optional>
#include <string>
#include <vector>

namespace korvane::sim {

struct Brand {
    std::string name;
};

struct CarModel {
    std::string id;     // scenario name, e.g. "tsuru_kaze"
    std::string name;   // shown on the card
    int brand = 0;      // index into brands()
    std::string klass;  // performance class letter, e.g. "B"
    int rating = 0;     // performance index, e.g. 600
    long price = 0;     // credits in the car collection
};

const std::vector<Brand>& brands();
const std::vector<CarModel>& car_models();

// Index of a model by id; "skill" and "consumable" name the two models the bot cares about.
std::optional<int> find_model(const std::string& id);
int skill_model();
int consumable_model();

// Models of a brand in catalogue order.
std::vector<int> models_of_brand(int brand);

inline constexpr long kConsumablePrice = 86000;

}  // namespace korvane::sim
