// The image codec against OpenCV's own decoders: PNGs of every colour type, bit depth and
// transparency (written here by hand where cv::imencode cannot write them), JPEGs, BMPs made
// byte by byte, the size limits, and damaged files of each kind, which must give an empty
// image without a large allocation.

#include "imaging/image_codec.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/file_system.h"
#include "testsupport/temp_dir.h"

namespace korvane::imaging {
namespace {

using Bytes = std::vector<unsigned char>;

// The tests that go through the modes loop over this list, so a new mode needs an entry here as
// well as a case in the two switches below.
constexpr DecodeMode kModes[] = {DecodeMode::Color, DecodeMode::Gray, DecodeMode::Unchanged};

// Pairs each mode with the OpenCV flag whose result it is compared with. The return after the
// switch is reached only by a value outside the enum.
int imread_flag(DecodeMode mode) {
    switch (mode) {
        case DecodeMode::Color:
            return cv::IMREAD_COLOR;
        case DecodeMode::Gray:
            return cv::IMREAD_GRAYSCALE;
        case DecodeMode::Unchanged:
            return cv::IMREAD_UNCHANGED;
    }
    return cv::IMREAD_UNCHANGED;
}

// Used in the traces, so that a failure inside the nested loops tells which mode it came from.
const char* mode_name(DecodeMode mode) {
    switch (mode) {
        case DecodeMode::Color:
            return "Color";
        case DecodeMode::Gray:
            return "Gray";
        case DecodeMode::Unchanged:
            return "Unchanged";
    }
    return "?";
}

// OpenCV's reading of the same bytes, used as the expected image. It is empty when OpenCV cannot
// read them, which same_image reports as a failure of its own.
cv::Mat reference(const Bytes& bytes, DecodeMode mode) {
    return cv::imdecode(bytes, imread_flag(mode));
}

// Same type, size and samples (within `tolerance`); on a difference, where the largest is.
::testing::AssertionResult same_image(const cv::Mat& actual, const cv::Mat& expected,
                                      double tolerance = 0) {
    // Checked first, because two empty images would otherwise count as equal and a file that
    // neither side can read would pass.
    if (expected.empty()) {
        return ::testing::AssertionFailure() << "the expected image is empty";
    }
    if (actual.empty()) {
        return ::testing::AssertionFailure() << "decoded nothing";
    }
    // Type and size are compared before the samples, since cv::absdiff throws when they differ and
    // the message here says more.
    if (actual.type() != expected.type()) {
        return ::testing::AssertionFailure() << "type " << cv::typeToString(actual.type())
                                             << ", expected " << cv::typeToString(expected.type());
    }
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "size " << actual.size << ", expected " << expected.size;
    }
    cv::Mat diff;
    cv::absdiff(actual, expected, diff);
    // minMaxLoc gives a position only for single-channel images, so the channels are laid out
    // along the columns. For a 3-channel image, flat column 7 is pixel 7 / 3 = 2, channel 7 % 3 =
    // 1, which is how the message below turns it back.
    const cv::Mat flat = diff.reshape(1);
    double largest = 0;
    cv::Point at;
    cv::minMaxLoc(flat, nullptr, &largest, nullptr, &at);
    if (largest <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    const int channels = actual.channels();
    // Reads the flat position in either image. Anything other than CV_16U is read as bytes, so the
    // images compared are expected to be 8-bit or 16-bit unsigned.
    const auto sample = [&](const cv::Mat& m) {
        const cv::Mat plane = m.reshape(1);
        return plane.depth() == CV_16U ? static_cast<int>(plane.at<std::uint16_t>(at.y, at.x))
                                       : static_cast<int>(plane.at<unsigned char>(at.y, at.x));
    };
    return ::testing::AssertionFailure()
           << cv::countNonZero(flat > tolerance) << " samples differ by up to " << largest
           << "; e.g. row " << at.y << ", column " << at.x / channels << ", channel "
           << at.x % channels << ": " << sample(actual) << ", expected " << sample(expected);
}

// --- Byte writing --------------------------------------------------------------------------

void put_be16(Bytes& out, unsigned v) {
    // High byte first, the order PNG uses. Only the low 16 bits of the value are written, as the
    // casts drop the rest.
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// 0x01020304 is split into 0x0102 and 0x0304 and comes out as 01 02 03 04.
void put_be32(Bytes& out, std::uint32_t v) {
    put_be16(out, v >> 16);
    put_be16(out, v & 0xffff);
}

// Low byte first: the order of BMP fields, and also of the block lengths inside a deflate stream,
// although the zlib checksum around it is high byte first.
void put_le16(Bytes& out, unsigned v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

// The low half goes first, so 0x01020304 comes out as 04 03 02 01.
void put_le32(Bytes& out, std::uint32_t v) {
    put_le16(out, v & 0xffff);
    put_le16(out, v >> 16);
}

// The C++ standard lays down the sequence mt19937 gives for a seed, so a seed names the same bytes
// on every platform. Each byte is the low 8 bits of one draw; the standard distributions carry no
// such promise.
Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<unsigned char>(rng());
    }
    return out;
}

// `a` is taken by value, so it can be extended and handed back while the caller's buffer stays as
// it was.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `size` must not be larger than the buffer; the callers pass cuts that lie inside their file.
Bytes prefix(const Bytes& bytes, std::size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// --- PNG files written by hand -------------------------------------------------------------

std::uint32_t crc32(const unsigned char* data, std::size_t size) {
    // Built once, on the first call: entry n is the CRC remainder of the single byte n. The form
    // is the reflected one PNG uses, shifting right. 0u - (c & 1u) is all ones when the low bit is
    // set and zero otherwise, so the polynomial is applied without a branch.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
            }
            t[n] = c;
        }
        return t;
    }();
    // The register starts as all ones and is inverted at the end, as PNG requires. No input at all
    // therefore gives 0.
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

// A zlib stream of stored (uncompressed) deflate blocks: every inflater reads it, and the
// test needs no compressor.
Bytes zlib_stored(const Bytes& raw) {
    Bytes out = {0x78, 0x01};
    std::size_t pos = 0;
    // The body runs at least once, so empty input still yields one final block of length 0; a
    // deflate stream without any block would be incomplete.
    do {
        // A stored block's length field has 16 bits, so 65535 bytes is the most it can hold. 70000
        // bytes become blocks of 65535 and 4465, and only the second carries the final flag.
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        out.push_back(pos + n == raw.size() ? 1 : 0);
        put_le16(out, static_cast<unsigned>(n));
        // The length is followed by its ones' complement, which an inflater compares with it
        // before copying the block.
        put_le16(out, static_cast<unsigned>(~n & 0xffff));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                   raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32, reduced every 5552 bytes: the most before b could overflow.
    std::uint32_t a = 1, b = 0;
    for (std::size_t start = 0; start < raw.size(); start += 5552) {
        const std::size_t end = std::min(raw.size(), start + 5552);
        for (std::size_t i = start; i < end; ++i) {
            a += raw[i];
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    // The second sum fills the high half. This checksum is written high byte first, unlike the
    // block lengths above.
    put_be32(out, (b << 16) | a);
    return out;
}

// The length field counts the data alone, while the CRC covers the type and the data but not the
// length; that is why `start` is taken after the length has been written. An empty chunk such as
// IEND gets length 0 and a CRC of its four letters.
void put_chunk(Bytes& out, std::string_view type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(out.data() + start, out.size() - start));
}

// A chunk to be placed around the image data. The type must be exactly four letters, as put_chunk
// writes it without a check.
struct Chunk {
    std::string type;
    Bytes data;
};

// The values are the ones stored in IHDR. The enum is unscoped so that they pass as plain ints,
// next to types PNG does not have, such as the 1 used among the damaged files.
enum PngColorType : int { kGray = 0, kRgb = 2, kPalette = 3, kGrayAlpha = 4, kRgba = 6 };

// The 13 data bytes of IHDR, written without checking anything: the damaged cases rely on it to
// write zero sides, a depth of 3 or sides of 100000. The interlace method is byte 12, which one of
// those cases overwrites.
Bytes png_ihdr(std::uint32_t width, std::uint32_t height, int depth, int color_type,
               bool interlaced) {
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.push_back(static_cast<unsigned char>(depth));
    ihdr.push_back(static_cast<unsigned char>(color_type));
    ihdr.push_back(0);  // deflate
    ihdr.push_back(0);  // adaptive filtering
    ihdr.push_back(interlaced ? 1 : 0);
    return ihdr;
}

// Signature, IHDR, `before`, the zlib stream in two IDAT chunks, `after`, IEND.
Bytes png_file(const Bytes& ihdr, const std::vector<Chunk>& before, const Bytes& zlib,
               const std::vector<Chunk>& after = {}) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    put_chunk(out, "IHDR", ihdr);
    for (const Chunk& c : before) {
        put_chunk(out, c.type, c.data);
    }
    // The split falls at an arbitrary point of the zlib stream, because PNG gives chunk borders no
    // meaning there. A decoder has to join the data of both chunks before or while inflating.
    const auto half = static_cast<std::ptrdiff_t>(zlib.size() / 2);
    put_chunk(out, "IDAT", Bytes(zlib.begin(), zlib.begin() + half));
    put_chunk(out, "IDAT", Bytes(zlib.begin() + half, zlib.end()));
    for (const Chunk& c : after) {
        put_chunk(out, c.type, c.data);
    }
    put_chunk(out, "IEND", {});
    return out;
}

// The default covers gray and palette images, the latter storing one index for each pixel, as well
// as colour types that do not exist.
int png_channels(int color_type) {
    switch (color_type) {
        case kRgb:
            return 3;
        case kGrayAlpha:
            return 2;
        case kRgba:
            return 4;
        default:
            return 1;
    }
}

// The samples of a PNG image, row by row and channel by channel (palette indices for a
// palette image), with what the image's chunks say about them.
struct PngImage {
    // The finished file. It is made from the members below, so changing the samples afterwards
    // does not change it.
    Bytes file;
    int width = 0, height = 0, color_type = 0, depth = 0;
    std::vector<unsigned> samples;
    std::vector<std::array<unsigned, 3>> palette;  // RGB
    Bytes palette_alpha;                           // a palette image's tRNS
    std::optional<std::array<unsigned, 3>> key;    // a gray (first value) or RGB image's tRNS

    int channels() const { return png_channels(color_type); }
    const unsigned* pixel(int x, int y) const {
        // Samples are interleaved: in an RGB image 7 pixels wide, pixel (2, 1) starts at (1 * 7 +
        // 2) * 3 = 27. The first factor is widened so that the product is worked out in
        // std::size_t.
        return &samples[(static_cast<std::size_t>(y) * width + x) * channels()];
    }
};

// The filter-type byte and the packed samples of each row of the sub-image that starts at
// (x0, y0) and takes every dx-th column and dy-th row: the whole image, or one Adam7 pass.
void append_scanlines(Bytes& out, const PngImage& png, int x0, int y0, int dx, int dy) {
    // A pass that starts to the right of the image has no pixels and must not write filter bytes
    // either. In an image 4 pixels wide this holds for the pass starting at column 4. A pass
    // starting below the last row needs no such check, as its loop does not run.
    if (x0 >= png.width) {
        return;
    }
    for (int y = y0; y < png.height; y += dy) {
        out.push_back(0);  // filter type None
        unsigned pending = 0;
        int bits = 0;
        for (int x = x0; x < png.width; x += dx) {
            const unsigned* s = png.pixel(x, y);
            for (int c = 0; c < png.channels(); ++c) {
                if (png.depth == 16) {
                    put_be16(out, s[c]);
                } else if (png.depth == 8) {
                    out.push_back(static_cast<unsigned char>(s[c]));
                } else {
                    // Samples narrower than a byte are packed from the high bits down: at depth 4,
                    // samples 3 and 10 become 0x3a. The depths 1, 2 and 4 divide 8, so the count
                    // reaches 8 exactly and no sample is split between bytes.
                    pending = (pending << png.depth) | s[c];
                    bits += png.depth;
                    if (bits == 8) {
                        out.push_back(static_cast<unsigned char>(pending));
                        pending = 0;
                        bits = 0;
                    }
                }
            }
        }
        // Each row starts on a new byte. Seven 1-bit samples leave 7 bits pending, which move up
        // by one so that the unused bit is the lowest.
        if (bits > 0) {
            out.push_back(static_cast<unsigned char>(pending << (8 - bits)));
        }
    }
}

Bytes png_scanlines(const PngImage& png, bool interlaced) {
    Bytes raw;
    if (!interlaced) {
        append_scanlines(raw, png, 0, 0, 1, 1);
        return raw;
    }
    // Each entry is a first column, first row, column step and row step. The passes are written in
    // this order into one stream: in a 7x5 image the first holds only pixel (0, 0), the second
    // only (4, 0), the third (0, 4) and (4, 4).
    constexpr int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& pass : kAdam7) {
        append_scanlines(raw, png, pass[0], pass[1], pass[2], pass[3]);
    }
    return raw;
}

// One kind of PNG for make_png. The name appears only in traces, so it may hold spaces and signs.
struct PngCase {
    const char* name;
    int color_type;
    int depth;
    bool transparency;  // a tRNS chunk
    bool interlaced;    // Adam7
    bool ancillary;     // gAMA, bKGD and tEXt chunks, none of which changes a sample
};

// Covers each pair of colour type and depth that PNG allows. tRNS is left out for the types with
// an alpha channel, where PNG forbids it. The order matters: the tests raise the seed by one per
// entry, so an insertion changes the samples of later ones, and sound_files takes the last entry.
const PngCase kPngCases[] = {
    {"gray 1-bit", kGray, 1, false, false, false},
    {"gray 2-bit", kGray, 2, false, false, false},
    {"gray 4-bit", kGray, 4, false, false, false},
    {"gray 8-bit", kGray, 8, false, false, false},
    {"gray 16-bit", kGray, 16, false, false, false},
    {"gray 1-bit tRNS", kGray, 1, true, false, false},
    {"gray 4-bit tRNS", kGray, 4, true, false, false},
    {"gray 8-bit tRNS", kGray, 8, true, false, false},
    {"gray 16-bit tRNS", kGray, 16, true, false, false},
    {"gray+alpha 8-bit", kGrayAlpha, 8, false, false, false},
    {"gray+alpha 16-bit", kGrayAlpha, 16, false, false, false},
    {"RGB 8-bit", kRgb, 8, false, false, false},
    {"RGB 16-bit", kRgb, 16, false, false, false},
    {"RGB 8-bit tRNS", kRgb, 8, true, false, false},
    {"RGB 16-bit tRNS", kRgb, 16, true, false, false},
    {"RGBA 8-bit", kRgba, 8, false, false, false},
    {"RGBA 16-bit", kRgba, 16, false, false, false},
    {"palette 1-bit", kPalette, 1, false, false, false},
    {"palette 2-bit", kPalette, 2, false, false, false},
    {"palette 4-bit", kPalette, 4, false, false, false},
    {"palette 8-bit", kPalette, 8, false, false, false},
    {"palette 1-bit tRNS", kPalette, 1, true, false, false},
    {"palette 2-bit tRNS", kPalette, 2, true, false, false},
    {"palette 4-bit tRNS", kPalette, 4, true, false, false},
    {"palette 8-bit tRNS", kPalette, 8, true, false, false},
    {"gray 2-bit interlaced", kGray, 2, false, true, false},
    {"gray 8-bit interlaced", kGray, 8, false, true, false},
    {"gray+alpha 8-bit interlaced", kGrayAlpha, 8, false, true, false},
    {"RGB 8-bit interlaced", kRgb, 8, false, true, false},
    {"RGB 16-bit tRNS interlaced", kRgb, 16, true, true, false},
    {"RGBA 16-bit interlaced", kRgba, 16, false, true, false},
    {"palette 4-bit tRNS interlaced", kPalette, 4, true, true, false},
    {"gray 16-bit gAMA bKGD tEXt", kGray, 16, false, false, true},
    {"RGB 8-bit gAMA bKGD tEXt", kRgb, 8, false, false, true},
    {"RGBA 8-bit gAMA bKGD tEXt", kRgba, 8, false, false, true},
    {"palette 8-bit tRNS gAMA bKGD tEXt", kPalette, 8, true, false, true},
};

// A PNG of random samples for `c`. The 4 and 8-bit palettes have fewer entries than their
// indices could name (but every index used is in them), a palette's tRNS covers only some of
// its entries, and a gray or RGB tRNS colour is that of every third pixel.
PngImage make_png(const PngCase& c, int width, int height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    PngImage png;
    png.width = width;
    png.height = height;
    png.color_type = c.color_type;
    png.depth = c.depth;
    const unsigned levels = 1u << c.depth;
    const unsigned max = levels - 1;

    // Chunks are pushed in the order they take in the file: gAMA, PLTE, tRNS, bKGD. PNG wants gAMA
    // ahead of the palette, and the other two between the palette and the image data.
    std::vector<Chunk> before;
    if (c.ancillary) {
        Bytes gamma;
        put_be32(gamma, 45455);
        before.push_back({"gAMA", gamma});
    }
    // Bounds the samples drawn below. For a palette it is the number of entries, so no pixel names
    // a missing one; otherwise it stays at 2 to the power of the depth and the full range is
    // drawn.
    unsigned index_count = levels;
    if (c.color_type == kPalette) {
        index_count = c.depth == 8 ? 200 : c.depth == 4 ? 13 : levels;
        Bytes plte;
        for (unsigned i = 0; i < index_count; ++i) {
            std::array<unsigned, 3> rgb{};
            for (auto& v : rgb) {
                v = rng() % 256;
                plte.push_back(static_cast<unsigned char>(v));
            }
            png.palette.push_back(rgb);
        }
        before.push_back({"PLTE", plte});
    }

    png.samples.resize(static_cast<std::size_t>(width) * height * png.channels());
    for (auto& s : png.samples) {
        s = rng() % index_count;
    }

    if (c.transparency) {
        Bytes trns;
        if (c.color_type == kPalette) {
            // Half the entries plus one get an alpha: 101 of 200 at 8 bits, 7 of 13 at 4 bits, 3
            // of 4 at 2 bits, and both at 1 bit. Entry 0 is fully transparent, so at least one
            // alpha value is known to differ from opaque.
            for (unsigned i = 0; i < index_count / 2 + 1; ++i) {
                png.palette_alpha.push_back(static_cast<unsigned char>(i == 0 ? 0 : rng() % 256));
            }
            trns = png.palette_alpha;
        } else {
            const int n = png.channels();
            std::array<unsigned, 3> key{};
            // The first pixel's colour becomes the key and is then copied over pixels 0, 3, 6 and
            // so on. Random 16-bit colours would hardly ever repeat, and without the copies only
            // one pixel might turn out transparent.
            std::copy_n(png.pixel(0, 0), n, key.begin());
            for (int i = 0; i < width * height; i += 3) {
                std::copy_n(key.begin(), n, png.samples.begin() + i * n);
            }
            // tRNS stores 16 bits for each channel whatever the image's depth, so a 1-bit gray key
            // takes two bytes as well.
            for (int k = 0; k < n; ++k) {
                put_be16(trns, key[k]);
            }
            png.key = key;
        }
        before.push_back({"tRNS", trns});
    }
    std::vector<Chunk> after;
    if (c.ancillary) {
        Bytes background;
        // The form of bKGD depends on the colour type: a palette index, one gray value, or three
        // colour values. RGBA also gets three, as a background has no alpha. Index 1 exists in
        // each palette made here, the smallest having two entries.
        if (c.color_type == kPalette) {
            background.push_back(1);
        } else {
            for (int k = 0; k < (c.color_type == kGray ? 1 : 3); ++k) {
                put_be16(background, max / 2);
            }
        }
        before.push_back({"bKGD", background});
        // The length of 20 is given because a zero byte separates the keyword from the text and
        // would otherwise end the string after 7 characters.
        const std::string_view text("Comment\0made by hand", 20);
        after.push_back({"tEXt", Bytes(text.begin(), text.end())});
    }
    // The file is put together last, since the samples are still changed above when a key colour
    // is spread over them.
    png.file = png_file(png_ihdr(width, height, c.depth, c.color_type, c.interlaced), before,
                        zlib_stored(png_scanlines(png, c.interlaced)), after);
    return png;
}

// What reading `png` unchanged gives, worked out from its samples: BGR order, gray with alpha
// replicated into blue, green and red, a palette looked up, tRNS as alpha (but not for gray),
// 1, 2 and 4-bit gray scaled to 8 bits.
cv::Mat expected_unchanged(const PngImage& png) {
    const bool wide = png.depth == 16;
    const unsigned max = (1u << png.depth) - 1;
    const unsigned opaque = wide ? 65535 : 255;
    int channels = 1;
    switch (png.color_type) {
        case kGrayAlpha:
        case kRgba:
            channels = 4;
            break;
        case kRgb:
            // Transparency turns RGB and palette images into four channels. A gray image with a
            // key stays at one channel and its key leaves no trace in the result.
            channels = png.key ? 4 : 3;
            break;
        case kPalette:
            channels = png.palette_alpha.empty() ? 3 : 4;
            break;
        default:
            break;
    }
    cv::Mat out(png.height, png.width, CV_MAKETYPE(wide ? CV_16U : CV_8U, channels));
    for (int y = 0; y < png.height; ++y) {
        for (int x = 0; x < png.width; ++x) {
            const unsigned* s = png.pixel(x, y);
            std::array<unsigned, 4> v{};
            switch (png.color_type) {
                case kGray:
                    // The division is exact, since 255 is a multiple of 1, 3 and 15: a 2-bit
                    // sample of 2 becomes 2 * 255 / 3 = 170. Gray of 8 or 16 bits is kept as
                    // stored.
                    v[0] = png.depth < 8 ? s[0] * 255 / max : s[0];
                    break;
                case kGrayAlpha:
                    v = {s[0], s[0], s[0], s[1]};
                    break;
                case kRgb: {
                    // All three samples must equal the key at full depth; for 16-bit images a
                    // match of the high bytes alone is not enough. The alpha is filled in even for
                    // an image without a key, where the copy loop stops at three channels and
                    // leaves it out.
                    const bool keyed = png.key && s[0] == (*png.key)[0] && s[1] == (*png.key)[1] &&
                                       s[2] == (*png.key)[2];
                    v = {s[2], s[1], s[0], keyed ? 0 : opaque};
                    break;
                }
                case kRgba:
                    v = {s[2], s[1], s[0], s[3]};
                    break;
                case kPalette: {
                    const auto& rgb = png.palette[s[0]];
                    // tRNS may be shorter than the palette, and the entries past its end are
                    // opaque. At 8 bits, for instance, entries 101 to 199 have no alpha of their
                    // own.
                    const unsigned alpha =
                        s[0] < png.palette_alpha.size() ? png.palette_alpha[s[0]] : 255;
                    v = {rgb[2], rgb[1], rgb[0], alpha};
                    break;
                }
                default:
                    break;
            }
            for (int k = 0; k < channels; ++k) {
                if (wide) {
                    out.ptr<std::uint16_t>(y)[x * channels + k] = static_cast<std::uint16_t>(v[k]);
                } else {
                    out.ptr<unsigned char>(y)[x * channels + k] = static_cast<unsigned char>(v[k]);
                }
            }
        }
    }
    return out;
}

// The upper bound of cv::RNG's uniform fill is exclusive, so 65536 and 256 are what let the
// highest sample values occur.
cv::Mat random_mat(int rows, int cols, int type, std::uint64_t seed) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return m;
}

