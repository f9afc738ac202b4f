/*
 * Lists the reference images, cuts new ones from the game window and checks that they can be found
 * on a screen. Parsing binds each option to its action, then run_images_command() calls the
 * matching function. Capturing and live checking build a LiveGame, a bot with a headless UI, for
 * its screenshot and settings; listing and describing the next image need no game. The functions
 * return 0 for success, 1 when the screenshot, the writing or the check fails, and 2 for input
 * that cannot be used.
 */
#include "app/images_command.h"

#include <memory>
#include <ostream>
#include <sstream>

#include "app/headless_ui.h"
#include "app/korvane_bot.h"
#include "recognition/image_capture.h"
#include "recognition/image_catalogue.h"
#include "recognition/image_verify.h"
#include "support/file_system.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

ParsedImagesCommand fail(std::string error) {
    return {std::nullopt, std::move(error)};
}

// "x,y,w,h" as four integers.
std::optional<platform::Rect> parse_rect(const std::string& text) {
    std::vector<int> v;
    std::size_t start = 0;
    // The test is "<=" so that an empty part after a last comma is still read: "1,2,3," reaches
    // stol with an empty text, which throws, and the whole text is refused.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        try {
            std::size_t used = 0;
            const long n = std::stol(part, &used);
            // stol stops at the first character that is not part of the number, so "5px" uses 1 of
            // 3 characters and is refused. The range limit makes the cast to int below lossless.
            if (used != part.size() || part.empty() || n < -100000 || n > 100000) {
                return std::nullopt;
            }
            v.push_back(static_cast<int>(n));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // Parts are collected without a limit and counted here, so "10,20,300" and a list of five
    // numbers both give none.
    if (v.size() != 4) {
        return std::nullopt;
    }
    return platform::Rect{v[0], v[1], v[2], v[3]};
}

// The image folder of the application folder, where the flows read their images.
fs::path images_dir_of(const fs::path& app_dir) {
    return app_dir / "images" / "1080p";
}

// A bot over the platform, for the game window and its screenshot.
struct LiveGame {
    // Log and console text of the bot is collected in these streams, apart from the command's own
    // output. They are declared before the UI and the bot, which write to them, and so are
    // destroyed after them.
    std::ostringstream log;
    std::ostringstream console;
    std::unique_ptr<HeadlessUi> ui;
    std::unique_ptr<KorvaneBot> bot;

    explicit LiveGame(const ImagesEnvironment& env) {
        // With `false` no tick thread runs, so delayed calls wait until other posted work wakes
        // the loop. The loop is started before the bot is built, so calls the bot posts to it are
        // served from the beginning.
        ui = std::make_unique<HeadlessUi>(*env.clock, log, false);
        ui->start();
        bot = std::make_unique<KorvaneBot>(*env.platform, *ui, env.app_dir, env.internal_dir,
                                           console);
        // Waits here so that the bot's background start-up work is over before a screenshot or the
        // settings are asked for.
        bot->wait_background_init();
    }
    ~LiveGame() {
        // The order matters: the bot shuts down while the loop can still serve its calls, quit()
        // then runs what is left in the queue, and the bot is freed only when no queued call can
        // reach it.
        bot->shutdown();
        ui->quit();
        bot.reset();
    }
    LiveGame(const LiveGame&) = delete;
    LiveGame& operator=(const LiveGame&) = delete;

    cv::Mat screenshot(std::string& error) { return game_window_screenshot(*bot, error); }
};

int list_images(const ImagesEnvironment& env) {
    const auto plan =
        capture_plan(images_dir_of(env.app_dir), env.internal_dir / "images" / "1080p");
    std::ostream& out = *env.out;
    for (const CaptureStep& step : plan) {
        // Both marks are padded to ten characters so that the file names line up.
        out << (step.replaced ? "[own]     " : "[factory] ") << step.entry->file << "  ("
            << step.screen->id << ") " << step.entry->shows << "\n";
    }
    return 0;
}

