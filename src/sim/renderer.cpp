/*
 * Draws a simulated screen as a BGR picture from a world state and its laid-out elements. A
 * picture is built in layers: a cached background is cloned, optionally animated and dimmed, then
 * each element's sprite is copied in, and text, selection frames and the progress bar go on top.
 * Backgrounds and sprites are drawn in code from generators seeded by hashed names, so one name
 * gives the same picture each time it is redrawn. Both kinds sit in process-wide caches limited by
 * bytes, and their pixels must not be drawn on. While only the drive's progress changes, an
 * existing picture can be updated by repainting its bar alone.
 */
#include "sim/renderer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <random>

#include "sim/byte_lru.h"
#include "sim/catalogue.h"

namespace korvane::sim {

namespace {

// Turns a name into a generator seed by xor and multiply for each byte, with unsigned wrap-around.
// Unlike std::hash, its result is fixed by this code. Changing a constant or a hashed name changes
// every pattern seeded from it.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Converts one pixel through OpenCV, whose 8-bit hue runs from 0 to 179. The modulo lets callers
// add offsets freely: hue 170 plus 20 becomes 10. The hue must not be negative, as % would keep
// the sign. The result is in BGR order.
cv::Scalar hsv(int h, int s, int v) {
    cv::Mat px(1, 1, CV_8UC3, cv::Scalar(h % 180, s, v));
    cv::Mat out;
    cv::cvtColor(px, out, cv::COLOR_HSV2BGR);
    cv::Vec3b c = out.at<cv::Vec3b>(0, 0);
    return {static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2])};
}

void vertical_gradient(cv::Mat& img, cv::Scalar top, cv::Scalar bottom) {
    for (int y = 0; y < img.rows; ++y) {
        // The weight runs from 0 in the top row to 1 in the bottom row: with 5 rows, row 2 gets
        // 2/4 = 0.5. A single row would divide by zero, so it takes the top colour.
        double t = img.rows > 1 ? static_cast<double>(y) / (img.rows - 1) : 0.0;
        cv::Scalar c = top * (1.0 - t) + bottom * t;
        img.row(y).setTo(c);
    }
}

// Seeded texture: soft circles and diagonal lines, so that no panel is flat.
void texture(cv::Mat& img, std::mt19937_64& rng, cv::Scalar base, int count, int alpha_pct) {
    // Shapes go onto a copy, which is then blended back, so they shine through evenly even where
    // they overlap.
    cv::Mat layer = img.clone();
    std::uniform_int_distribution<int> xs(0, std::max(1, img.cols - 1));
    std::uniform_int_distribution<int> ys(0, std::max(1, img.rows - 1));
    // The inner max keeps the upper bound above 4, as the distribution needs an ordered range. A
    // 100x60 image gives radii from 4 to min(100, 60) / 3 = 20.
    std::uniform_int_distribution<int> rs(4, std::max(6, std::min(img.cols, img.rows) / 3));
    std::uniform_int_distribution<int> shade(-70, 70);
    for (int i = 0; i < count; ++i) {
        cv::Scalar c = base + cv::Scalar(shade(rng), shade(rng), shade(rng));
        // Every third shape is a line. The others are circles, filled for odd i and outlined for
        // even i.
        if (i % 3 == 0) {
            cv::line(layer, {xs(rng), ys(rng)}, {xs(rng), ys(rng)}, c, 2 + i % 4, cv::LINE_AA);
        } else {
            cv::circle(layer, {xs(rng), ys(rng)}, rs(rng), c, i % 2 ? -1 : 3, cv::LINE_AA);
        }
    }
    // The result is written into img's own pixels, so this also works on a view of a larger
    // picture. An alpha_pct of 35 mixes 0.35 of the layer with 0.65 of the image.
    cv::addWeighted(layer, alpha_pct / 100.0, img, 1.0 - alpha_pct / 100.0, 0.0, img);
}

// Seeded high-contrast shapes: two different seeds give patterns that do not correlate, so
// elements with the same structure (cards, brand entries) still score low on each other.
void bold_pattern(cv::Mat& img, std::mt19937_64& rng, int count, int alpha_pct) {
    cv::Mat layer = img.clone();
    // Corners may fall a quarter of the size outside the image, so shapes also run across its
    // edges. For a width of 200 the range is -50 to 250.
    std::uniform_int_distribution<int> xs(-img.cols / 4, img.cols + img.cols / 4);
    std::uniform_int_distribution<int> ys(-img.rows / 4, img.rows + img.rows / 4);
    std::uniform_int_distribution<int> channel(0, 255);
    for (int i = 0; i < count; ++i) {
        cv::Scalar c(channel(rng), channel(rng), channel(rng));
        std::vector<cv::Point> pts;
        // The corner count cycles through 3, 4 and 5. The points are in random order, so a shape
        // may cross itself.
        int corners = 3 + i % 3;
        for (int k = 0; k < corners; ++k) {
            pts.emplace_back(xs(rng), ys(rng));
        }
        cv::fillPoly(layer, std::vector<std::vector<cv::Point>>{pts}, c, cv::LINE_AA);
    }
    cv::addWeighted(layer, alpha_pct / 100.0, img, 1.0 - alpha_pct / 100.0, 0.0, img);
}

// In OpenCV the point `org` is the left end of the text's baseline, not its top corner, so callers
// give a y near the bottom of the letters. The default font is the one fit_text measures with.
void text(cv::Mat& img, const std::string& s, cv::Point org, double scale, cv::Scalar colour,
          int thickness = 2, int font = cv::FONT_HERSHEY_DUPLEX) {
    cv::putText(img, s, org, font, scale, colour, thickness, cv::LINE_AA);
}

// Text scaled to fit a width, drawn from `org`.
void fit_text(cv::Mat& img, const std::string& s, cv::Point org, double scale, int max_width,
              cv::Scalar colour, int thickness = 2) {
    int base = 0;
    cv::Size sz = cv::getTextSize(s, cv::FONT_HERSHEY_DUPLEX, scale, thickness, &base);
    // Text is only ever shrunk, never enlarged. At scale 1.0 a text 300 wide with 200 allowed is
    // drawn at 1.0 * 200 / 300, about 0.67. The stroke thickness stays as given.
    if (sz.width > max_width && sz.width > 0) {
        scale *= static_cast<double>(max_width) / sz.width;
    }
    text(img, s, org, scale, colour, thickness);
}