// --- BMP files written by hand -------------------------------------------------------------

struct BmpCase {
    const char* name;
    int width;
    int height;  // negative: the rows top to bottom
    int bits;
    int colors_used;  // 0: as many as the bits can index
    bool gray_palette;
    std::uint32_t header_size = 40;  // 108 and 124: BITMAPV4HEADER, BITMAPV5HEADER
    bool bitfields = false;          // BI_BITFIELDS with the usual byte masks
    bool alpha_mask = false;         // and the top byte as alpha
};

// The widths vary how rows end: 5 pixels of 24 bits take 15 bytes and one of padding, 4 pixels
// take 12 and none, and 35 pixels of 1 bit need a second group of four bytes. Entries 0 and 4 are
// also used by position, in damaged_files and sound_files, so new entries belong at the end.
const BmpCase kBmpCases[] = {
    {"24-bit bottom-up, padded rows", 5, 3, 24, 0, false},
    {"24-bit top-down, padded rows", 5, -3, 24, 0, false},
    {"24-bit one pixel", 1, 1, 24, 0, false},
    {"24-bit rows of four pixels, no padding", 4, 2, 24, 0, false},
    {"32-bit bottom-up", 4, 3, 32, 0, false},
    {"32-bit top-down", 3, -2, 32, 0, false},
    {"8-bit colour palette", 5, 3, 8, 0, false},
    {"8-bit six-colour palette", 6, 4, 8, 6, false},
    {"8-bit gray palette", 7, 3, 8, 0, true},
    {"8-bit top-down", 5, -4, 8, 0, false},
    {"4-bit palette, odd width", 7, 3, 4, 0, false},
    {"4-bit five-colour palette", 5, 2, 4, 5, false},
    {"4-bit top-down", 9, -2, 4, 0, false},
    {"1-bit colour palette", 11, 3, 1, 0, false},
    {"1-bit black and white", 9, 2, 1, 0, true},
    {"1-bit rows past 32 pixels", 35, 2, 1, 0, false},
    {"24-bit, V4 header", 5, 3, 24, 0, false, 108},
    {"24-bit, V5 header", 6, -2, 24, 0, false, 124},
    {"8-bit palette, V5 header", 5, 3, 8, 0, false, 124},
    {"4-bit palette, V4 header", 7, 2, 4, 9, false, 108},
    {"32-bit bitfields after the header", 4, 3, 32, 0, false, 40, true},
    {"32-bit bitfields, V4 header", 3, 3, 32, 0, false, 108, true},
    {"32-bit bitfields with alpha, V5 header", 5, -2, 32, 0, false, 124, true, true},
};

