#pragma once

// The menu operations wired over the fake game: real regions, template store, calibration,
// matcher and input injection, in virtual time, with reference images written to a
// temporary application folder.

#include <filesystem>
#include <string>

#include "fake_game.h"
#include "game_control/game_window.h"
#include "game_control/menu.h"
#include "game_fakes.h"
#include "imaging/image_codec.h"
#include "input/input_injector.h"
#include "recognition/image_matcher.h"

namespace korvane::testing {

struct MenuRig {
    // The game's client area and the desktop it sits on.
    explicit MenuRig(platform::Rect client_area = {40, 30, 320, 200},
                     platform::Rect desktop = {0, 0, 400, 300})
        : client(client_area), game(client_area, desktop) {
        parts.regions.update_regions_by_window(client.x, client.y, client.width, client.height);
        write_image(kMenuAnchorImage, anchor);
        write_image(kVramErrorImage, vram);
    }

    void write_image(const std::string& name, const cv::Mat& image) {
        const std::filesystem::path path = parts.images / name;
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(imaging::write_png_file(path, image)) << name;
    }
    void make_obstacle_folder() { std::filesystem::create_directories(parts.images / "obstacles"); }
    void add_obstacle(const std::string& file, const cv::Mat& image) {
        write_image("obstacles/" + file, image);
    }

    // Pictures of the game.
    Picture menu_picture(bool inverted = false) const {
        cv::Mat img = game.blank();
        cv::Mat shown = anchor.clone();
        if (inverted) {
            cv::bitwise_not(anchor, shown);
        }
        shown.copyTo(img(cv::Rect(anchor_at, shown.size())));
        return Picture{"menu", img, /*esc_closes=*/false, std::nullopt};
    }
    Picture screen_picture(const std::string& label) const {
        return Picture{label, game.blank(), true, std::nullopt};
    }
    Picture popup_picture(const cv::Mat& obstacle, cv::Point at, bool esc_closes) const {
        cv::Mat img = game.blank();
        obstacle.copyTo(img(cv::Rect(at, obstacle.size())));
        return Picture{"popup", img, esc_closes, cv::Rect(at, obstacle.size())};
    }
    // The video-memory error, blended with other noise by `weight` (1.0: the image itself).
    Picture vram_picture(double weight = 1.0) const {
        cv::Mat img = game.blank();
        cv::Mat patch;
        cv::addWeighted(vram, weight, noise(vram.cols, vram.rows, 77), 1.0 - weight, 0.0, patch);
        patch.copyTo(img(cv::Rect(vram_at, vram.size())));
        return Picture{"vram", img, true, std::nullopt};
    }
    // The centre of an image placed at `at`, in desktop coordinates.
    platform::Point centre(const cv::Mat& image, cv::Point at) const {
        return {client.x + at.x + image.cols / 2, client.y + at.y + image.rows / 2};
    }

    platform::Rect client;
    cv::Mat anchor = noise(40, 24, 1);
    cv::Mat vram = noise(48, 28, 2);
    cv::Mat exit_b = noise(36, 20, 3);
    cv::Mat restart_a = noise(36, 20, 4);
    cv::Point anchor_at{200, 150};
    cv::Point vram_at{100, 80};

    VirtualClock clock;
    FakeGame game;
    RecognitionParts parts{game, clock};
    CancelToken running{true};
    CountingTrace trace;
    Matcher matcher{parts.regions, parts.templates, parts.calibration, clock, parts.side_log,
                    trace,         running};
    InputInjector input{game, clock, running, parts.regions};
    ScriptedWindows windows{clock};
    LineLog log;
    GameWindow game_window{windows, clock, log, parts.regions, parts.calibration};
    Menu menu{matcher, input, clock, log, parts.resources, parts.regions, running, game_window};
};

}  // namespace korvane::testing