// Draws a star-like polygon of 2n points spaced 180/n degrees apart, which makes one full turn: n
// = 3 gives six points, 60 degrees apart. Even points lie on the full radius, odd ones are pulled
// in to between 0.45 and 1.0 of it. It draws from the caller's generator, so moving the call
// changes whatever is drawn from that generator later.
void icon(cv::Mat& img, std::mt19937_64& rng, cv::Point centre, int radius, cv::Scalar colour) {
    std::uniform_int_distribution<int> sides(3, 8);
    std::uniform_real_distribution<double> jag(0.45, 1.0);
    int n = sides(rng);
    std::vector<cv::Point> pts;
    for (int i = 0; i < n * 2; ++i) {
        double a = CV_PI * i / n;
        double r = radius * (i % 2 ? jag(rng) : 1.0);
        pts.emplace_back(centre.x + static_cast<int>(r * std::cos(a)),
                         centre.y + static_cast<int>(r * std::sin(a)));
    }
    cv::fillPoly(img, std::vector<std::vector<cv::Point>>{pts}, colour, cv::LINE_AA);
    cv::circle(img, centre, radius / 3, colour * 0.4, -1, cv::LINE_AA);
}

// An empty sub tells draw_panel to place the title alone near the middle.
struct Label {
    std::string title;
    std::string sub;
};

// Gives the words for a sprite key. The _w and _b variants of an element have the same words, so
// they differ in look only. The table is built once, on the first call.
Label label_of(const std::string& key) {
    static const std::map<std::string, Label> labels = {
        {"logo.horizon6", {"HORIZON 6", "FESTIVAL"}},
        {"tile.collectionjournal", {"JOURNAL", "COLLECTION"}},
        {"tile.bnanduc", {"BUY NEW & USED", "CARS"}},
        {"tile.eventlab", {"EVENTLAB", "CREATIVE HUB"}},
        {"btn.playevent", {"PLAY EVENT", "BLUEPRINTS"}},
        {"panel.vei", {"EVENT INFORMATION", "ROAD RACE  -  3 LAPS  -  CLEAR"}},
        {"panel.racenotfound", {"NO RESULTS", "BLUEPRINT NOT FOUND"}},
        {"btn.start", {"START EVENT", "PRESS TO RACE"}},
        {"btn.startw", {"START EVENT", "PRESS TO RACE"}},
        {"btn.restart", {"RESTART", "X  RACE AGAIN"}},
        {"btn.restarta", {"RESTART EVENT", "FROM THE GRID"}},
        {"btn.continue_w", {"CONTINUE", "ENTER"}},
        {"btn.continue_b", {"CONTINUE", "ENTER"}},
        {"btn.likeauthor", {"LIKE", "THUMBS UP"}},
        {"btn.dislikeauthor", {"DISLIKE", "THUMBS DOWN"}},
        {"tile.masterexplorer", {"EXPLORER", "MASTER"}},
        {"emblem.carcollection", {"CARS", "COLLECTION"}},
        {"banner.buyandsell_w", {"BUY & SELL", "FESTIVAL SITE"}},
        {"banner.buyandsell_b", {"BUY & SELL", "FESTIVAL SITE"}},
        {"banner.spraycar_w", {"PAINT CAR", "LIVERY"}},
        {"banner.purchaseconfirm", {"CONFIRM", "BUY THIS CAR?"}},
        {"banner.purchasefailed", {"PURCHASE FAILED", "INSUFFICIENT CREDITS"}},
        {"panel.expwu", {"MASTERY SPENT", "EXP USED"}},
        {"panel.spne", {"NOT ENOUGH", "SKILL POINTS"}},
        {"panel.vramne", {"VIDEO MEMORY", "INSUFFICIENT - RESTART REQUIRED"}},
        {"btn.exit_b", {"EXIT", "CLOSE"}},
        {"btn.rc", {"GET IN", "DRIVE THIS CAR"}},
        {"btn.search", {"SEARCH", ""}},
        {"dialog.sharecode", {"SHARE CODE", "ENTER DIGITS"}},
        {"dialog.searching", {"SEARCHING...", ""}},
        {"dialog.searchmenu", {"SEARCH", ""}},
        {"dialog.pause", {"PAUSED", ""}},
        {"dialog.rating", {"RATE THIS EVENT", ""}},
        {"dialog.restartconfirm", {"RESTART EVENT?", "ENTER TO CONFIRM"}},
        {"dialog.purchase", {"PURCHASE", ""}},
        {"dialog.caraction", {"MY CAR", ""}},
        {"dialog.popup", {"FESTIVAL NEWS", "A NEW SEASON HAS STARTED"}},
        {"item.sharecode", {"SHARE CODE SEARCH", ""}},
        {"item.filters", {"FILTERS", ""}},
        {"item.solo", {"SOLO", ""}},
        {"item.coop", {"CO-OP", ""}},
        {"item.resume", {"RESUME", ""}},
        {"item.quitevent", {"QUIT EVENT", ""}},
        {"item.testdrive", {"TEST DRIVE", ""}},
        {"item.buy", {"BUY CAR", ""}},
        {"entry.mycars_w", {"MY CARS", ""}},
        {"entry.mycars_b", {"MY CARS", ""}},
        {"entry.designpaint_w", {"DESIGN & PAINT", ""}},
        {"entry.designpaint_b", {"DESIGN & PAINT", ""}},
        {"entry.uandt_w", {"UPGRADES & TUNING", ""}},
        {"entry.uandt_b", {"UPGRADES & TUNING", ""}},
        {"entry.sellcar_w", {"SELL CAR", ""}},
        {"entry.sellcar_b", {"SELL CAR", ""}},
        {"entry.buycar_w", {"BUY CAR", ""}},
        {"entry.buycar_b", {"BUY CAR", ""}},
        {"entry.garagegift_w", {"GIFT DROPS", ""}},
        {"entry.garagegift_b", {"GIFT DROPS", ""}},
        {"dtile.choosecar_w", {"CHOOSE CAR", "FROM YOUR GARAGE"}},
        {"dtile.choosecar_b", {"CHOOSE CAR", "FROM YOUR GARAGE"}},
        {"dtile.paintcar_w", {"PAINT", "COLOURS - FINISH"}},
        {"dtile.paintcar_b", {"PAINT", "COLOURS - FINISH"}},
        {"dtile.vinyls_w", {"VINYL GROUPS", "LIVERY EDITOR"}},
        {"dtile.vinyls_b", {"VINYL GROUPS", "LIVERY EDITOR"}},
        {"ttile.upgrades_w", {"PARTS", "ENGINE - DRIVETRAIN - TYRES"}},
        {"ttile.upgrades_b", {"PARTS", "ENGINE - DRIVETRAIN - TYRES"}},
        {"ttile.tuning_w", {"SETUP", "GEARING - ALIGNMENT - SPRINGS"}},
        {"ttile.tuning_b", {"SETUP", "GEARING - ALIGNMENT - SPRINGS"}},
        {"ttile.cls_w", {"CAR MASTERY", "SKILL TREE"}},
        {"ttile.cls_b", {"CAR MASTERY", "SKILL TREE"}},
    };
    auto it = labels.find(key);
    if (it != labels.end()) {
        return it->second;
    }
    // Fallback for keys not in the table: the part after the last dot in capitals, so "x.abc"
    // gives "ABC". Without a dot rfind returns npos, and npos + 1 wraps to 0, which keeps the
    // whole key.
    std::string t = key.substr(key.rfind('.') + 1);
    for (auto& c : t) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return {t, ""};
}