// The header fields that the cases vary. The defaults describe a 24-bit uncompressed image without
// a palette, so a damaged case sets its size and changes just the field it is about.
struct BmpHeader {
    std::int32_t width = 0, height = 0;
    int bits = 24;
    std::uint32_t colors_used = 0;
    std::uint32_t compression = 0;             // 0: BI_RGB, 3: BI_BITFIELDS
    std::uint32_t size = 40;                   // of the info header
    std::array<std::uint32_t, 4> masks{};      // red, green, blue, alpha: in a V4/V5 header
    std::optional<std::uint32_t> data_offset;  // past the headers and palette when unset
};

// BITMAPFILEHEADER, the info header, then `palette` (BGR0 entries, or the masks after a
// 40-byte header) and `pixels`.
Bytes bmp_file(const BmpHeader& h, const Bytes& palette, const Bytes& pixels) {
    // The file header takes 14 bytes. With a 40-byte info header and no palette the pixels start
    // at 54, a number damaged_files uses directly.
    const auto offset = static_cast<std::uint32_t>(14 + h.size + palette.size());
    Bytes out = {'B', 'M'};
    put_le32(out, static_cast<std::uint32_t>(offset + pixels.size()));
    put_le32(out, 0);
    put_le32(out, h.data_offset.value_or(offset));
    put_le32(out, h.size);
    put_le32(out, static_cast<std::uint32_t>(h.width));
    // A negative height, meaning rows from top to bottom, goes out as its two's complement bit
    // pattern.
    put_le32(out, static_cast<std::uint32_t>(h.height));
    put_le16(out, 1);
    put_le16(out, static_cast<unsigned>(h.bits));
    put_le32(out, h.compression);
    put_le32(out, static_cast<std::uint32_t>(pixels.size()));
    put_le32(out, 2835);
    put_le32(out, 2835);
    put_le32(out, h.colors_used);
    put_le32(out, 0);
    // The first 40 bytes are common to all three header sizes. The larger ones go on with the
    // masks and the colour space, and the resize fills the rest with zeros; it counts from the
    // start of the file, hence the 14.
    if (h.size > 40) {
        for (const std::uint32_t mask : h.masks) {
            put_le32(out, mask);
        }
        put_le32(out, 0x73524742);  // 'sRGB'
        out.resize(14 + h.size, 0);
    }
    return concat(concat(out, palette), pixels);
}