// Works in two stages. Without a rectangle it only describes the image to take; with one it takes
// a screenshot, cuts the image, writes it and checks it. Each stage returns early on failure, so
// nothing is written unless the screenshot and the cut have succeeded.
int capture(const ImagesOptions& o, const ImagesEnvironment& env) {
    std::ostream& out = *env.out;
    std::ostream& err = *env.err;
    const fs::path images_dir = images_dir_of(env.app_dir);
    const fs::path factory_dir = env.internal_dir / "images" / "1080p";
    const auto plan = capture_plan(images_dir, factory_dir);
    std::optional<CaptureStep> step;
    if (o.name) {
        const CatalogueEntry* entry = checked_catalogue_name(*o.name);
        if (!entry) {
            err << "korvane images: '" << *o.name
                << "' is not a reference image Korvane uses; 'korvane images list' shows them\n";
            return 2;
        }
        for (const CaptureStep& s : plan) {
            // Compares addresses, not names, which needs the plan and the name lookup to point at
            // the same catalogue entries. The code below reads the step without a test, so the
            // plan must hold one for each name the lookup accepts.
            if (s.entry == entry) {
                step = s;
            }
        }
    } else {
        // Without --name the plan chooses the image; no step left means that there is nothing more
        // to replace, which counts as success.
        step = next_capture_step(plan);
        if (!step) {
            out << "Every reference image has been replaced by your own capture.\n";
            return 0;
        }
    }
    out << "Next image to take:\n";
    for (const std::string& line : describe_capture_step(*step)) {
        out << "  " << line << "\n";
    }
    if (!o.rect) {
        out << "Show that screen in the game, then run again with --name " << step->entry->file
            << " --rect x,y,w,h (window pixels).\n";
        // The callback is optional. It gets the id of the screen this image belongs to, here
        // without any screenshot following.
        if (env.show_screen) {
            env.show_screen(std::string(step->screen->id));
        }
        return 0;
    }
    // Has to come before the screenshot below, so that the wanted screen is there to be captured.
    if (env.show_screen) {
        env.show_screen(std::string(step->screen->id));
    }
    LiveGame game(env);
    std::string error;
    const cv::Mat window = game.screenshot(error);
    if (window.empty()) {
        err << "korvane images: " << error << "\n";
        return 1;
    }
    const ReferenceCut cut =
        cut_reference_image(CutParams{window, *o.rect, o.transparent, step->entry->needs_alpha});
    // A refused cut returns 2 like a wrong name, since the rectangles come from the command line.
    // Warnings do not stop the writing.
    if (!cut.ok()) {
        err << "korvane images: " << cut.error << "; nothing was written\n";
        return 2;
    }
    for (const std::string& w : cut.warnings) {
        out << "warning: " << w << "\n";
    }
    const WriteOutcome written =
        write_reference_image(WriteParams{images_dir, std::string(step->entry->file), cut.image});
    if (!written.ok()) {
        err << "korvane images: " << written.error << "\n";
        return 1;
    }
    out << "Wrote " << path_to_utf8(written.written) << " (" << cut.image.cols << " x "
        << cut.image.rows << " in the 1920 x 1080 frame, from a " << window.cols << " x "
        << window.rows << " window)\n";
    if (written.backup) {
        out << "The replaced file is kept as " << path_to_utf8(*written.backup) << "\n";
    }
    // A first check on the screen it was cut from.
    VerifyParams vp;
    vp.images_dir = images_dir;
    vp.config = game.bot->settings.snapshot();
    // Uses the window image already taken, so the check sees the same pixels that were cut, not a
    // later state of the game.
    vp.frames.push_back(VerifyFrame{std::string(step->screen->id), window});
    std::vector<VerifyRow> rows;
    // The check returns rows for other images too; only those of the new file are kept, so another
    // image that fails cannot affect this result.
    for (VerifyRow& r : verify_reference_images(vp)) {
        if (r.name == step->entry->file) {
            rows.push_back(std::move(r));
        }
    }
    out << verify_table_text(rows);
    // A failed check gives 1 but does not undo the writing: the new file stays in place.
    return all_passed(rows) ? 0 : 1;
}