// The seed comes from the whole key, suffix included, so the _w and _b variants of a panel get
// their own hue and texture. draw_menu_entry does the opposite and drops the suffix. The hue, the
// texture and the icon take their numbers from one generator, so their order is part of the look.
void draw_panel(cv::Mat& img, const std::string& key, bool light) {
    std::mt19937_64 rng(fnv1a(key));
    int hue = static_cast<int>(rng() % 180);
    cv::Scalar top = light ? hsv(hue, 40, 240) : hsv(hue, 200, 150);
    cv::Scalar bottom = light ? hsv(hue + 20, 70, 200) : hsv(hue + 25, 230, 60);
    vertical_gradient(img, top, bottom);
    texture(img, rng, (top + bottom) * 0.5, 18, 35);
    Label l = label_of(key);
    cv::Scalar fg = light ? cv::Scalar(20, 20, 20) : cv::Scalar(245, 245, 245);
    int h = img.rows;
    // The icon radius is a third of the height, held between 6 and 60. A panel 90 high gets radius
    // 30, text from x = 2 * 30 + 30 = 90 and a scale of 1.0.
    int r = std::max(6, std::min(h / 3, 60));
    icon(img, rng, {r + 14, h / 2}, r, light ? hsv(hue + 90, 220, 120) : hsv(hue + 90, 160, 250));
    int tx = 2 * r + 30;
    double scale = std::clamp(h / 90.0, 0.5, 1.6);
    if (l.sub.empty()) {
        fit_text(img, l.title, {tx, h / 2 + static_cast<int>(14 * scale)}, scale,
                 img.cols - tx - 10, fg);
    } else {
        fit_text(img, l.title, {tx, h / 2 - 4}, scale, img.cols - tx - 10, fg);
        // On dark panels the added colour tints the subtitle towards yellow. On light panels the
        // empty scalar adds nothing.
        fit_text(img, l.sub, {tx, h / 2 + static_cast<int>(30 * scale)}, scale * 0.6,
                 img.cols - tx - 10, fg * 0.8 + (light ? cv::Scalar() : cv::Scalar(0, 60, 90)), 1);
    }
    // The border comes last so that neither texture nor icon covers it.
    cv::rectangle(img, {0, 0, img.cols, img.rows}, fg * 0.7, 2);
}

void draw_menu_entry(cv::Mat& img, const std::string& key, bool light) {
    // Dropping the last two characters gives "entry.buycar_w" and "entry.buycar_b" the same seed,
    // hence the same icon shape and base hue. The key must therefore end in a two-character
    // suffix.
    std::mt19937_64 rng(fnv1a(key.substr(0, key.size() - 2)));
    int hue = static_cast<int>(rng() % 180);
    if (light) {
        vertical_gradient(img, {250, 250, 250}, {200, 205, 210});
    } else {
        vertical_gradient(img, {70, 60, 55}, {25, 22, 20});
    }
    cv::Scalar fg = light ? cv::Scalar(15, 15, 15) : cv::Scalar(250, 250, 250);
    // The icon has its own generator, so drawing more numbers from the one above would not change
    // its shape.
    std::mt19937_64 irng(fnv1a(key.substr(0, key.size() - 2)) ^ 0x55);
    icon(img, irng, {36, img.rows / 2}, img.rows / 3,
         light ? hsv(hue, 230, 120) : hsv(hue, 120, 255));
    fit_text(img, label_of(key).title, {80, img.rows / 2 + 12}, 1.0, img.cols - 100, fg);
    // Four dots from the right edge inwards, their brightness rising from 0.4 to 0.85 of the text
    // colour.
    for (int i = 0; i < 4; ++i) {
        cv::circle(img, {img.cols - 30 - i * 18, img.rows / 2}, 5, fg * (0.4 + 0.15 * i), -1,
                   cv::LINE_AA);
    }
}