// A BMP of random pixels (palette indices below the palette's size) for `c`, each row's
// padding filled with bytes that are not zero.
Bytes make_bmp(const BmpCase& c, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes palette;
    // Zero above 8 bits, so that no palette is written; otherwise the entry count, which is also
    // the bound for the random indices below.
    const unsigned entries =
        c.bits <= 8 ? (c.colors_used != 0 ? static_cast<unsigned>(c.colors_used) : 1u << c.bits)
                    : 0;
    for (unsigned i = 0; i < entries; ++i) {
        if (c.gray_palette) {
            // A two-entry gray palette is black and white, 0 and 255. With 256 entries, the other
            // gray case, level i is simply i, so an index and its gray value are the same number.
            const auto level = static_cast<unsigned char>(entries == 2 ? i * 255 : i);
            palette.insert(palette.end(), {level, level, level, 0});
        } else {
            palette.insert(palette.end(),
                           {static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng()),
                            static_cast<unsigned char>(rng()), 0});
        }
    }
    const int rows = std::abs(c.height);
    const std::size_t row_bits = static_cast<std::size_t>(c.width) * c.bits;
    // Rows are rounded up to whole groups of 32 bits: 5 pixels of 24 bits are 120 bits, and (120 +
    // 31) / 32 * 4 = 16 bytes.
    const std::size_t stride = (row_bits + 31) / 32 * 4;
    Bytes pixels;
    for (int y = 0; y < rows; ++y) {
        Bytes row(stride, 0xa5);
        if (c.bits >= 24) {
            for (std::size_t i = 0; i < row_bits / 8; ++i) {
                row[i] = static_cast<unsigned char>(rng());
            }
        } else {
            // Only the bytes that hold pixels are cleared, because the indices are or-ed into
            // them. The padding after them keeps its filler, so a decoder that took it for pixels
            // would give a visibly different image.
            std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>((row_bits + 7) / 8),
                      0);
            for (int x = 0; x < c.width; ++x) {
                const unsigned index = rng() % entries;
                const std::size_t bit = static_cast<std::size_t>(x) * c.bits;
                // The leftmost pixel takes the highest bits. At 4 bits, pixel 1 starts at bit 4
                // and is shifted by 8 - 4 - 4 = 0, into the low half of byte 0.
                row[bit / 8] |= static_cast<unsigned char>(index << (8 - c.bits - bit % 8));
            }
        }
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    BmpHeader h;
    h.width = c.width;
    h.height = c.height;
    h.bits = c.bits;
    h.colors_used = static_cast<std::uint32_t>(c.colors_used);
    h.size = c.header_size;
    if (c.bitfields) {
        h.compression = 3;
        h.masks = {0x00ff0000u, 0x0000ff00u, 0x000000ffu, c.alpha_mask ? 0xff000000u : 0u};
        // A 40-byte header has no room for the masks, so they follow it in the place of the
        // palette, which is empty at 32 bits. The larger headers carry them inside, where bmp_file
        // writes them.
        if (c.header_size == 40) {
            for (int k = 0; k < 3; ++k) {
                put_le32(palette, h.masks[k]);
            }
        }
    }
    return bmp_file(h, palette, pixels);
}

// --- JPEG ----------------------------------------------------------------------------------

Bytes imencode(const char* ext, const cv::Mat& image, const std::vector<int>& params = {}) {
    Bytes out;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // give. On a failure the caller goes on with whatever is in `out`.
    EXPECT_TRUE(cv::imencode(ext, image, out, params)) << ext;
    return out;
}

// Where the frame header (SOFn) of a JPEG file starts, walking its marker segments; 0 when
// there is none.
std::size_t jpeg_frame_header(const Bytes& jpeg) {
    // Skips the two bytes of the start-of-image marker, which has no length. Each segment after it
    // starts with 0xff, a marker code and a two-byte length.
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xff) {
        const unsigned marker = jpeg[pos + 1];
        // Frame headers use the codes 0xc0 to 0xcf, except three in that range: 0xc4 announces
        // Huffman tables, 0xc8 is reserved and 0xcc sets up arithmetic coding.
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
            marker != 0xcc) {
            return pos;
        }
        // From the start of a scan on, the bytes are coded data and no longer a chain of segments,
        // so the walk cannot go further.
        if (marker == 0xda) {
            return 0;
        }
        // The stored length counts its own two bytes but not the two of the marker: a segment of
        // length 16 moves the position by 18.
        pos += 2 + (static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    }
    return 0;
}

// Where the entropy-coded data of a JPEG file's first scan starts; 0 when it has none.
std::size_t jpeg_scan_start(const Bytes& jpeg) {
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xff) {
        const std::size_t length = static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        if (jpeg[pos + 1] == 0xda) {
            // The scan marker has a header segment of its own, and the coded data begins right
            // after it.
            return pos + 2 + length;
        }
        pos += 2 + length;
    }
    return 0;
}

// `jpeg` with the size its frame header claims changed.
Bytes jpeg_claiming(Bytes jpeg, unsigned width, unsigned height) {
    const std::size_t sof = jpeg_frame_header(jpeg);
    EXPECT_NE(sof, 0u);
    // EXPECT does not stop the function, so the writes are guarded: with a position of 0 they
    // would land in whatever the file begins with.
    if (sof != 0) {
        // In a frame header the marker, the length and the precision take 5 bytes, then come the
        // height and the width, high byte first. The coded data stays as it was, so only the
        // claimed size is wrong.
        jpeg[sof + 5] = static_cast<unsigned char>(height >> 8);
        jpeg[sof + 6] = static_cast<unsigned char>(height);
        jpeg[sof + 7] = static_cast<unsigned char>(width >> 8);
        jpeg[sof + 8] = static_cast<unsigned char>(width);
    }
    return jpeg;
}

// Gradients and ripples: content JPEG keeps well at a high quality.
cv::Mat smooth_mat(int rows, int cols, int channels) {
    cv::Mat m(rows, cols, CV_8UC(channels));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            for (int c = 0; c < channels; ++c) {
                // The two waves add at most 60 + 50 to 128, so values stay between 18 and 238 and
                // nothing is clipped. `c` shifts the waves, which makes the channels differ from
                // each other.
                const double v = 128 + 60 * std::sin(x / 6.0 + c) + 50 * std::cos(y / 5.0 - c);
                m.ptr<unsigned char>(y)[x * channels + c] = cv::saturate_cast<unsigned char>(v);
            }
        }
    }
    return m;
}

// The mean over all samples, with the channels laid side by side. Both images must have the same
// type and size, or cv::absdiff throws.
double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::mean(diff.reshape(1))[0];
}

// --- Allocation watch ----------------------------------------------------------------------