// Frames come either from a folder of saved screenshots or from one screenshot of the running
// game; after that both ways share the same search and report.
int verify(const ImagesOptions& o, const ImagesEnvironment& env) {
    std::ostream& out = *env.out;
    std::ostream& err = *env.err;
    VerifyParams vp;
    vp.images_dir = images_dir_of(env.app_dir);
    std::unique_ptr<LiveGame> game;
    if (o.folder) {
        std::vector<std::string> skipped;
        // Files not named after a screen are reported and passed over. It is an error only when no
        // usable frame remains.
        vp.frames = load_verify_folder(*o.folder, &skipped);
        for (const std::string& s : skipped) {
            out << "skipped " << s << " (not named after a screen: <screen>.png)\n";
        }
        if (vp.frames.empty()) {
            err << "korvane images: no screenshot named after a screen in "
                << path_to_utf8(*o.folder) << "\n";
            return 2;
        }
        // With a folder the game serves only to supply the settings. When there is no platform it
        // is left out and the default configuration of VerifyParams applies.
        if (env.platform) {
            game = std::make_unique<LiveGame>(env);
        }
    } else {
        // The order of the two tests matters: the screen id is read only once it is known to be
        // there.
        if (!o.screen || !find_catalogue_screen(*o.screen)) {
            err << "korvane images: verify needs --screen ID (what the game shows now) or "
                   "--folder DIR; the screens are:\n";
            for (const ScreenInfo& s : catalogue_screens()) {
                err << "  " << s.id << "  " << s.description << "\n";
            }
            return 2;
        }
        if (env.show_screen) {
            env.show_screen(*o.screen);
        }
        game = std::make_unique<LiveGame>(env);
        std::string error;
        cv::Mat window = game->screenshot(error);
        if (window.empty()) {
            err << "korvane images: " << error << "\n";
            return 1;
        }
        vp.frames.push_back(VerifyFrame{*o.screen, window});
    }
    if (game) {
        vp.config = game->bot->settings.snapshot();
        // Saved screenshots need not come from the present window, so for a folder the offset and
        // the scale keep their defaults.
        if (!o.folder) {
            // The live game was calibrated when it was framed: its offset and its scale apply
            // as in a run.
            const auto calibration = game->bot->calibration.match_calibration();
            vp.gray_threshold_offset = calibration->gray_threshold_offset;
            vp.preferred_scale = calibration->preferred_scale;
        }
    }
    const std::vector<VerifyRow> rows = verify_reference_images(vp);
    out << verify_table_text(rows);
    const bool ok = all_passed(rows);
    out << (ok ? "All images pass.\n" : "Some images fail: see the hints above.\n");
    return ok ? 0 : 1;
}

}  // namespace

// Reports failure through the result: `failure` and `error` say which of the two steps went wrong
// and `bgr` stays empty. The window has to be found first, because the capture below works on its
// region.
GameWindowShot take_game_window_screenshot(KorvaneBot& bot) {
    GameWindowShot shot;
    if (!bot.check_and_focus_game()) {
        shot.failure = ScreenshotFailure::no_game_window;
        shot.error = "the game window was not found (is the game running?)";
        return shot;
    }
    const CaptureResult capture = bot.regions.capture_region(bot.regions.region(RegionName::full));
    if (!capture.ok()) {
        shot.failure = ScreenshotFailure::capture_failed;
        shot.error = "cannot take a screenshot of the game window: " + capture.error;
        return shot;
    }
    shot.bgr = capture.image;
    return shot;
}

// For callers that need only the text: an empty image means failure, and `error` is overwritten in
// either case.
cv::Mat game_window_screenshot(KorvaneBot& bot, std::string& error) {
    GameWindowShot shot = take_game_window_screenshot(bot);
    error = std::move(shot.error);
    return shot.bgr;
}