// Shape of a car, from the model's seed.
void draw_car(cv::Mat& img, cv::Rect area, const CarModel& m, int index) {
    std::mt19937_64 rng(fnv1a(m.id));
    // The hue depends on the model's place in the list, not on its id: index 3 gives 3 * 41 + 7 =
    // 130. As 41 and 180 share no factor, the first 180 models get different hues. Reordering the
    // list repaints the cars.
    int hue = (index * 41 + 7) % 180;
    // A view that shares pixels with img. The background and pattern therefore stay inside the
    // area, while the car below is drawn on img itself in shifted coordinates.
    cv::Mat roi = img(area);
    vertical_gradient(roi, hsv(hue + 100, 60, 230), hsv(hue + 120, 120, 120));
    bold_pattern(roi, rng, 7, 75);
    int w = area.width;
    int h = area.height;
    std::uniform_int_distribution<int> d(-12, 12);
    int base = h - 22;
    int roof = h / 4 + d(rng) / 2;
    // The outline runs from the lower left over the roof to the lower right, in coordinates
    // relative to the area. The random offsets vary the shape between models, and the loop below
    // moves the points to the area's place.
    std::vector<cv::Point> body = {{w / 12, base},
                                   {w / 12, base - 26 + d(rng) / 3},
                                   {w / 4 + d(rng), base - 34},
                                   {w / 3 + d(rng), roof},
                                   {2 * w / 3 + d(rng), roof + d(rng) / 2},
                                   {3 * w / 4 + d(rng), base - 34},
                                   {11 * w / 12, base - 24},
                                   {11 * w / 12, base}};
    for (auto& p : body) {
        p += area.tl();
    }
    cv::Scalar paint = hsv(hue, 220, 230);
    cv::fillPoly(img, std::vector<std::vector<cv::Point>>{body}, paint, cv::LINE_AA);
    cv::polylines(img, std::vector<std::vector<cv::Point>>{body}, true, paint * 0.4, 2,
                  cv::LINE_AA);
    cv::Point win_a = area.tl() + cv::Point(w / 3 + 8, roof + 8);
    cv::Point win_b = area.tl() + cv::Point(2 * w / 3 - 8, base - 40);
    cv::rectangle(img, win_a, win_b, hsv(hue + 90, 60, 90), -1, cv::LINE_AA);
    cv::line(img, area.tl() + cv::Point(w / 12, base - 14),
             area.tl() + cv::Point(11 * w / 12, base - 14), hsv(hue + 60, 255, 255), 3 + index % 3,
             cv::LINE_AA);
    // The wheels are centred on the body's base line, 22 above the area's bottom. With radius 15
    // they end 7 above it.
    for (int wx : {w / 4, 3 * w / 4}) {
        cv::Point c = area.tl() + cv::Point(wx, base);
        cv::circle(img, c, 15, {20, 20, 20}, -1, cv::LINE_AA);
        cv::circle(img, c, 7, {190, 190, 190}, -1, cv::LINE_AA);
    }
}

void draw_card(cv::Mat& img, const std::string& model_id, bool catalogue) {
    auto mi = find_model(model_id);
    // An id that is not found falls back to index 0, so the card shows the first model.
    int index = mi.value_or(0);
    const CarModel& m = car_models()[static_cast<std::size_t>(index)];
    const std::string& brand = brands()[static_cast<std::size_t>(m.brand)].name;
    int w = img.cols;
    int h = img.rows;
    if (catalogue) {
        vertical_gradient(img, {235, 235, 240}, {190, 195, 205});
        draw_car(img, {8, 8, w - 16, h - 70}, m, index);
        fit_text(img, brand + " " + m.name, {12, h - 38}, 0.7, w - 24, {30, 30, 30});
        char price[32];
        // The %03ld keeps the zeros of the last three digits: 45050 prints as "45,050 CR", which
        // would otherwise read "45,50".
        std::snprintf(price, sizeof price, "%ld,%03ld CR", m.price / 1000, m.price % 1000);
        fit_text(img, price, {12, h - 12}, 0.6, w - 24, {40, 80, 160}, 1);
        cv::rectangle(img, {0, 0, w, h}, {90, 90, 90}, 2);
        return;
    }
    img.setTo(cv::Scalar(28, 28, 30));
    // The list card has a fixed layout: brand strip from 0 to 46, car from 46 to 150, footer from
    // 150 to 190. The sprite must be at least 190 high, because OpenCV refuses a view that reaches
    // outside the image.
    draw_car(img, {0, 46, w, 104}, m, index);
    cv::Mat strip = img(cv::Rect(0, 0, w, 46));
    vertical_gradient(strip, hsv(index * 41, 230, 150), hsv(index * 41 + 60, 200, 40));
    // The strip has its own seed, so its pattern differs from the one behind the car.
    std::mt19937_64 srng(fnv1a(m.id + ".strip"));
    bold_pattern(strip, srng, 4, 45);
    text(img, brand, {10, 18}, 0.5, {200, 200, 200}, 1);
    fit_text(img, m.name, {10, 41}, 0.75, w - 20, {255, 255, 255});
    cv::Mat bottom = img(cv::Rect(0, 150, w, 40));
    vertical_gradient(bottom, hsv(index * 41 + 30, 160, 90), {20, 20, 22});
    // The number is made from the index, not read from the model, and repeats every 30 models:
    // index 35 gives 1995.
    text(img, std::to_string(1990 + index % 30), {10, 178}, 0.5, {170, 170, 170}, 1);
    cv::rectangle(img, {0, 0, w, h}, {120, 120, 120}, 2);
}

// Colours are in BGR order. A class not named here gets the green at the end.
cv::Scalar class_colour(const std::string& klass) {
    if (klass == "D")
        return {230, 160, 60};
    if (klass == "C")
        return {40, 200, 240};
    if (klass == "B")
        return {200, 110, 20};
    if (klass == "A")
        return {40, 40, 220};
    if (klass == "S1")
        return {200, 60, 160};
    return {60, 170, 60};
}

void draw_badge(cv::Mat& img, const std::string& code) {
    // Splits a code into class and rating at the first digit after the first character: "A800"
    // gives "A" and "800". Classes that start with S have a digit of their own, so their split is
    // fixed at 2 and "S1900" gives "S1" and "900". Other codes must contain a digit, as substr
    // throws when the split is npos.
    std::size_t split = code.find_first_of("0123456789", 1);
    if (code.size() > 1 && code[0] == 'S') {
        split = 2;
    }
    std::string klass = code.substr(0, split);
    std::string rating = code.substr(split);
    img.setTo(cv::Scalar(245, 245, 245));
    int lw = img.cols * 2 / 5;
    cv::rectangle(img, {0, 0, lw, img.rows}, class_colour(klass), -1);
    text(img, klass, {6, img.rows - 7}, 0.7, {255, 255, 255}, 2);
    text(img, rating, {lw + 4, img.rows - 7}, 0.7, {20, 20, 20}, 2);
    cv::rectangle(img, {0, 0, img.cols, img.rows}, {60, 60, 60}, 1);
}

