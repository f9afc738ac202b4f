/*
 * Holds the fixed tables of brands and car models and the lookups over them. Models and brands are
 * referred to by their position, so the order of the rows is part of the data: a model names its
 * brand by index, and skill_model and consumable_model return row numbers. The tables are built on
 * first use and returned by reference.
 */
#include "sim/catalogue.h"

namespace korvane::sim {

const std::vector<Brand>& brands() {
    static const std::vector<Brand> table = {
        {"BOREAL"}, {"CALDER"}, {"HALDEN"}, {"KESTREL"}, {"MARLOW"}, {"NOVI"},
        {"ORBIS"},  {"PELLA"},  {"RIVA"},   {"SORA"},    {"TSURU"},  {"VANTA"},
    };
    return table;
}

const std::vector<CarModel>& car_models() {
    // The third value of a row is its index in brands(), such as 4 for MARLOW. New rows belong at
    // the end, since a row put in earlier shifts the later indices.
    static const std::vector<CarModel> table = {
        {"boreal_fjord", "FJORD GT", 0, "A", 720, 120000},
        {"boreal_tundra", "TUNDRA X", 0, "B", 640, 95000},
        {"calder_vex", "VEX RS", 1, "S1", 820, 310000},
        {"halden_moor", "MOOR 4", 2, "C", 540, 42000},
        {"halden_crag", "CRAG SPORT", 2, "A", 700, 150000},
        {"kestrel_dive", "DIVE R", 3, "S1", 860, 450000},
        {"marlow_sprite", "SPRITE 1.6", 4, "B", 600, kConsumablePrice},
        {"marlow_ridge", "RIDGE V6", 4, "A", 760, 180000},
        {"marlow_pip", "PIP MINI", 4, "D", 420, 25000},
        {"novi_arc", "ARC E", 5, "A", 780, 210000},
        {"orbis_halo", "HALO 9", 6, "S2", 920, 900000},
        {"pella_tide", "TIDE", 7, "C", 560, 38000},
        {"riva_lumen", "LUMEN", 8, "B", 650, 99000},
        {"sora_kite", "KITE TURBO", 9, "A", 740, 160000},
        {"tsuru_kaze", "KAZE 98 STi", 10, "A", 800, 260000},
        {"tsuru_hoshi", "HOSHI WRX", 10, "A", 780, 140000},
        {"tsuru_mori", "MORI WAGON", 10, "C", 520, 30000},
        {"vanta_noir", "NOIR 12", 11, "S1", 880, 640000},
    };
    return table;
}

std::optional<int> find_model(const std::string& id) {
    // The two role names are resolved before the table is searched, so a model with either as its
    // id would never be found.
    if (id == "skill") {
        return skill_model();
    }
    if (id == "consumable") {
        return consumable_model();
    }
    const auto& models = car_models();
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (models[i].id == id) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

int skill_model() {
    // The row of "tsuru_kaze", counted from 0.
    return 14;
}
int consumable_model() {
    // The row of "marlow_sprite", the one that uses kConsumablePrice.
    return 6;
}

std::vector<int> models_of_brand(int brand) {
    // The indices come out in ascending order: brand 4 gives 6, 7 and 8. An unknown brand gives an
    // empty list.
    std::vector<int> out;
    const auto& models = car_models();
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (models[i].brand == brand) {
            out.push_back(static_cast<int>(i));
        }
    }
    return out;
}

}  // namespace korvane::sim