// Stands in for cv::Mat's allocator while alive: notes the largest image asked for and
// refuses any larger than `limit` bytes (as a system out of memory would).
class MatAllocationWatch : public cv::MatAllocator {
  public:
    // Remembers the allocator in use before taking its place; the requests that pass are handed on
    // to it, and the destructor puts it back. Two watches alive at once would have to end in the
    // reverse of their starting order.
    explicit MatAllocationWatch(double limit)
        : limit_(limit), previous_(cv::Mat::getDefaultAllocator()) {
        cv::Mat::setDefaultAllocator(this);
    }
    ~MatAllocationWatch() override { cv::Mat::setDefaultAllocator(previous_); }
    // A copy would not be installed as the allocator, yet its destructor would still put the old
    // one back, ending the watch early.
    MatAllocationWatch(const MatAllocationWatch&) = delete;
    MatAllocationWatch& operator=(const MatAllocationWatch&) = delete;

    double largest() const { return largest_; }
    void reset() { largest_ = 0; }

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        // Counted as a double because the sizes of interest do not fit in 32 bits: 100000 x 100000
        // pixels of 8 bytes are 80,000,000,000 bytes.
        double bytes = static_cast<double>(CV_ELEM_SIZE(type));
        for (int i = 0; i < dims; ++i) {
            bytes *= sizes[i];
        }
        // Noted before the refusal, so a request that is turned down still shows up in largest().
        largest_ = std::max(largest_, bytes);
        // With `data` given, the Mat only wraps memory that already exists, so such a request is
        // measured but not refused.
        if (data == nullptr && bytes > limit_) {
            throw std::bad_alloc();
        }
        return previous_->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData* data, cv::AccessFlag flags,
                  cv::UMatUsageFlags usage) const override {
        return previous_->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData* data) const override { previous_->deallocate(data); }

  private:
    double limit_;
    cv::MatAllocator* previous_;
    // Mutable because cv::MatAllocator declares allocate as const, and that is where the largest
    // request is noted.
    mutable double largest_ = 0;
};

// ===========================================================================================

TEST(PngDecode, EveryColourTypeDepthAndTransparencyMatchesOpenCv) {
    std::uint32_t seed = 1;
    for (const PngCase& c : kPngCases) {
        // 7x5 is small yet awkward: rows of 1, 2 and 4-bit samples end inside a byte, and each of
        // the seven Adam7 passes has at least one pixel. In a 4x4 image the second and third would
        // be empty.
        const PngImage png = make_png(c, 7, 5, seed++);
        for (const DecodeMode mode : kModes) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode_name(mode));
            EXPECT_TRUE(same_image(decode(png.file, mode), reference(png.file, mode)));
        }
    }
}

TEST(PngDecode, UnchangedKeepsTheStoredSamples) {
    std::uint32_t seed = 100;
    for (const PngCase& c : kPngCases) {
        SCOPED_TRACE(c.name);
        const PngImage png = make_png(c, 7, 5, seed++);
        // The expected image is worked out from the samples put into the file and not by OpenCV,
        // so a mistake that both decoders shared would still show here.
        EXPECT_TRUE(same_image(decode(png.file, DecodeMode::Unchanged), expected_unchanged(png)));
    }
}

TEST(PngDecode, OpenCvsOwnPngsMatchOpenCv) {
    const int types[] = {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4};
    // OpenCV's default, no compression at all, and the strongest with the RLE strategy.
    const std::vector<int> params[] = {
        {},
        {cv::IMWRITE_PNG_COMPRESSION, 0},
        {cv::IMWRITE_PNG_COMPRESSION, 9, cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_RLE},
    };
    std::uint64_t seed = 7;
    for (const int type : types) {
        for (const auto& p : params) {
            const cv::Mat image = random_mat(6, 9, type, seed++);
            const Bytes file = imencode(".png", image, p);
            for (const DecodeMode mode : kModes) {
                // The number of parameters, 0, 2 or 4, tells the three compression settings apart
                // in a failure message.
                SCOPED_TRACE(cv::typeToString(type) + ", " + std::to_string(p.size()) +
                             " parameters, " + mode_name(mode));
                EXPECT_TRUE(same_image(decode(file, mode), reference(file, mode)));
            }
            // PNG is lossless, so reading the file unchanged must also give back the very image
            // that was encoded.
            EXPECT_TRUE(same_image(decode(file, DecodeMode::Unchanged), image));
        }
    }
}

TEST(JpegDecode, MatchesOpenCvExactly) {
    struct JpegCase {
        const char* name;
        int channels, width, height;
        std::vector<int> params;
    };
    // Sizes such as 33x17 are not multiples of the 8x8 blocks, so the blocks at the right and
    // bottom edges reach past the image and their surplus has to be dropped.
    const JpegCase cases[] = {
        {"colour", 3, 16, 16, {cv::IMWRITE_JPEG_QUALITY, 90}},
        {"colour, odd size", 3, 33, 17, {cv::IMWRITE_JPEG_QUALITY, 75}},
        {"gray", 1, 17, 9, {cv::IMWRITE_JPEG_QUALITY, 90}},
        {"colour progressive", 3, 24, 20, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"gray progressive", 1, 20, 13, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"colour, restart markers", 3, 40, 24, {cv::IMWRITE_JPEG_RST_INTERVAL, 2}},
        {"colour, optimised Huffman tables", 3, 19, 21, {cv::IMWRITE_JPEG_OPTIMIZE, 1}},
        {"colour, one pixel", 3, 1, 1, {}},
    };
    std::uint64_t seed = 21;
    for (const JpegCase& c : cases) {
        cv::Mat image = smooth_mat(c.height, c.width, c.channels);
        // Noise of up to about a quarter of the range on top of the gradients gives the blocks
        // fine detail to code. Mat sums saturate, so bright spots stop at 255 and do not wrap.
        image += random_mat(c.height, c.width, image.type(), seed++) / 4;
        const Bytes file = imencode(".jpg", image, c.params);
        for (const DecodeMode mode : kModes) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode_name(mode));
            // Compared without tolerance although JPEG is lossy: the loss happens when encoding,
            // and both sides decode the same bytes.
            EXPECT_TRUE(same_image(decode(file, mode), reference(file, mode)));
        }
    }
}

TEST(JpegEncode, DecodesCloseToTheInputAsABaselineFile) {
    const cv::Mat images[] = {smooth_mat(16, 16, 3), smooth_mat(17, 33, 3), smooth_mat(9, 23, 1),
                              smooth_mat(1, 1, 3),
                              // a view into a wider image: rows not back to back
                              smooth_mat(30, 40, 3)(cv::Rect(5, 3, 21, 17))};
    for (const cv::Mat& image : images) {
        SCOPED_TRACE(cv::typeToString(image.type()) + " " + std::to_string(image.cols) + "x" +
                     std::to_string(image.rows));
        const auto jpeg = encode_jpeg(image, 95);
        ASSERT_TRUE(jpeg.has_value());
        const std::size_t sof = jpeg_frame_header(*jpeg);
        ASSERT_NE(sof, 0u);
        // 0xc0 marks a baseline frame; a progressive one would carry 0xc2.
        EXPECT_EQ((*jpeg)[sof + 1], 0xc0) << "not a baseline frame";
        const cv::Mat back = cv::imdecode(*jpeg, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), image.type());
        ASSERT_EQ(back.size(), image.size());
        // An exact match cannot be asked of a lossy format. An average of 2 levels out of 255
        // leaves room for quality 95, but not for swapped channels or shifted rows.
        EXPECT_LT(mean_abs_diff(back, image), 2.0);
    }
}

TEST(JpegEncode, QualityIsClampedToOneToAHundredAndHonoured) {
    const cv::Mat image = smooth_mat(32, 48, 3);
    const auto lowest = encode_jpeg(image, 1);
    const auto highest = encode_jpeg(image, 100);
    ASSERT_TRUE(lowest && highest);
    // A quality outside the range must give the same bytes as the nearest end of it. The size and
    // error comparisons further down then show that the two ends really differ, which equal output
    // for any quality would not.
    EXPECT_EQ(encode_jpeg(image, 0), lowest);
    EXPECT_EQ(encode_jpeg(image, -40), lowest);
    EXPECT_EQ(encode_jpeg(image, 101), highest);
    EXPECT_EQ(encode_jpeg(image, 1000), highest);
    EXPECT_LT(lowest->size(), highest->size());
    EXPECT_GT(mean_abs_diff(cv::imdecode(*lowest, cv::IMREAD_UNCHANGED), image),
              mean_abs_diff(cv::imdecode(*highest, cv::IMREAD_UNCHANGED), image));
}

// The types encode_png takes: 8 or 16 bits with one, three or four channels.
const int kPngTypes[] = {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4};