void draw_brand(cv::Mat& img, int b) {
    const std::string& name = brands()[static_cast<std::size_t>(b)].name;
    std::mt19937_64 rng(fnv1a("brand." + name));
    int hue = (b * 53 + 11) % 180;
    vertical_gradient(img, hsv(hue, 90, 90), hsv(hue + 30, 200, 40));
    bold_pattern(img, rng, 8, 70);
    // Emblems are spread over four columns and three rows, so brand entries differ in structure as
    // well as colour. For b = 6 the column is 6 % 4 = 2, giving x = 75 + 180 = 255, and the row is
    // (6 / 4) % 3 - 1 = 0, the middle. The positions repeat after 12 brands.
    cv::Point c{75 + (b % 4) * 90, img.rows / 2 + ((b / 4) % 3 - 1) * 14};
    int radius = 44 + ((b * 7) % 3) * 7;
    cv::circle(img, c, radius, hsv(hue + 90, 60, 235), -1, cv::LINE_AA);
    icon(img, rng, c, radius - 12, hsv(hue + 10, 230, 180));
    text(img, name.substr(0, 1), c + cv::Point(-16, 16), 1.4, {255, 255, 255}, 3);
    // With the emblem in the two left columns the name stands to its right. Otherwise the name
    // starts at the left edge, near the bottom.
    int tx = b % 4 < 2 ? c.x + 70 : 12;
    int ty = b % 4 < 2 ? img.rows / 2 + 16 : img.rows - 14;
    // The thick black text first and the thinner light text over it give the name a dark outline,
    // which keeps it readable on any pattern.
    fit_text(img, name, {tx, ty}, 1.3, img.cols - tx - 12, {0, 0, 0}, 7);
    fit_text(img, name, {tx, ty}, 1.3, img.cols - tx - 12, {250, 250, 250}, 3);
    cv::rectangle(img, {0, 0, img.cols, img.rows}, hsv(hue, 60, 230), 3);
}

void draw_new_tag(cv::Mat& img) {
    img.setTo(cv::Scalar(0, 215, 255));
    cv::rectangle(img, {0, 0, img.cols, img.rows}, {0, 150, 200}, 2);
    text(img, "NEW", {8, img.rows - 8}, 0.65, {10, 10, 10}, 2);
    cv::circle(img, {img.cols - 9, img.rows / 2}, 4, {10, 10, 10}, -1, cv::LINE_AA);
}

void draw_like_tag(cv::Mat& img) {
    img.setTo(cv::Scalar(250, 250, 250));
    int cx = img.cols / 2;
    int cy = img.rows / 2;
    cv::Scalar red(70, 40, 235);
    cv::circle(img, {cx - 7, cy - 3}, 7, red, -1, cv::LINE_AA);
    cv::circle(img, {cx + 7, cy - 3}, 7, red, -1, cv::LINE_AA);
    // The triangle under the two circles completes a heart.
    std::vector<cv::Point> tri = {{cx - 14, cy}, {cx + 14, cy}, {cx, cy + 13}};
    cv::fillConvexPoly(img, tri, red, cv::LINE_AA);
    cv::rectangle(img, {0, 0, img.cols, img.rows}, {120, 120, 120}, 1);
}

void draw_cell(cv::Mat& img, bool on, int index) {
    // The seed leaves out `on`, so both states of a cell have the same icon shape and differ only
    // in colours. The printed number is the index plus one.
    std::mt19937_64 rng(fnv1a("cell" + std::to_string(index)));
    if (on) {
        vertical_gradient(img, {40, 200, 250}, {10, 120, 200});
    } else {
        vertical_gradient(img, {90, 80, 70}, {40, 35, 30});
    }
    icon(img, rng, {img.cols / 2, img.rows / 2 - 10}, 40,
         on ? cv::Scalar(255, 255, 255) : cv::Scalar(150, 150, 150));
    text(img, std::to_string(index + 1), {12, img.rows - 14}, 0.8, {230, 230, 230}, 2);
    cv::rectangle(img, {0, 0, img.cols, img.rows}, {200, 200, 200}, 2);
}

// Elements whose outline is not their rectangle: a rounded shape, transparent around it.
cv::Mat shape_mask(cv::Size size, bool hexagon) {
    // A mask starts at 0, transparent, and gets 255 where the element is. The shapes are drawn
    // without antialiasing because a masked copy takes any non-zero value as fully opaque.
    cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
    int w = size.width;
    int h = size.height;
    if (hexagon) {
        std::vector<cv::Point> pts = {{w / 4, 4},         {3 * w / 4, 4}, {w - 4, h / 2},
                                      {3 * w / 4, h - 4}, {w / 4, h - 4}, {4, h / 2}};
        cv::fillConvexPoly(mask, pts, cv::Scalar(255), cv::LINE_8);
    } else {
        // Two crossing bars leave four square corners open, and a disc in each rounds them. At
        // 200x100 the radius is 25, so one bar spans x from 25 to 175 and the other y from 25 to
        // 75.
        int r = std::min(w, h) / 4;
        cv::rectangle(mask, cv::Rect(r, 0, w - 2 * r, h), cv::Scalar(255), -1);
        cv::rectangle(mask, cv::Rect(0, r, w, h - 2 * r), cv::Scalar(255), -1);
        for (cv::Point c : {cv::Point(r, r), cv::Point(w - r - 1, r), cv::Point(r, h - r - 1),
                            cv::Point(w - r - 1, h - r - 1)}) {
            cv::circle(mask, c, r, cv::Scalar(255), -1, cv::LINE_8);
        }
    }
    return mask;
}

