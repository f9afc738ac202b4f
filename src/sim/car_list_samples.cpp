/*
 * Produces labelled pictures of the car list for the detector. A seed drives one generator through
 * the garage, the page, the cursor, the client size and the image damage; the layout elements then
 * serve both to draw the picture and to give the boxes. The same generator is passed along by
 * reference, so adding, removing or reordering a random draw changes the samples that existing
 * seeds give. export_car_list_samples repeats this for consecutive seeds and writes each picture
 * with its label text.
 */
#include "sim/car_list_samples.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "imaging/image_codec.h"
#include "sim/catalogue.h"
#include "sim/layout.h"
#include "sim/renderer.h"
#include "support/file_system.h"

namespace korvane::sim {

namespace {

// Client sizes a player's window may have (stretched ones included: the game fills the area).
const std::array<cv::Size, 7> kClientSizes = {
    cv::Size{1920, 1080}, cv::Size{1600, 900},  cv::Size{1280, 720}, cv::Size{1366, 768},
    cv::Size{2560, 1440}, cv::Size{1680, 1050}, cv::Size{1440, 900},
};

int brand_of_model(int model) {
    return car_models()[static_cast<std::size_t>(model)].brand;
}

// A garage whose list of `brand` has `count` copies; the consumable car's brand mixes its
// copies (new, used) with the brand's other models, new or not.
std::vector<CarCopy> random_garage(std::mt19937_64& rng, int brand, int count) {
    // The brand must have at least one model, because size() - 1 on an empty list would wrap
    // around. Each brand of the catalogue has one.
    std::vector<int> models = models_of_brand(brand);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // One garage in five has no new copies of the listed brand; in the others the chance of a copy
    // being new is below 0.6.
    const double new_share = u(rng) < 0.2 ? 0.0 : u(rng) * 0.6;
    std::vector<CarCopy> cars;
    int id = 1;
    for (int i = 0; i < count; ++i) {
        int model = models[std::uniform_int_distribution<std::size_t>(0, models.size() - 1)(rng)];
        // For a brand with three models this makes the consumable car about 0.55 + 0.45 / 3 = 70
        // percent of the copies drawn here.
        if (brand == brand_of_model(consumable_model()) && u(rng) < 0.55) {
            model = consumable_model();
        }
        CarCopy car{id++, model, u(rng) < new_share, false, 0};
        // A new copy is never liked, and because of the short circuit it uses up no random draw
        // for it.
        car.liked = !car.is_new && u(rng) < 0.1;
        cars.push_back(car);
        // Copies of other brands sit in the garage too; the list leaves them out.
        if (u(rng) < 0.2) {
            cars.push_back(CarCopy{id++,
                                   static_cast<int>(u(rng) * car_models().size()) %
                                       static_cast<int>(car_models().size()),
                                   u(rng) < 0.5, false, 0});
        }
    }
    return cars;
}

cv::Rect2d scaled(const cv::Rect& r, double sx, double sy) {
    // Each axis has its own factor, as a client area of another shape than the render stretches
    // the picture.
    return {r.x * sx, r.y * sy, r.width * sx, r.height * sy};
}

// Blur, brightness, sensor noise and compression as a captured frame may carry them.
void degrade(cv::Mat& image, std::mt19937_64& rng, std::string& description) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(rng) < 0.4) {
        const double sigma = 0.3 + 1.2 * u(rng);
        // With a size of 0 x 0 OpenCV derives the kernel from sigma.
        cv::GaussianBlur(image, image, cv::Size(0, 0), sigma);
        description += fmt::format(" blur={:.2f}", sigma);
    }
    if (u(rng) < 0.5) {
        const double gain = 0.75 + 0.5 * u(rng);
        const double offset = -25.0 + 50.0 * u(rng);
        // convertTo saturates, so values pushed outside 0 to 255 are clipped and do not wrap
        // around.
        image.convertTo(image, -1, gain, offset);
        description += fmt::format(" gain={:.2f} offset={:.1f}", gain, offset);
    }
    if (u(rng) < 0.35) {
        const double sigma = 1.0 + 5.0 * u(rng);
        // The noise has negative values too, so it is added in signed 16-bit pixels and clipped
        // only on the way back to 8 bits.
        cv::Mat noise(image.size(), CV_16SC3);
        cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(sigma));
        cv::Mat wide;
        image.convertTo(wide, CV_16SC3);
        wide += noise;
        wide.convertTo(image, CV_8UC3);
        description += fmt::format(" noise={:.1f}", sigma);
    }
    if (u(rng) < 0.3) {
        const int quality = 35 + static_cast<int>(55 * u(rng));
        // A build without a JPEG codec leaves the frame as it is.
        if (const auto bytes = imaging::encode_jpeg(image, quality)) {
            cv::Mat decoded =
                imaging::decode(std::span<const unsigned char>(bytes->data(), bytes->size()),
                                imaging::DecodeMode::Color);
            if (!decoded.empty()) {
                image = decoded;
                description += fmt::format(" jpeg={}", quality);
            }
        }
    }
}

}  // namespace