// Images neither encoder takes (2, 5 channels; other depths; empty; three dimensions).
std::vector<std::pair<std::string, cv::Mat>> unencodable_images() {
    const int sizes3d[] = {2, 3, 4};
    return {
        {"empty", cv::Mat()},
        {"empty 8UC3", cv::Mat(0, 0, CV_8UC3)},
        {"8UC2", cv::Mat(4, 5, CV_8UC2, cv::Scalar::all(9))},
        {"16UC2", cv::Mat(4, 5, CV_16UC2, cv::Scalar::all(9))},
        {"8UC(5)",
         [] {
             // cv::Scalar holds only four values, so five channels are filled through the data
             // pointer. A newly made Mat has its rows back to back, which lets one fill cover it.
             cv::Mat m(4, 5, CV_8UC(5));
             std::fill(m.data, m.data + m.total() * m.elemSize(), static_cast<unsigned char>(9));
             return m;
         }()},
        {"8SC1", cv::Mat(4, 5, CV_8SC1, cv::Scalar::all(9))},
        {"16SC3", cv::Mat(4, 5, CV_16SC3, cv::Scalar::all(9))},
        {"32SC1", cv::Mat(4, 5, CV_32SC1, cv::Scalar::all(9))},
        {"32FC1", cv::Mat(4, 5, CV_32FC1, cv::Scalar::all(0.5))},
        {"32FC3", cv::Mat(4, 5, CV_32FC3, cv::Scalar::all(0.5))},
        {"64FC1", cv::Mat(4, 5, CV_64FC1, cv::Scalar::all(0.5))},
        {"three dimensions", cv::Mat(3, sizes3d, CV_8UC1, cv::Scalar::all(9))},
    };
}

TEST(JpegEncode, RefusesImagesOtherThan8BitGrayOrBgr) {
    auto images = unencodable_images();
    // Three types that encode_png accepts but JPEG has to refuse, so they cannot be in the shared
    // list.
    images.emplace_back("8UC4", cv::Mat(4, 5, CV_8UC4, cv::Scalar::all(9)));
    images.emplace_back("16UC1", cv::Mat(4, 5, CV_16UC1, cv::Scalar::all(9)));
    images.emplace_back("16UC3", cv::Mat(4, 5, CV_16UC3, cv::Scalar::all(9)));
    for (const auto& [name, image] : images) {
        EXPECT_EQ(encode_jpeg(image, 90), std::nullopt) << name;
    }
}

TEST(PngEncode, EachSupportedTypeComesBackExactly) {
    const cv::Size sizes[] = {{1, 1}, {7, 5}, {300, 2}, {2, 300}};
    std::uint64_t seed = 50;
    for (const int type : kPngTypes) {
        std::vector<cv::Mat> images;
        for (const cv::Size size : sizes) {
            images.push_back(random_mat(size.height, size.width, type, seed++));
        }
        // a view into a wider image: rows not back to back
        images.push_back(random_mat(20, 30, type, seed++)(cv::Rect(3, 4, 11, 9)));
        for (const cv::Mat& image : images) {
            SCOPED_TRACE(cv::typeToString(type) + " " + std::to_string(image.cols) + "x" +
                         std::to_string(image.rows));
            const auto png = encode_png(image);
            ASSERT_TRUE(png.has_value());
            // Checked with OpenCV and with the codec's own decoder: its encoder and decoder could
            // agree on the same mistake, while OpenCV's reading would give it away.
            EXPECT_TRUE(same_image(cv::imdecode(*png, cv::IMREAD_UNCHANGED), image));
            EXPECT_TRUE(same_image(decode(*png, DecodeMode::Unchanged), image));
        }
    }
}

TEST(PngEncode, RefusesOtherImages) {
    for (const auto& [name, image] : unencodable_images()) {
        EXPECT_EQ(encode_png(image), std::nullopt) << name;
    }
}

TEST(BmpDecode, ColourMatchesOpenCv) {
    std::uint32_t seed = 300;
    for (const BmpCase& c : kBmpCases) {
        SCOPED_TRACE(c.name);
        const Bytes file = make_bmp(c, seed++);
        EXPECT_TRUE(
            same_image(decode(file, DecodeMode::Color), reference(file, DecodeMode::Color)));
    }
}

TEST(BmpDecode, GrayAndUnchangedAgreeWithTheColourImage) {
    std::uint32_t seed = 400;
    for (const BmpCase& c : kBmpCases) {
        SCOPED_TRACE(c.name);
        const Bytes file = make_bmp(c, seed++);
        const cv::Mat color = decode(file, DecodeMode::Color);
        ASSERT_FALSE(color.empty());
        // A gray palette's levels come through as they are; colours as OpenCV turns them to
        // gray, give or take a rounding.
        const cv::Mat gray = decode(file, DecodeMode::Gray);
        // With a gray palette the three colour channels are equal, so channel 0 is the gray level
        // itself. The match is exact here, as a weighted sum of the channels must not shift a
        // level by rounding.
        if (c.gray_palette) {
            cv::Mat levels;
            cv::extractChannel(color, levels, 0);
            EXPECT_TRUE(same_image(gray, levels));
        }
        EXPECT_TRUE(same_image(gray, reference(file, DecodeMode::Gray), 1));
        // Unchanged: the gray or colour image, or that colour with the file's alpha.
        const cv::Mat unchanged = decode(file, DecodeMode::Unchanged);
        if (c.alpha_mask) {
            EXPECT_TRUE(same_image(unchanged, reference(file, DecodeMode::Unchanged)));
        } else {
            // The codec may return one channel or three for a file without alpha, so the channel
            // count picks the image to compare with.
            EXPECT_TRUE(same_image(unchanged, unchanged.channels() == 1 ? gray : color));
        }
    }
}

// The largest images taken, and one more column, row or pixel refused, all complete files.
TEST(DecodeLimits, SidesAndPixelCountUpToTheLimitsAreReadAndNoMore) {
    // The division rounds down, so this many rows of kMaxSide pixels stay within kMaxPixels and
    // one more row goes over, even if the limits do not divide evenly.
    const int rows_at_limit = static_cast<int>(kMaxPixels / kMaxSide);
    // 1-bit gray PNG and BMP: one pixel set, the first of the last row.
    const auto one_bit_png = [](int width, int height) {
        // One byte for the filter type, then eight pixels to a byte. One bit per pixel keeps the
        // file of the largest image eight times smaller than 8-bit gray would.
        const std::size_t stride = 1 + (static_cast<std::size_t>(width) + 7) / 8;
        Bytes rows(stride * height, 0);  // filter type None, all black
        // The + 1 steps over the row's filter byte; 0x80 is the leftmost of the eight pixels.
        rows[stride * (height - 1) + 1] = 0x80;
        return png_file(png_ihdr(width, height, 1, kGray, false), {}, zlib_stored(rows));
    };
    const auto one_bit_bmp = [](int width, int height) {
        const std::size_t stride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
        Bytes pixels(stride * height, 0);
        pixels[0] = 0x80;  // bottom-up: the last row comes first
        BmpHeader h;
        h.width = width;
        h.height = height;
        h.bits = 1;
        // The palette is black, then white, so a set bit reads as 255, as it does in the 1-bit
        // PNG.
        return bmp_file(h, {0, 0, 0, 0, 255, 255, 255, 0}, pixels);
    };
    struct LimitCase {
        std::string name;
        Bytes file;
        bool taken;
        bool one_pixel_set = false;  // the 1-bit files above
    };
    const cv::Mat line(1, kMaxSide, CV_8UC1, cv::Scalar(200));
    const cv::Mat longer_line(1, kMaxSide + 1, CV_8UC1, cv::Scalar(200));
    std::vector<LimitCase> cases = {
        {"PNG as wide as allowed", imencode(".png", line), true},
        {"PNG as tall as allowed", imencode(".png", line.t()), true},
        {"PNG a column wider", imencode(".png", longer_line), false},
        {"PNG a row taller", imencode(".png", longer_line.t()), false},
        {"PNG of as many pixels as allowed", one_bit_png(kMaxSide, rows_at_limit), true, true},
        {"PNG of a row more", one_bit_png(kMaxSide, rows_at_limit + 1), false},
        {"BMP as wide as allowed", one_bit_bmp(kMaxSide, 1), true},
        {"BMP as tall as allowed", one_bit_bmp(1, kMaxSide), true},
        {"BMP a column wider", one_bit_bmp(kMaxSide + 1, 1), false},
        {"BMP a row taller", one_bit_bmp(1, kMaxSide + 1), false},
        {"BMP of as many pixels as allowed", one_bit_bmp(kMaxSide, rows_at_limit), true, true},
        {"BMP of a row more", one_bit_bmp(kMaxSide, rows_at_limit + 1), false},
    };
    cases.push_back({"JPEG as wide as allowed", imencode(".jpg", line), true});
    cases.push_back({"JPEG as tall as allowed", imencode(".jpg", line.t()), true});
    cases.push_back({"JPEG a column wider", imencode(".jpg", longer_line), false});
    cases.push_back({"JPEG a row taller", imencode(".jpg", longer_line.t()), false});
    cases.push_back(
        {"JPEG of a row more than the pixels allowed",
         imencode(".jpg", cv::Mat(rows_at_limit + 1, kMaxSide, CV_8UC1, cv::Scalar(90))), false});
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat gray = decode(c.file, DecodeMode::Gray);
        // A refused file has no reference image here: these files are complete, and the limit
        // belongs to this codec, so only the empty result is checked.
        if (!c.taken) {
            EXPECT_TRUE(gray.empty());
            continue;
        }
        const cv::Mat expected = reference(c.file, DecodeMode::Gray);
        EXPECT_TRUE(same_image(gray, expected));
        if (c.one_pixel_set) {
            ASSERT_EQ(gray.size(), cv::Size(kMaxSide, rows_at_limit));
            // Both formats must put the white pixel in the last row, although the BMP stores that
            // row first. The count after it shows that no other pixel was set, as a wrong stride
            // would cause.
            EXPECT_EQ(gray.at<unsigned char>(rows_at_limit - 1, 0), 255);
            EXPECT_EQ(cv::countNonZero(gray), 1);
        }
    }
}