// Chooses the drawing by the key's prefix, and whatever follows the prefix is the argument. Each
// substr length must equal its prefix length, for example 9 for "cell.off.". The brand, cell and
// tabname keys need a number there, as std::stoi throws without one. Keys without a special case
// become panels.
Sprite make_sprite(const std::string& key, cv::Size size) {
    Sprite s;
    s.bgr = cv::Mat(size, CV_8UC3, cv::Scalar(0, 0, 0));
    auto starts = [&](const char* p) { return key.rfind(p, 0) == 0; };
    if (starts("card.")) {
        draw_card(s.bgr, key.substr(5), false);
    } else if (starts("ccard.")) {
        draw_card(s.bgr, key.substr(6), true);
    } else if (starts("badge.")) {
        draw_badge(s.bgr, key.substr(6));
    } else if (key == "tag.new") {
        draw_new_tag(s.bgr);
    } else if (key == "tag.like") {
        draw_like_tag(s.bgr);
    } else if (starts("brand.")) {
        draw_brand(s.bgr, std::stoi(key.substr(6)));
    } else if (starts("cell.on.")) {
        draw_cell(s.bgr, true, std::stoi(key.substr(8)));
    } else if (starts("cell.off.")) {
        draw_cell(s.bgr, false, std::stoi(key.substr(9)));
    } else if (starts("entry.")) {
        draw_menu_entry(s.bgr, key, key.size() > 2 && key.substr(key.size() - 2) == "_b");
    } else if (starts("tabname.")) {
        static const char* tabs[kPauseTabs] = {"CAMPAIGN", "CARS",     "MY HORIZON",
                                               "ONLINE",   "CREATIVE", "STORE"};
        s.bgr.setTo(cv::Scalar(40, 30, 30));
        fit_text(s.bgr, tabs[std::stoi(key.substr(8)) % kPauseTabs], {10, size.height - 12}, 0.9,
                 size.width - 20, {230, 230, 230});
    } else {
        // Decides between dark text on a light panel and light text on a dark one. The _b suffix
        // alone is not enough: it counts for the ttile and dtile groups, and other keys are listed
        // one by one.
        bool light =
            ((starts("ttile.") || starts("dtile.")) && key.substr(key.size() - 2) == "_b") ||
            key == "btn.continue_b" || key == "banner.buyandsell_b" || key == "btn.startw" ||
            key == "btn.likeauthor" || starts("dialog.") || key == "btn.exit_b";
        draw_panel(s.bgr, key, light);
        // Only these two elements get a mask. For the others it stays empty, which blit reads as a
        // full rectangle.
        if (key == "tile.collectionjournal" || key == "emblem.carcollection") {
            s.mask = shape_mask(size, key == "emblem.carcollection");
        }
    }
    return s;
}

// An empty matrix has a total of 0, so a sprite without a mask is charged for its colours only.
// The caches use these sizes to keep within their budgets.
std::size_t bytes_of(const cv::Mat& m) {
    return m.total() * m.elemSize();
}

std::size_t bytes_of(const Sprite& s) {
    return bytes_of(s.bgr) + bytes_of(s.mask);
}

// The backgrounds kept (6.2 MB each). A background is drawn again (a gradient, some 60
// antialiased shapes and a blend over the whole picture: about 10 ms) when a walk comes back
// to it after this many others. A race repeats three screens (start prompt, drive, results),
// all kept; a super wheelspin's copy walks seven (vehicle menu, design & paint, brands, car
// list, paint car, upgrades, car mastery) and draws them again on each copy, some 70 ms a
// copy, as keeping them all would cost another 25 MB at the bot's peak.
constexpr int kKeptBackgrounds = 3;
// Three bytes per BGR pixel. At 6.2 MB a picture, three come to about 18.6 MB. Starting the
// product with a size_t keeps it from being computed in int.
constexpr std::size_t kBackgroundBudget =
    std::size_t{kKeptBackgrounds} * kRenderWidth * kRenderHeight * 3;

// The cache is built on first use and shared by the whole process. Its key is the screen's number
// and the menu tab.
ByteLru<std::pair<int, int>, cv::Mat>& backgrounds() {
    static ByteLru<std::pair<int, int>, cv::Mat> cache(kBackgroundBudget);
    return cache;
}

// Sprites kept: the elements of a few screens (a car list page's cards are the most). The
// three tasks' walks draw 121 sprites when none is ever dropped, 152 within this budget.
constexpr std::size_t kSpriteBudget = std::size_t{12} << 20;

ByteLru<std::string, Sprite>& sprites() {
    static ByteLru<std::string, Sprite> cache(kSpriteBudget);
    return cache;
}

cv::Mat draw_background(ScreenId screen, int tab) {
    cv::Mat img(kRenderHeight, kRenderWidth, CV_8UC3);
    // Screen name and tab together make the seed, so each tab of a screen has its own background.
    std::string name = std::string(screen_name(screen)) + std::to_string(tab);
    std::mt19937_64 rng(fnv1a(name));
    int hue = static_cast<int>(rng() % 180);
    // These three screens share the gradient and the road, but their seeds differ and so does the
    // texture on top.
    if (screen == ScreenId::FreeRoam || screen == ScreenId::Driving ||
        screen == ScreenId::StartPrompt) {
        vertical_gradient(img, {235, 190, 120}, {60, 140, 90});
        std::vector<cv::Point> road = {{760, 560}, {1160, 560}, {1800, 1080}, {120, 1080}};
        cv::fillConvexPoly(img, road, {70, 70, 75}, cv::LINE_AA);
        // The lane marks are 40 long and 90 apart, and thicken from 6 to 16 towards the viewer.
        // The last runs from y = 1030 to 1070.
        for (int i = 0; i < 6; ++i) {
            cv::line(img, {960, 580 + i * 90}, {960, 620 + i * 90}, {240, 240, 240}, 6 + i * 2);
        }
        texture(img, rng, {120, 150, 110}, 40, 20);
    } else {
        vertical_gradient(img, hsv(hue, 120, 70), hsv(hue + 20, 160, 25));
        texture(img, rng, hsv(hue, 100, 60), 60, 25);
    }
    return img;
}

cv::Mat background(ScreenId screen, int tab) {
    return backgrounds().get(
        std::make_pair(static_cast<int>(screen), tab), [&] { return draw_background(screen, tab); },
        [](const cv::Mat& m) { return bytes_of(m); });
}

