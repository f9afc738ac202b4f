/*
 * Helpers that play the simulated game directly through World, without the platform layer, so that
 * a test can reach a deep screen in one call. Elements are found by the name of their reference
 * image on the current screen, clicked at their centre, and the shared VirtualClock is advanced
 * between steps to let the game move on. The longer routes are built from the small helpers and
 * depend on the starting screen and on the order of their steps. They use ASSERT macros, which
 * leave only the helper itself, so a caller has to check for a fatal failure before it goes on.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/world.h"
#include "support/clock.h"

namespace korvane::sim::testing {

// Centre of the element cut as reference image `tmpl` on the current screen.
inline std::optional<cv::Point> element_centre(World& world, const std::string& tmpl) {
    // The first element with this name wins. Halves are rounded down: x 100 with width 41 gives
    // 120.
    for (const auto& e : world.elements()) {
        if (e.tmpl == tmpl) {
            return cv::Point(e.rect.x + e.rect.width / 2, e.rect.y + e.rect.height / 2);
        }
    }
    return std::nullopt;
}

inline bool click_element(World& world, const std::string& tmpl, bool twice = false) {
    auto p = element_centre(world, tmpl);
    // Nothing is clicked when the element is not on the current screen; the caller learns it from
    // the result.
    if (!p) {
        return false;
    }
    if (twice) {
        world.double_click(*p);
    } else {
        world.click(*p);
    }
    return true;
}

inline void tap_many(World& world, VirtualClock& clock, const std::string& key, int count,
                     double after = 0.1) {
    // The clock also moves after the last tap, so four taps with 0.45 take 1.8 seconds in all.
    for (int i = 0; i < count; ++i) {
        world.tap(key);
        clock.advance(after);
    }
}

inline void type_code(World& world, VirtualClock& clock, const std::string& code) {
    // Each character is a key name of its own: "120" becomes the taps "1", "2" and "0".
    for (char c : code) {
        world.tap(std::string(1, c));
        clock.advance(0.1);
    }
}

// From free roam to the event's car choice, with the key sequence the race task sends.
inline void open_event(World& world, VirtualClock& clock, const std::string& code) {
    world.tap("esc");
    clock.advance(1.0);
    tap_many(world, clock, "pagedown", 4, 0.45);
    ASSERT_TRUE(click_element(world, "eventlab.png"));
    clock.advance(0.7);
    ASSERT_TRUE(click_element(world, "playenent.png"));
    clock.advance(1.5);
    world.tap("backspace");
    clock.advance(0.8);
    world.tap("up");
    clock.advance(0.4);
    world.tap("enter");
    clock.advance(4.0);
    type_code(world, clock, code);
    clock.advance(0.4);
    world.tap("enter");
    clock.advance(0.8);
    world.tap("down");
    clock.advance(0.3);
    // No time passes after this last key, so a caller that needs the next screen to settle
    // advances the clock itself.
    world.tap("enter");
}

// Main menu -> collection journal -> explorer -> car collection -> the consumable car's brand.
inline void open_consumable_brand_in_collection(World& world, VirtualClock& clock) {
    world.tap("esc");
    // The journal opens on a double click; a single one leaves the pause menu as it is.
    ASSERT_TRUE(click_element(world, "collectionjournal.png", true));
    clock.advance(1.0);
    ASSERT_TRUE(click_element(world, "masterexplorer.png", true));
    clock.advance(0.6);
    ASSERT_TRUE(click_element(world, "carcollection.png", true));
    clock.advance(1.0);
    world.tap("backspace");
    clock.advance(0.5);
    ASSERT_TRUE(click_element(world, "CCbrand.png"));
    clock.advance(0.8);
}

// ... and on to the car itself.
inline void open_consumable_in_collection(World& world, VirtualClock& clock) {
    // A failed assertion in the inner helper would return only from there. This wrapper ends this
    // helper as well, so no keys go to the wrong screen.
    ASSERT_NO_FATAL_FAILURE(open_consumable_brand_in_collection(world, clock));
    world.tap("down");
    clock.advance(0.4);
    ASSERT_TRUE(click_element(world, "consumablecar.png", true));
    clock.advance(1.0);
}

}  // namespace korvane::sim::testing