// A named file. sound_files uses the same type for files that are whole.
struct DamagedCase {
    std::string name;
    Bytes bytes;
};

std::vector<DamagedCase> damaged_files() {
    std::vector<DamagedCase> cases;
    const auto add = [&](std::string name, Bytes bytes) {
        cases.push_back({std::move(name), std::move(bytes)});
    };
    const Bytes noise = random_bytes(1024, 99);
    add("no bytes", {});
    add("one byte", {0x89});
    add("random bytes", noise);
    add("zeros", Bytes(512, 0));

    // PNG
    const PngImage good = make_png({"RGB", kRgb, 8, false, false, false}, 7, 5, 5);
    const Bytes& png = good.file;
    const Bytes signature = prefix(png, 8);
    const Bytes rows = png_scanlines(good, false);
    add("PNG signature then random bytes", concat(signature, noise));
    // The cuts fall after the signature, before IHDR's data, before its CRC, before the first
    // IDAT, inside that chunk's data, at half the file, before the 12-byte IEND chunk, and one
    // byte short of the end.
    for (const std::size_t size :
         {std::size_t{8}, std::size_t{16}, std::size_t{29}, std::size_t{33}, std::size_t{45},
          png.size() / 2, png.size() - 12, png.size() - 1}) {
        add("PNG cut to " + std::to_string(size) + " of " + std::to_string(png.size()) + " bytes",
            prefix(png, size));
    }
    Bytes bad_crc = png;
    bad_crc[32] ^= 0x01;  // IHDR's CRC
    add("PNG with a wrong IHDR CRC", bad_crc);
    bad_crc = png;
    // 33 is where the chunk starts and 8 skips its length and type, so the fourth data byte
    // changes while the stored CRC does not.
    bad_crc[33 + 8 + 3] ^= 0x40;  // the first IDAT's data
    add("PNG with a wrong IDAT CRC", bad_crc);
    const Bytes ihdr = png_ihdr(7, 5, 8, kRgb, false);
    // png_file works out correct lengths and CRCs for these chunks, so the damage shows only when
    // the stream is inflated.
    add("PNG whose deflate stream is damaged",
        png_file(ihdr, {}, concat({0x78, 0x01, 0x07}, random_bytes(40, 3))));
    // The header asks for 6 rows of 1 + 7 * 3 = 22 bytes, 132 in all, but the stream ends properly
    // after 5 rows, at 110.
    add("PNG with fewer rows than its header",
        png_file(png_ihdr(7, 6, 8, kRgb, false), {}, zlib_stored(rows)));
    Bytes bad_filter = rows;
    // Rows are 22 bytes long, so the third one begins at 44. PNG defines the filter types 0 to 4
    // only.
    bad_filter[2 * (1 + 7 * 3)] = 9;  // the third row's filter type
    add("PNG with an unknown row filter", png_file(ihdr, {}, zlib_stored(bad_filter)));
    add("PNG of width 0", png_file(png_ihdr(0, 5, 8, kRgb, false), {}, zlib_stored(rows)));
    add("PNG of height 0", png_file(png_ihdr(7, 0, 8, kRgb, false), {}, zlib_stored(rows)));
    // This and the next two are pairs of colour type and depth that PNG does not define. Their
    // chunks are otherwise sound, so the refusal has to come from reading IHDR.
    add("PNG of 3-bit gray", png_file(png_ihdr(7, 5, 3, kGray, false), {}, zlib_stored(rows)));
    add("PNG of colour type 1", png_file(png_ihdr(7, 5, 8, 1, false), {}, zlib_stored(rows)));
    add("PNG of 4-bit RGB", png_file(png_ihdr(7, 5, 4, kRgb, false), {}, zlib_stored(rows)));
    add("PNG of interlace method 2", [&] {
        Bytes h = ihdr;
        h[12] = 2;
        return png_file(h, {}, zlib_stored(rows));
    }());
    // The stream holds all 5 rows of 8 bytes, and the only thing amiss is the absent PLTE chunk.
    add("PNG palette image without a palette",
        png_file(png_ihdr(7, 5, 8, kPalette, false), {}, zlib_stored(Bytes(5 * 8, 0))));
    {
        // Keeps the signature and IHDR, then writes a new length of almost 2^31 in front of the
        // original type and data. Following that length without comparing it with the file would
        // lead far outside the buffer.
        Bytes cut = prefix(png, 33);
        put_be32(cut, 0x7ffffff0);
        cut.insert(cut.end(), {'I', 'D', 'A', 'T'});
        cut.insert(cut.end(), png.begin() + 41, png.end());
        add("PNG whose IDAT runs past the end", cut);
    }
    // 100000 * 100000 is 10,000,000,000, more than 32 bits can hold, so a size worked out in
    // 32-bit arithmetic would wrap to a smaller number. The file itself contains only a few small
    // rows.
    add("PNG claiming 100000x100000 gray pixels",
        png_file(png_ihdr(100000, 100000, 8, kGray, false), {}, zlib_stored(rows)));
    add("PNG claiming 100000x100000 RGBA 16-bit pixels",
        png_file(png_ihdr(100000, 100000, 16, kRgba, false), {}, zlib_stored(rows)));
    add("PNG claiming 30000x30000 pixels",
        png_file(png_ihdr(30000, 30000, 8, kRgb, false), {}, zlib_stored(rows)));
    add("PNG claiming 2^31-1 columns",
        png_file(png_ihdr(0x7fffffff, 1, 8, kGray, false), {}, zlib_stored(rows)));

    // BMP
    const Bytes bmp = make_bmp(kBmpCases[0], 11);
    add("BM then random bytes", concat({'B', 'M'}, noise));
    // The 5x3 image takes 54 + 3 * 16 = 102 bytes. The cuts fall after the letters, after the file
    // header, inside the info header, before the pixels and in the second row. The last drops 3
    // bytes, as losing one would remove only a padding byte.
    for (const std::size_t size : {std::size_t{2}, std::size_t{14}, std::size_t{30},
                                   std::size_t{54}, std::size_t{54 + 24}, bmp.size() - 3}) {
        add("BMP cut to " + std::to_string(size) + " of " + std::to_string(bmp.size()) + " bytes",
            prefix(bmp, size));
    }
    const Bytes bmp_pixels(bmp.begin() + 54, bmp.end());
    // Builds a 24-bit 5x3 file around the pixels taken from `bmp`, after `change` has altered the
    // header; only the altered field makes the file wrong.
    const auto bmp_with = [&](auto change) {
        BmpHeader h;
        h.width = 5;
        h.height = 3;
        change(h);
        return bmp_file(h, {}, bmp_pixels);
    };
    add("BMP claiming 100000x100000 pixels", bmp_with([](BmpHeader& h) {
            h.width = 100000;
            h.height = 100000;
        }));
    add("BMP claiming 100000x100000 pixels top-down", bmp_with([](BmpHeader& h) {
            h.width = 100000;
            h.height = -100000;
        }));
    add("BMP claiming 30000x30000 pixels", bmp_with([](BmpHeader& h) {
            h.width = 30000;
            h.height = 30000;
        }));
    add("BMP claiming 2^31-1 columns", bmp_with([](BmpHeader& h) { h.width = 0x7fffffff; }));
    // The most negative 32-bit number has no positive counterpart, so turning this height into a
    // row count by negating it would overflow.
    add("BMP whose height is the most negative",
        bmp_with([](BmpHeader& h) { h.height = INT32_MIN; }));
    add("BMP whose pixels start past the end",
        bmp_with([](BmpHeader& h) { h.data_offset = 100000; }));
    // Adding the 48 bytes of pixels to this offset in 32 bits would wrap round to 47, which looks
    // as if it lay inside the file.
    add("BMP whose pixels start at 2^32-1",
        bmp_with([](BmpHeader& h) { h.data_offset = 0xffffffffu; }));
    {
        Bytes long_header = bmp;
        // Bytes 14 and 15 are the low half of the info header's size: 0x03e8 is 1000, while the
        // whole file has 102 bytes.
        long_header[14] = 0xe8;  // an info header of 1000 bytes
        long_header[15] = 0x03;
        add("BMP whose info header runs past the end", long_header);
    }
    add("BMP of width 0", bmp_with([](BmpHeader& h) { h.width = 0; }));
    add("BMP of height 0", bmp_with([](BmpHeader& h) { h.height = 0; }));
    add("BMP of negative width", bmp_with([](BmpHeader& h) { h.width = -5; }));
    add("BMP of 7 bits a pixel", bmp_with([](BmpHeader& h) { h.bits = 7; }));

    // JPEG
    cv::Mat speckled = smooth_mat(32, 32, 3);
    // The noise makes the coded data long enough for the cuts below; the check on `scan` that
    // follows demands more than 100 bytes after the scan's start.
    speckled += random_mat(32, 32, CV_8UC3, 8) / 2;
    const Bytes jpeg = imencode(".jpg", speckled);
    const std::size_t scan = jpeg_scan_start(jpeg);
    EXPECT_LT(scan + 100, jpeg.size());
    add("JPEG SOI then random bytes", concat({0xff, 0xd8, 0xff}, noise));
    add("JPEG SOI then EOI", {0xff, 0xd8, 0xff, 0xd9});
    // The later cuts leave a sound frame header and part of the coded data. A decoder could fill
    // in the rest, but the test expects no image at all, even when only the last 10 bytes are
    // gone.
    for (const std::size_t size : {std::size_t{2}, std::size_t{3}, std::size_t{20}, scan - 1,
                                   scan + 10, (scan + jpeg.size()) / 2, jpeg.size() - 10}) {
        add("JPEG cut to " + std::to_string(size) + " of " + std::to_string(jpeg.size()) + " bytes",
            prefix(jpeg, size));
    }
    // JPEG stores each side in 16 bits, so 65000 is a size the format itself allows.
    add("JPEG claiming 65000x65000 pixels", jpeg_claiming(jpeg, 65000, 65000));
    add("JPEG claiming 30000x30000 pixels", jpeg_claiming(jpeg, 30000, 30000));
    add("JPEG claiming width 0", jpeg_claiming(jpeg, 0, 16));
    return cases;
}