// Dialogs give the title of the screen they belong to, so it stays in place when they open. The
// result is never null: an empty string means no title, which draw_dynamic tests by its first
// character.
const char* screen_title(const WorldState& s) {
    switch (s.screen) {
        case ScreenId::CreativeHub:
            return "CREATIVE HUB";
        case ScreenId::EventBrowser:
        case ScreenId::EventSearchMenu:
        case ScreenId::ShareCodeDialog:
        case ScreenId::SearchPending:
        case ScreenId::RaceNotFound:
            return "EVENTLAB - BROWSE";
        case ScreenId::EventInfo:
            return "EVENT";
        case ScreenId::EventMode:
            return "EVENT - MODE";
        case ScreenId::CarList:
        case ScreenId::CarAction:
        case ScreenId::PurchaseOptions:
        case ScreenId::PurchaseConfirm:
        case ScreenId::PurchaseDone:
        case ScreenId::PurchaseRefused:
            // The car list and the screens opened from it are titled by the purpose they were
            // entered for.
            switch (s.list_context) {
                case ListContext::Race:
                    return "CHOOSE A CAR FOR THE EVENT";
                case ListContext::Design:
                    return "DESIGN & PAINT - CHOOSE CAR";
                case ListContext::MyCars:
                    return "MY CARS";
                case ListContext::Collection:
                    return "CAR COLLECTION";
            }
            return "";
        case ScreenId::BrandList:
            return "MANUFACTURERS";
        case ScreenId::Results:
        case ScreenId::RestartConfirm:
            return "RESULTS";
        case ScreenId::CollectionJournal:
            return "COLLECTION JOURNAL";
        case ScreenId::Explorer:
            return "EXPLORER";
        case ScreenId::BuyAndSell:
        case ScreenId::VehicleMenu:
            return "GARAGE";
        case ScreenId::DesignPaint:
            return "DESIGN & PAINT";
        case ScreenId::PaintCar:
            return "PAINT CAR";
        case ScreenId::UpgradesTuning:
            return "UPGRADES & TUNING";
        case ScreenId::CarMastery:
        case ScreenId::SkillPointsNotice:
            return "CAR MASTERY";
        case ScreenId::Loading:
            return "";
        default:
            return "";
    }
}

void blit(cv::Mat& img, const Sprite& sp, cv::Rect rect, bool invert) {
    // An element may stick out of the picture, so only the visible part is copied. A rect at x =
    // -10 and 100 wide is clipped to 0 and 90, and the source then starts at column 10. The sprite
    // must be at least as large as rect.
    cv::Rect clipped = rect & cv::Rect(0, 0, img.cols, img.rows);
    if (clipped.area() <= 0) {
        return;
    }
    cv::Rect src(clipped.x - rect.x, clipped.y - rect.y, clipped.width, clipped.height);
    cv::Mat dst = img(clipped);
    if (sp.mask.empty()) {
        sp.bgr(src).copyTo(dst);
    } else {
        sp.bgr(src).copyTo(dst, sp.mask(src));
    }
    if (invert) {
        // Inverts the picture and not the sprite, so the cached sprite keeps its colours. The
        // whole clipped rectangle is inverted, including background visible around a masked shape.
        cv::bitwise_not(dst, dst);
    }
}

void selection_frame(cv::Mat& img, cv::Rect r, const LiveLook* live) {
    cv::Rect outer(r.x - 9, r.y - 9, r.width + 18, r.height + 18);
    double v = 255.0;
    if (live) {
        // The sine is mapped to 0..1, so the brightness swings between 190 and 255. Without a live
        // look the frame stays at 255 and the picture is repeatable.
        v = 190.0 + 65.0 * (0.5 + 0.5 * std::sin(live->phase * 6.0));
    }
    cv::rectangle(img, outer, {v, v, v}, 4);
}

// The background as it moves: the scenery rolls sideways while driving; elsewhere a band of
// light drifts down the screen.
void animate_background(cv::Mat& img, ScreenId screen, const LiveLook& live) {
    if (screen == ScreenId::Driving) {
        // The modulo makes the roll wrap around: at a width of 1920 and phase 9, 2160 % 1920 gives
        // a shift of 240. At 0 there is nothing to move.
        const int shift = static_cast<int>(live.phase * 240.0) % img.cols;
        if (shift > 0) {
            // The two parts go into a new picture because source and target would overlap in one
            // buffer. The assignment below makes img refer to that new buffer, so img must be a
            // whole picture and not a view of another.
            cv::Mat rolled(img.size(), img.type());
            img(cv::Rect(shift, 0, img.cols - shift, img.rows))
                .copyTo(rolled(cv::Rect(0, 0, img.cols - shift, img.rows)));
            img(cv::Rect(0, 0, shift, img.rows))
                .copyTo(rolled(cv::Rect(img.cols - shift, 0, shift, img.rows)));
            img = rolled;
        }
        return;
    }
    constexpr int kBand = 140;
    // The band starts fully above the picture and leaves fully below it before it returns. Phase 0
    // gives top = -140, where the intersection is empty, and phase 2 gives 180 - 140 = 40.
    const int top = static_cast<int>(live.phase * 90.0) % (img.rows + kBand) - kBand;
    const cv::Rect band = cv::Rect(0, top, img.cols, kBand) & cv::Rect(0, 0, img.cols, img.rows);
    if (band.area() > 0) {
        cv::Mat part = img(band);
        part += cv::Scalar(14, 14, 14);
    }
}

// The race's progress bar: the last thing drawn on the driving screen, and it covers its
// whole rectangle, so drawing it again over an older picture of the same drive gives the
// picture at the new progress.
void draw_drive_bar(cv::Mat& img, const WorldState& s) {
    // Past the drive's time (a drive that never finishes) the bar shows the current lap.
    double frac = s.drive_time > 0 ? s.drive_progress / s.drive_time : 1.0;
    // With a drive time of 8 and a progress of 10 the fraction is 1.25, and fmod gives 2 / 8 =
    // 0.25. A drive time of 0 gives exactly 1.0 above, so it never reaches this division.
    if (frac > 1.0) {
        frac = std::fmod(s.drive_progress, s.drive_time) / s.drive_time;
    }
    cv::rectangle(img, kDriveBar, {40, 40, 40}, -1);
    cv::rectangle(
        img, {kDriveBar.x, kDriveBar.y, static_cast<int>(kDriveBar.width * frac), kDriveBar.height},
        {40, 200, 250}, -1);
    // The race clock, in tenths, inside the bar: the picture of a moving car changes with
    // every tenth of a second however long the drive.
    char clock[32];
    // The clock shows the progress unwrapped, so it goes on counting when the bar starts again.
    // The text must stay inside the bar, or redraw_drive_progress would leave old digits behind.
    std::snprintf(clock, sizeof clock, "%.1f", s.drive_progress);
    text(img, clock, {kDriveBar.x + 8, kDriveBar.y + kDriveBar.height - 7}, 0.7, {250, 250, 250},
         1);
}

