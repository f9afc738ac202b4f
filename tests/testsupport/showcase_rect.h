// Where a reference image's element sits on the simulated screen that shows it, in pixels of a
// game window of another size: the element's 1920 x 1080 rectangle scaled and grown to whole
// pixels. The capture tests cut their images with it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/platform.h"
#include "sim/factory_templates.h"
#include "sim/layout.h"

namespace korvane::testing {

inline platform::Rect showcase_element_rect(const std::string& file, platform::Size window) {
    const std::string name = file.substr(file.rfind('/') + 1);
    const auto state = sim::showcase_state(file);
    if (!state) {
        ADD_FAILURE() << "no screen shows " << file;
        return {};
    }
    for (const sim::Element& e : sim::layout_screen(*state)) {
        if (e.tmpl == name) {
            const double sx = window.width / 1920.0;
            const double sy = window.height / 1080.0;
            const int x0 = static_cast<int>(std::floor(e.rect.x * sx));
            const int y0 = static_cast<int>(std::floor(e.rect.y * sy));
            const int x1 = static_cast<int>(std::ceil((e.rect.x + e.rect.width) * sx));
            const int y1 = static_cast<int>(std::ceil((e.rect.y + e.rect.height) * sy));
            return {x0, y0, x1 - x0, y1 - y0};
        }
    }
    ADD_FAILURE() << "no element for " << file;
    return {};
}

}  // namespace korvane::testing