TEST(DecodeDamaged, GivesAnEmptyImageWithoutALargeAllocation) {
    const std::vector<DamagedCase> cases = damaged_files();
    // Installed only after the files are made, because making them allocates Mats too. 64 MiB is
    // far above what the small images need and far below the claimed ones: 30000x30000 pixels take
    // 900,000,000 bytes in gray alone.
    MatAllocationWatch watch(64.0 * 1024 * 1024);
    for (const DamagedCase& c : cases) {
        for (const DecodeMode mode : kModes) {
            SCOPED_TRACE(c.name + ", " + mode_name(mode));
            watch.reset();
            const cv::Mat image = decode(c.bytes, mode);
            EXPECT_TRUE(image.empty()) << cv::typeToString(image.type()) << " " << image.size;
            // Looks at what was asked for, so a decoder that tried a huge image, was refused and
            // then returned an empty one still fails.
            EXPECT_LT(watch.largest(), 64.0 * 1024 * 1024);
        }
    }
}

// Headers odd rather than broken: read or refused, but read only within the file (which the
// asan preset's run of this case checks).
TEST(DecodeDamaged, OddBmpHeadersAreReadWithinTheFileOrRefused) {
    const auto bmp = [](std::uint32_t colors_used, int bits, std::optional<std::uint32_t> offset) {
        BmpHeader h;
        h.width = 64;
        h.height = 64;
        h.bits = bits;
        h.colors_used = colors_used;
        h.data_offset = offset;
        // The palette written has all 2^bits entries, whatever number the header claims. With 1000
        // colours claimed at 8 bits, 4000 bytes of palette would reach past the 1024 present and
        // into the pixels.
        const Bytes palette = random_bytes(4 * (std::size_t{1} << bits), 17);
        return bmp_file(h, palette, random_bytes(64 * 64 * bits / 8, 18));
    };
    const std::pair<const char*, Bytes> cases[] = {
        {"8-bit, 1000 colours used", bmp(1000, 8, std::nullopt)},
        {"8-bit, 2^32-1 colours used", bmp(0xffffffffu, 8, std::nullopt)},
        {"4-bit, 2 colours used but indices up to 15", bmp(2, 4, std::nullopt)},
        {"8-bit, pixels at offset 0", bmp(0, 8, 0)},
    };
    for (const auto& [name, file] : cases) {
        for (const DecodeMode mode : kModes) {
            SCOPED_TRACE(std::string(name) + ", " + mode_name(mode));
            const cv::Mat image = decode(file, mode);
            // Either outcome passes; an image that is returned only has to have the header's size
            // and 8-bit samples.
            if (!image.empty()) {
                EXPECT_EQ(image.size(), cv::Size(64, 64));
                EXPECT_EQ(image.depth(), CV_8U);
            }
        }
    }
}

// The files of the other cases, complete.
std::vector<DamagedCase> sound_files() {
    // The entry called "random bytes" is not an image. The tests below recognise it by that name,
    // so renaming it here means renaming it there.
    std::vector<DamagedCase> files = {
        {"PNG", make_png(kPngCases[std::size(kPngCases) - 1], 7, 5, 3).file},
        {"BMP", make_bmp(kBmpCases[4], 4)},
        {"random bytes", random_bytes(300, 5)},
    };
    files.push_back({"JPEG", imencode(".jpg", smooth_mat(16, 16, 3))});
    return files;
}

TEST(DecodeInput, BothOverloadsGiveTheSameImage) {
    for (const auto& [name, file] : sound_files()) {
        for (const DecodeMode mode : kModes) {
            SCOPED_TRACE(name + ", " + mode_name(mode));
            const cv::Mat from_span = decode(std::span<const unsigned char>(file), mode);
            // The length is passed along because the files contain zero bytes, at which a plain C
            // string would end.
            const cv::Mat from_text = decode(
                std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), mode);
            if (name == "random bytes") {
                EXPECT_TRUE(from_span.empty());
                EXPECT_TRUE(from_text.empty());
            } else {
                EXPECT_TRUE(same_image(from_text, from_span));
            }
        }
    }
}

// A file in the middle of a larger buffer: its span's end is the end of the file, whatever
// lies after it in memory.
TEST(DecodeInput, ReadsNothingOutsideItsSpan) {
    for (const auto& [name, file] : sound_files()) {
        // Random bytes give no reference image to compare with.
        if (name == "random bytes") {
            continue;
        }
        SCOPED_TRACE(name);
        // The 13 bytes in front move the file off an even address within the buffer. Reading past
        // the span stays inside this allocation, so a memory checker would not notice it; the
        // truncated read below shows it by its result.
        const Bytes buffer = concat(concat(random_bytes(13, 1), file), random_bytes(64, 2));
        const std::span<const unsigned char> whole(buffer.data() + 13, file.size());
        EXPECT_TRUE(same_image(decode(whole, DecodeMode::Unchanged),
                               reference(file, DecodeMode::Unchanged)));
        // The same file less its last 10 bytes, with those bytes still in memory after it.
        EXPECT_TRUE(decode(whole.first(file.size() - 10), DecodeMode::Unchanged).empty());
    }
}

// The file holds exactly the encoded bytes (a folder with Chinese characters and spaces
// included), which read back as the image; an image PNG cannot hold, or a folder that does not
// exist, writes nothing.
TEST(PngFile, WritesTheEncodedBytesOrNothingAndReadsThemBack) {
    const korvane::testing::TempDir dir;
    const std::filesystem::path folder = dir.path() / korvane::path_from_utf8("图片 目录");
    // Creates only this folder. "missing" further down is left out on purpose, so that writing
    // into it has to fail.
    std::filesystem::create_directories(folder);
    const cv::Mat image = smooth_mat(9, 7, 3);
    const std::filesystem::path file = folder / "frame.png";
    ASSERT_TRUE(write_png_file(file, image));
    const std::optional<std::vector<unsigned char>> png = encode_png(image);
    ASSERT_TRUE(png.has_value());
    // Encoding the image a second time must give the same bytes, so the file can be compared with
    // encode_png's result directly.
    EXPECT_EQ(korvane::testing::read_file(file),
              std::string(reinterpret_cast<const char*>(png->data()), png->size()));

    const std::filesystem::path refused = folder / "float.png";
    EXPECT_FALSE(write_png_file(refused, cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5))));
    // The refusal must not leave even an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(refused));
    EXPECT_FALSE(write_png_file(folder / "missing" / "frame.png", image));

    // And read back through the same path functions; a missing file reads as no image.
    EXPECT_TRUE(same_image(read_image_file(file, DecodeMode::Unchanged), image));
    // A path that cannot be read gives an empty image, the same answer as for damaged bytes, and
    // not an exception.
    EXPECT_TRUE(read_image_file(folder / "missing.png", DecodeMode::Color).empty());
}

}  // namespace
}  // namespace korvane::imaging