CarListSample render_car_list_sample(std::uint64_t seed) {
    // Unsigned arithmetic wraps, so any seed is valid, and since the multiplier is odd, different
    // seeds never start the generator from the same value.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + 0x5851F42D4C957F2DULL);
    std::uniform_real_distribution<double> u(0.0, 1.0);

    const int consumable_brand = brand_of_model(consumable_model());
    // The remainder keeps the index in range even if the distribution returns 1.0 through
    // rounding.
    const int brand = u(rng) < 0.7 ? consumable_brand
                                   : static_cast<int>(u(rng) * brands().size()) %
                                         static_cast<int>(brands().size());
    const int pages = 1 + static_cast<int>(u(rng) * 3);
    // All pages before the last are full and the last gets at least one card, so the list is never
    // empty.
    const int count = (pages - 1) * kCardsPerPage + 1 + static_cast<int>(u(rng) * kCardsPerPage);

    WorldState s;
    s.screen = ScreenId::CarList;
    s.list_context = u(rng) < 0.8 ? ListContext::Design : ListContext::MyCars;
    s.list_brand = brand;
    s.cars = random_garage(rng, brand, count);
    const std::vector<int> entries = list_entries(s);
    // The page is drawn from the entries the list really has, not from `count`. The rounding up,
    // (size - 1) / kCardsPerPage + 1, adds no empty page when the last one is exactly full.
    const int page =
        static_cast<int>(u(rng) * ((static_cast<int>(entries.size()) - 1) / kCardsPerPage + 1));
    const int on_page =
        std::min(kCardsPerPage, static_cast<int>(entries.size()) - page * kCardsPerPage);
    // The cursor on a card of the page (its selection frame drawn), or on none.
    s.list_cursor = u(rng) < 0.85 ? page * kCardsPerPage + static_cast<int>(u(rng) * on_page)
                                  : page * kCardsPerPage - 1;
    if (s.list_cursor < 0 && page == 0) {
        s.list_cursor = -1;
    }
    // Dividing the cursor by the page size gives the page it lies on. From page 1 on, the "no
    // card" value above divides to the page before and is moved to this page's first card; on page
    // 0 it is -1 and stays so.
    if (s.list_cursor / kCardsPerPage != page && s.list_cursor >= 0) {
        // A cursor on the previous page would show that page; keep this one.
        s.list_cursor = page * kCardsPerPage;
    }

    const std::vector<Element> elements = layout_screen(s);
    cv::Mat picture = render_screen(s, elements);

    const cv::Size client =
        kClientSizes[static_cast<std::size_t>(u(rng) * kClientSizes.size()) % kClientSizes.size()];
    CarListSample sample;
    sample.description = fmt::format("seed={} brand={} page={} cards={} client={}x{}", seed,
                                     brands()[static_cast<std::size_t>(brand)].name, page, on_page,
                                     client.width, client.height);
    if (client.width == kRenderWidth && client.height == kRenderHeight) {
        sample.image = picture;
    } else {
        cv::resize(picture, sample.image, client, 0, 0, cv::INTER_AREA);
    }
    // A client half as wide as the render gives sx = 0.5, so a card at x = 300 is labelled at x =
    // 150.
    const double sx = static_cast<double>(client.width) / kRenderWidth;
    const double sy = static_cast<double>(client.height) / kRenderHeight;

    const std::string consumable_card = "card." + car_models()[consumable_model()].id;
    bool card_is_new_consumable = false;
    // Sprite names decide the class, so they must match those that layout_screen sets. NEW tags
    // and B600 badges are boxed on cards of any model, but a card itself only when it shows the
    // consumable car.
    for (const Element& e : elements) {
        if (e.id == "card") {
            card_is_new_consumable = false;
            if (e.sprite == consumable_card) {
                sample.boxes.push_back({DetectorClass::car, scaled(e.rect, sx, sy)});
                // An element's index is a position in `entries`, which holds the ids that find_car
                // looks up.
                const CarCopy* car = find_car(s, entries[static_cast<std::size_t>(e.index)]);
                card_is_new_consumable = car && car->is_new;
                if (card_is_new_consumable) {
                    sample.new_consumable_cards.push_back(scaled(e.rect, sx, sy));
                }
            }
        } else if (e.sprite == "tag.new") {
            sample.boxes.push_back({DetectorClass::new_tag, scaled(e.rect, sx, sy)});
        } else if (e.sprite == "badge.B600") {
            sample.boxes.push_back({DetectorClass::b600, scaled(e.rect, sx, sy)});
        }
    }
    // Done last, after scaling, so the noise and blur are at client resolution. None of the steps
    // moves or resizes the image, so the boxes still fit.
    degrade(sample.image, rng, sample.description);
    return sample;
}