ParsedImagesCommand parse_images_command(const std::vector<std::string>& args) {
    if (args.empty()) {
        return fail("images needs an action: list, capture or verify");
    }
    ImagesOptions o;
    // The action is settled before the options are read, because the loop below accepts some
    // options for one action only.
    if (args[0] == "list") {
        o.action = ImagesAction::list;
    } else if (args[0] == "capture") {
        o.action = ImagesAction::capture;
    } else if (args[0] == "verify") {
        o.action = ImagesAction::verify;
    } else {
        return fail("images: unknown action '" + args[0] + "' (use list, capture or verify)");
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto take = [&]() -> std::optional<std::string> {
            if (value) {
                return value;
            }
            if (i + 1 < args.size()) {
                return args[++i];
            }
            return std::nullopt;
        };
        if (name == "--simulate") {
            o.simulate = true;
            // As on the main command line, a scenario counts only when joined with "=", since a
            // bare --simulate is complete in itself.
            if (value) {
                o.scenario = value;
            }
        } else if (name == "--app-dir") {
            const auto v = take();
            if (!v || v->empty()) {
                return fail("--app-dir needs a folder");
            }
            o.app_dir = path_from_utf8(*v);
        } else if (name == "--name" && o.action == ImagesAction::capture) {
            const auto v = take();
            if (!v || v->empty()) {
                return fail("--name needs an image file name");
            }
            o.name = v;
        } else if ((name == "--rect" || name == "--transparent") &&
                   o.action == ImagesAction::capture) {
            const auto v = take();
            // Both options share this parsing, and a missing value gives the same message as a
            // malformed one. A repeated --rect replaces the earlier one, while each --transparent
            // adds another part.
            const auto rect = v ? parse_rect(*v) : std::nullopt;
            if (!rect) {
                return fail(name + " needs x,y,w,h in window pixels (four whole numbers)");
            }
            if (name == "--rect") {
                o.rect = rect;
            } else {
                o.transparent.push_back(*rect);
            }
        } else if (name == "--screen" && o.action == ImagesAction::verify) {
            const auto v = take();
            if (!v || v->empty()) {
                return fail("--screen needs a screen id");
            }
            o.screen = v;
        } else if (name == "--folder" && o.action == ImagesAction::verify) {
            const auto v = take();
            if (!v || v->empty()) {
                return fail("--folder needs a folder");
            }
            o.folder = path_from_utf8(*v);
        } else {
            // No value has been taken on this path, so args[i] is still the argument as typed,
            // with any "=value".
            return fail("images " + args[0] + ": unknown argument '" + args[i] + "'");
        }
    }
    // Checked after the loop so that --transparent may come before --rect. Without a rectangle
    // there is no cut for it to apply to.
    if (o.action == ImagesAction::capture && !o.transparent.empty() && !o.rect) {
        return fail("--transparent needs --rect");
    }
    return {o, {}};
}

std::string images_usage_text() {
    return "Usage: korvane images list|capture|verify [options]\n"
           "\n"
           "  list                       every reference image, factory or your own\n"
           "  capture                    show the next image to take, with its description\n"
           "    --name FILE              the image to take (default: the next factory one)\n"
           "    --rect x,y,w,h           cut it from the game window (window pixels)\n"
           "    --transparent x,y,w,h    a transparent part (images matched with alpha)\n"
           "  verify                     search every image as the flows do\n"
           "    --screen ID              the screen the game shows now\n"
           "    --folder DIR             saved screenshots named <screen id>.png instead\n"
           "  --app-dir DIR              the application folder\n"
           "  --simulate[=FILE.json]     the built-in simulated game\n";
}

int run_images_command(const ImagesOptions& options, const ImagesEnvironment& env) {
    switch (options.action) {
        case ImagesAction::list:
            return list_images(env);
        case ImagesAction::capture:
            return capture(options, env);
        case ImagesAction::verify:
            return verify(options, env);
    }
    // Reached only by a value outside the three actions, and reported like bad arguments.
    return 2;
}

}  // namespace korvane
