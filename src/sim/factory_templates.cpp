/*
 * Produces reference images by staging a game state that shows each one, rendering its whole
 * screen and cutting out the rectangle that layout_screen tagged with the image's file name.
 * export_templates walks the name list and calls cut_template, which gets the state from
 * showcase_state, which in turn adjusts base_state. The file name is the link between the list,
 * the branches of showcase_state and the layout's tags, so a new image needs all three.
 */
#include "sim/factory_templates.h"

#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <string_view>
#include <vector>

#include "imaging/image_codec.h"
#include "sim/catalogue.h"
#include "sim/layout.h"
#include "sim/renderer.h"
#include "sim/scenario.h"
#include "support/file_system.h"

namespace korvane::sim {

namespace {

int brand_of(int model) {
    return car_models()[static_cast<std::size_t>(model)].brand;
}

// Expects the bare file name, so cut_template strips the folder first.
bool with_alpha(const std::string& name) {
    return name == "collectionjournal.png" || name == "carcollection.png";
}

}  // namespace

// restarta.png is listed at the top level and under obstacles/. Both reduce to the same file name,
// so the same cut is written to two places.
std::vector<std::string> factory_template_names() {
    return {"BNandUC.png",
            "CCbrand.png",
            "EXPwU.png",
            "SPNE.png",
            "UandT-b.png",
            "UandT-w.png",
            "VEI.png",
            "VRAMNE.png",
            "buyandsell-b.png",
            "buyandsell-w.png",
            "carcollection.png",
            "choosecar-b.png",
            "choosecar.png",
            "classB600.png",
            "clsldcnb.png",
            "clsldcnw.png",
            "collectionjournal.png",
            "consumablecar.png",
            "continue-b.png",
            "continue-w.png",
            "designpaint-b.png",
            "designpaint-w.png",
            "dislikeauthor.png",
            "eventlab.png",
            "horizon6.png",
            "likeauthor.png",
            "liketag.png",
            "masterexplorer.png",
            "newCC.png",
            "newcartag.png",
            "playenent.png",
            "purchasebuy.png",
            "purchaseconfirm.png",
            "purchasedone.png",
            "purchasefailed.png",
            "racenotfound.png",
            "rc.png",
            "restart.png",
            "restarta.png",
            "skillcar.png",
            "skillcarbrand.png",
            "spraycar-w.png",
            "start.png",
            "startw.png",
            "obstacles/exit-b.png",
            "obstacles/restarta.png"};
}

// Copy ids run from 1 in garage order. The consumable copy is appended last, which makes it the
// last entry of its brand; showcase_state depends on that when it pages to the new copy.
WorldState base_state(ScreenId screen) {
    WorldState s;
    int id = 1;
    for (const auto& run : default_garage()) {
        // Dereferenced unchecked, so each model named in default_garage() must exist in the
        // catalogue.
        int model = *find_model(run.model);
        for (int i = 0; i < run.count; ++i) {
            s.cars.push_back(CarCopy{id++, model, run.is_new, run.liked, run.mastery});
        }
    }
    s.cars.push_back(CarCopy{id++, consumable_model(), true, false, 0});
    // front() is valid even for an empty garage, because the consumable copy was just added.
    s.driving_car = s.cars.front().id;
    s.screen = screen;
    s.credits = 1000000;
    return s;
}

// Starts on the free-roam screen and changes the fields layout_screen reads. The folder is
// dropped: in "obstacles/exit-b.png" the last slash is at 9, so the name starts at 10. An unknown
// name gives nullopt, which cut_template turns into an empty image.
std::optional<WorldState> showcase_state(const std::string& path) {
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    WorldState s = base_state(ScreenId::FreeRoam);
    // Sets the screen to CarList as well, so a branch that wants a dialog over the grid must set
    // s.screen after this call. A cursor of -1 still shows page 0, see list_page.
    auto list = [&](ListContext c, int brand) {
        s.screen = ScreenId::CarList;
        s.list_context = c;
        s.list_brand = brand;
        s.list_cursor = -1;  // no card selected
    };
    // The base state already shows the logo; the empty branch keeps this name from ending in
    // nullopt.
    if (name == "horizon6.png") {
    } else if (name == "collectionjournal.png") {
        s.screen = ScreenId::PauseMenu;
    } else if (name == "BNandUC.png") {
        s.screen = ScreenId::PauseMenu;
        s.menu_tab = 1;
    } else if (name == "eventlab.png") {
        s.screen = ScreenId::PauseMenu;
        s.menu_tab = 4;
    } else if (name == "playenent.png") {
        s.screen = ScreenId::CreativeHub;
    } else if (name == "racenotfound.png") {
        s.screen = ScreenId::RaceNotFound;
    } else if (name == "VEI.png") {
        s.screen = ScreenId::EventInfo;
    } else if (name == "continue-b.png") {
        s.screen = ScreenId::EventMode;
    } else if (name == "continue-w.png" || name == "restart.png") {
        s.screen = ScreenId::Results;
    } else if (name == "skillcar.png" || name == "liketag.png") {
        list(ListContext::Race, brand_of(skill_model()));
    } else if (name == "skillcarbrand.png" || name == "CCbrand.png") {
        s.screen = ScreenId::BrandList;
        s.brand_cursor = -1;
    } else if (name == "start.png") {
        s.screen = ScreenId::StartPrompt;
    } else if (name == "startw.png") {
        s.screen = ScreenId::StartPrompt;
        s.start_prompt_white = true;
    } else if (name == "restarta.png") {
        s.screen = ScreenId::DrivePause;
    } else if (name == "likeauthor.png" || name == "dislikeauthor.png") {
        s.screen = ScreenId::Rating;
    } else if (name == "masterexplorer.png") {
        s.screen = ScreenId::CollectionJournal;
    } else if (name == "carcollection.png") {
        s.screen = ScreenId::Explorer;
    } else if (name == "purchasebuy.png") {
        list(ListContext::Collection, brand_of(consumable_model()));
        s.screen = ScreenId::PurchaseOptions;
    } else if (name == "purchaseconfirm.png") {
        list(ListContext::Collection, brand_of(consumable_model()));
        s.screen = ScreenId::PurchaseConfirm;
    } else if (name == "purchasedone.png") {
        list(ListContext::Collection, brand_of(consumable_model()));
        s.screen = ScreenId::PurchaseDone;
    } else if (name == "purchasefailed.png") {
        list(ListContext::Collection, brand_of(consumable_model()));
        s.screen = ScreenId::PurchaseRefused;
    } else if (name == "consumablecar.png") {
        list(ListContext::Collection, brand_of(consumable_model()));
    } else if (name == "newCC.png" || name == "newcartag.png" || name == "classB600.png") {
        list(ListContext::Design, brand_of(consumable_model()));
        // The page with the new copy (the last entry of the brand).
        int n = 0;
        // The number of copies of this brand is also the length of list_entries here, so n - 1 is
        // the consumable copy added last. With 14 copies the cursor is 13, on the second page of
        // twelve.
        for (const auto& c : s.cars) {
            n += brand_of(c.model) == s.list_brand;
        }
        s.list_cursor = n - 1;
    } else if (name == "buyandsell-w.png") {
        s.screen = ScreenId::BuyAndSell;
    } else if (name == "buyandsell-b.png") {
        s.screen = ScreenId::BuyAndSell;
        s.landing_variant_b = true;
    } else if (name == "designpaint-w.png" || name == "UandT-w.png") {
        s.screen = ScreenId::VehicleMenu;
        // With the cursor on the first entry, both designpaint and uandt are drawn unselected, so
        // one state serves two images.
        s.vehicle_cursor = 0;
    } else if (name == "designpaint-b.png") {
        s.screen = ScreenId::VehicleMenu;
        s.vehicle_cursor = 1;
    } else if (name == "UandT-b.png") {
        s.screen = ScreenId::VehicleMenu;
        s.vehicle_cursor = 2;
    } else if (name == "choosecar.png") {
        s.screen = ScreenId::DesignPaint;
        s.design_cursor = 1;
    } else if (name == "choosecar-b.png") {
        s.screen = ScreenId::DesignPaint;
        s.design_cursor = 0;
    } else if (name == "spraycar-w.png") {
        s.screen = ScreenId::PaintCar;
    } else if (name == "clsldcnw.png") {
        s.screen = ScreenId::UpgradesTuning;
        s.tuning_cursor = 0;
    } else if (name == "clsldcnb.png") {
        s.screen = ScreenId::UpgradesTuning;
        s.tuning_cursor = 2;
    } else if (name == "EXPwU.png") {
        s.screen = ScreenId::CarMastery;
        // The panel appears once the driven car has a mastery bit set, and base_state made the
        // front car the driven one. 0x1000 is bit 12: row 3, column 0.
        s.cars.front().mastery = 0x1000;
    } else if (name == "SPNE.png") {
        s.screen = ScreenId::SkillPointsNotice;
    } else if (name == "VRAMNE.png") {
        s.screen = ScreenId::VramError;
    } else if (name == "rc.png") {
        list(ListContext::MyCars, brand_of(skill_model()));
        s.screen = ScreenId::CarAction;
        s.action_car = s.cars.front().id;
    } else if (name == "exit-b.png") {
        s.popup = true;
    } else {
        return std::nullopt;
    }
    return s;
}

// The cut comes from the finished picture, so it includes what is drawn over the element:
// newCC.png holds the card's badge and tag too. If several elements carry the name, the first in
// drawing order is used.
cv::Mat cut_template(const std::string& path) {
    auto state = showcase_state(path);
    if (!state) {
        return {};
    }
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::vector<Element> elements = layout_screen(*state);
    cv::Mat picture = render_screen(*state, elements);
    for (const auto& e : elements) {
        if (e.tmpl != name) {
            continue;
        }
        // clone() gives the cut its own buffer; the bare region would keep the full picture in
        // memory.
        cv::Mat bgr = picture(e.rect).clone();
        if (!with_alpha(name)) {
            return bgr;
        }
        // merge needs channels of equal size and depth, so the mask is requested at the element's
        // size.
        const Sprite& sp = sprite(e.sprite, e.rect.size());
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        std::vector<cv::Mat> ch;
        cv::split(bgra, ch);
        ch[3] = sp.mask.empty() ? cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(255)) : sp.mask.clone();
        cv::merge(ch, bgra);
        return bgra;
    }
    return {};
}

// Stops at the first failure and leaves the images already written in place.
bool export_templates(const std::string& dir, std::string* error) {
    namespace fs = std::filesystem;
    for (const auto& name : factory_template_names()) {
        cv::Mat img = cut_template(name);
        if (img.empty()) {
            if (error) {
                *error = "no showcase for " + name;
            }
            return false;
        }
        const fs::path out = path_from_utf8(dir) / path_from_utf8(name);
        std::error_code ec;
        // A folder that already exists is no error, so several images can share one. Failures
        // arrive in ec instead of being thrown.
        fs::create_directories(out.parent_path(), ec);
        if (ec) {
            if (error) {
                *error = "cannot create " + path_to_utf8(out.parent_path()) + ": " + ec.message();
            }
            return false;
        }
        // Encoded in memory and written as bytes through the UTF-8 path functions, so that
        // non-ASCII folders work on Windows too.
        if (!imaging::write_png_file(out, img)) {
            if (error) {
                *error = "cannot write " + path_to_utf8(out);
            }
            return false;
        }
    }
    return true;
}

}  // namespace korvane::sim