std::string yolo_label_text(const CarListSample& sample) {
    std::string out;
    const double w = sample.image.cols;
    const double h = sample.image.rows;
    for (const LabelledBox& b : sample.boxes) {
        // YOLO wants the centre, not the corner: in an image 1000 wide, a box at x = 100 of width
        // 50 gives 0.125000 and 0.050000. The class number is the enum's value, so reordering
        // DetectorClass changes the meaning of label files already written.
        out += fmt::format("{} {:.6f} {:.6f} {:.6f} {:.6f}\n", static_cast<int>(b.cls),
                           (b.box.x + b.box.width / 2) / w, (b.box.y + b.box.height / 2) / h,
                           b.box.width / w, b.box.height / h);
    }
    return out;
}

bool export_car_list_samples(const SampleExport& request, std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error) {
            *error = message;
        }
        return false;
    };
    // Creating folders and rendering can throw; the catch below turns that into the same false and
    // message as a failed write.
    try {
        const std::filesystem::path root = path_from_utf8(request.dir);
        std::filesystem::create_directories(root / "images");
        std::filesystem::create_directories(root / "labels");
        for (int i = 0; i < request.count; ++i) {
            const std::uint64_t seed = request.first_seed + static_cast<std::uint64_t>(i);
            const CarListSample sample = render_car_list_sample(seed);
            const std::string stem = fmt::format("{:08d}", seed);
            // Picture and label share the stem, which is how they are paired. A failure stops the
            // export here and leaves the samples written before it in place.
            if (!imaging::write_png_file(root / "images" / (stem + ".png"), sample.image) ||
                !write_file_bytes(root / "labels" / (stem + ".txt"), yolo_label_text(sample))) {
                return fail("cannot write sample " + stem + " under " + request.dir);
            }
        }
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace korvane::sim