// Draws what depends on the state's values and so cannot come from a sprite cached by name. It
// runs after the sprites and lies on top of them.
void draw_dynamic(cv::Mat& img, const WorldState& s, const std::vector<Element>& elements,
                  const LiveLook* live) {
    const char* title = screen_title(s);
    if (title[0] != '\0') {
        text(img, title, {60, 150}, 1.1, {235, 235, 235}, 2);
    }
    for (const auto& e : elements) {
        // The entry field is drawn here because its text changes with each digit typed. The
        // trailing underscore is the cursor shown while editing.
        if (e.id == "field") {
            cv::rectangle(img, e.rect, {250, 250, 250}, -1);
            cv::rectangle(img, e.rect, {40, 40, 40}, 2);
            text(img, s.share_code + (s.share_editing ? "_" : ""), e.rect.tl() + cv::Point(20, 62),
                 1.4, {20, 20, 20}, 2);
        }
        // Only these ids get a frame. A selected element with another id is left as its sprite
        // shows it.
        if (e.selected &&
            (e.id == "card" || e.id == "brand" || e.id == "field" || e.id == "btn.search" ||
             e.id == "sitem" || e.id == "pitem" || e.id == "cell" || e.id == "tab")) {
            selection_frame(img, e.rect, live);
        }
    }
    char line[128];
    switch (s.screen) {
        case ScreenId::CarList:
        case ScreenId::CarAction: {
            // Rounds up to whole pages: if a page held 12 cards, 25 entries would give (25 + 11) /
            // 12 = 3. An empty list still counts as one page.
            int pages = std::max(
                1, (static_cast<int>(list_entries(s).size()) + kCardsPerPage - 1) / kCardsPerPage);
            std::snprintf(line, sizeof line, "%s   PAGE %d / %d",
                          brands()[static_cast<std::size_t>(s.list_brand)].name.c_str(),
                          list_page(s) + 1, pages);
            text(img, line, {420, 1010}, 0.9, {220, 220, 220}, 2);
            break;
        }
        case ScreenId::PurchaseConfirm:
        case ScreenId::PurchaseDone:
        case ScreenId::PurchaseRefused: {
            const char* msg = s.screen == ScreenId::PurchaseConfirm ? "CONFIRM PURCHASE"
                              : s.screen == ScreenId::PurchaseDone  ? "PURCHASED"
                                                                    : "NOT ENOUGH CREDITS";
            text(img, msg, {620, 470}, 1.3, {20, 20, 20}, 2);
            std::snprintf(line, sizeof line, "CREDITS %ld CR", s.credits);
            text(img, line, {620, 560}, 1.0, {40, 40, 40}, 2);
            break;
        }
        case ScreenId::CarMastery:
        case ScreenId::SkillPointsNotice:
            std::snprintf(line, sizeof line, "SKILL POINTS %d", s.skill_points);
            text(img, line, {1040, 1000}, 1.0, {230, 230, 230}, 2);
            break;
        case ScreenId::Driving:
            // Nothing may be drawn over the bar after this call, because redraw_drive_progress
            // repaints the bar without redrawing anything else.
            draw_drive_bar(img, s);
            break;
        case ScreenId::Loading:
            text(img, "LOADING", {820, 560}, 1.6, {230, 230, 230}, 3);
            break;
        default:
            break;
    }
}

}  // namespace

// The size is part of the cache key, as in "btn.rc@300x80", so one element at two sizes has two
// entries and is drawn for each size rather than scaled. Copies of a cv::Mat share their pixels,
// so treat the result as read-only.
Sprite sprite(const std::string& key, cv::Size size) {
    std::string cache_key =
        key + "@" + std::to_string(size.width) + "x" + std::to_string(size.height);
    return sprites().get(
        cache_key, [&] { return make_sprite(key, size); },
        [](const Sprite& s) { return bytes_of(s); });
}

// Reads the counters of both caches without drawing anything.
RenderCacheStats render_cache_stats() {
    RenderCacheStats out;
    out.background_bytes = backgrounds().bytes();
    out.background_budget = backgrounds().budget();
    out.backgrounds_drawn = backgrounds().made();
    out.sprite_bytes = sprites().bytes();
    out.sprite_budget = sprites().budget();
    out.sprites_drawn = sprites().made();
    return out;
}

cv::Mat render_screen(const WorldState& state, const std::vector<Element>& elements,
                      const LiveLook* live) {
    // A closed game is plain black, so no cache is touched and the elements are ignored.
    if (state.screen == ScreenId::Closed) {
        return cv::Mat(kRenderHeight, kRenderWidth, CV_8UC3, cv::Scalar(0, 0, 0));
    }
    // The clone is needed because everything below draws into img, and a copied cv::Mat would
    // share its pixels with the cached background. The tab is passed only for the pause menu.
    // Other screens use 0, so a changed tab does not fill the cache with more copies of them.
    cv::Mat img =
        background(state.screen, state.screen == ScreenId::PauseMenu ? state.menu_tab : 0).clone();
    if (live) {
        animate_background(img, state.screen, *live);
    }
    if (state.popup) {
        // Dimming comes after the animation and before the sprites, so the background and its
        // moving band darken while the elements keep full brightness.
        img *= 0.6;
    }
    for (const auto& e : elements) {
        if (e.sprite.empty()) {
            continue;
        }
        bool invert = state.invert_menu_anchor && e.sprite == "tile.collectionjournal";
        // Asking for the sprite at the element's own size is what lets blit cut its source
        // rectangle without scaling.
        blit(img, sprite(e.sprite, e.rect.size()), e.rect, invert);
    }
    draw_dynamic(img, state, elements, live);
    return img;
}

// Updates a finished driving picture in place, without the cost of a full render. On false the
// picture is untouched and the caller has to render it anew. A moving background stays as it was
// in the old picture.
bool redraw_drive_progress(cv::Mat& picture, const WorldState& drawn, const WorldState& now) {
    if (drawn.screen != ScreenId::Driving || now.screen != ScreenId::Driving ||
        picture.rows != kRenderHeight || picture.cols != kRenderWidth ||
        picture.type() != CV_8UC3) {
        return false;
    }
    // Gives a copy of the old state the new progress and compares it with the new state. They are
    // equal only if nothing else that the comparison covers has changed: progress from 3.1 to 3.2
    // alone passes, but a popup opening in the same step gives false. A new field that affects the
    // picture must take part in WorldState's comparison.
    WorldState moved = drawn;
    moved.drive_progress = now.drive_progress;
    if (!(moved == now)) {
        return false;
    }
    draw_drive_bar(picture, now);
    return true;
}

}  // namespace korvane::sim
