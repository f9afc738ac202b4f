// PNG through libpng, JPEG through libjpeg, BMP read here. libpng and libjpeg report errors
// by longjmp: every function below that calls setjmp keeps its state in objects its caller
// owns (never in its own locals), and no C++ object with a destructor lives between its
// setjmp and the calls that may jump.
#include "imaging/image_codec.h"

#include <png.h>
#include <zlib.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "support/file_system.h"

// jpeglib.h wants size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>
#ifndef JCS_EXTENSIONS
#error "the JPEG library must read and write BGR rows (libjpeg-turbo's colour space extensions)"
#endif

namespace korvane::imaging {

namespace {

constexpr bool little_endian() {
    return std::endian::native == std::endian::little;
}

// The sides are tested before the area, and the product is formed in 64 bits. The decoders call
// this before they allocate, so sizes claimed by a header are bounded first; a zero side is
// refused.
bool within_limits(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width <= static_cast<std::uint64_t>(kMaxSide) &&
           height <= static_cast<std::uint64_t>(kMaxSide) && width * height <= kMaxPixels;
}

// ---------------------------------------------------------------------------------------
// PNG

struct PngSource {
    // Borrowed from the caller of decode and not copied, so the bytes must outlive the reader.
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    // Never passes size, which the subtraction in png_read_source depends on.
    std::size_t pos = 0;
};

// An error handler must not return to libpng. The jump lands at the setjmp of whichever function
// below armed this png_struct last.
void png_fail(png_structp png, png_const_charp /*message*/) {
    png_longjmp(png, 1);
}

void png_ignore(png_structp /*png*/, png_const_charp /*message*/) {}

void png_read_source(png_structp png, png_bytep out, std::size_t count) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // Comparing with what is left avoids adding pos and count, which could wrap. With size 10 and
    // pos 8, a request for 4 exceeds the remaining 2 and ends the decoding; png_error does not
    // return.
    if (count > src->size - src->pos) {
        png_error(png, "cut short");
    }
    std::memcpy(out, src->data + src->pos, count);
    src->pos += count;
}

// Owns the libpng structs and the header values for the whole decoding. As it lives in decode_png,
// its destructor runs normally after a jump inside one of the two reading functions.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource source;
    // The header.
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int color_type = 0;
    bool transparency = false;

    // Creation can fail and leave png or info null; decode_png checks both before going on, since
    // the jump buffer lies inside png.
    PngReader() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore);
        if (png != nullptr) {
            info = png_create_info_struct(png);
        }
    }
    ~PngReader() {
        if (png != nullptr) {
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        }
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
};

bool read_png_header(PngReader& r) {
    // Armed before the first libpng call that can fail. A jump buffer is valid only until the
    // function that set it returns, so read_png_rows arms it again for its own calls.
    if (setjmp(png_jmpbuf(r.png))) {
        return false;
    }
    // Makes libpng itself refuse larger sides while it reads the header; the area is checked
    // afterwards by within_limits.
    png_set_user_limits(r.png, kMaxSide, kMaxSide);
    // The source is handed over by address, so decode_png has to fill it before this call.
    png_set_read_fn(r.png, &r.source, png_read_source);
    png_read_info(r.png, r.info);
    int interlace = 0;
    int compression = 0;
    int filter = 0;
    png_get_IHDR(r.png, r.info, &r.width, &r.height, &r.bit_depth, &r.color_type, &interlace,
                 &compression, &filter);
    r.transparency = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    return true;
}

// Reads the pixels into `rows` (one pointer per image row, each of `row_bytes`), turned into
// `channels` channels of `depth`: gray, BGR or BGRA.
bool read_png_rows(PngReader& r, int depth, int channels, std::size_t row_bytes, png_bytep* rows) {
    if (setjmp(png_jmpbuf(r.png))) {
        return false;
    }
    // PNG stores 16-bit samples high byte first. For 8-bit output the low byte is dropped, so
    // 0x1234 becomes 0x12; otherwise the bytes are swapped on a little-endian machine. The swap
    // has no effect on files with fewer bits.
    if (depth == CV_8U && r.bit_depth == 16) {
        png_set_strip_16(r.png);
    } else if (little_endian()) {
        png_set_swap(r.png);
    }
    // With fewer than four channels asked for, alpha is discarded without blending. With four,
    // transparency kept in a tRNS chunk is expanded into a real alpha channel.
    if (channels < 4) {
        png_set_strip_alpha(r.png);
    } else {
        png_set_tRNS_to_alpha(r.png);
    }
    if (r.color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(r.png);
    }
    // Widens small gray samples and scales them to the full range: in a 1-bit file the value 1
    // becomes 255.
    if ((r.color_type & PNG_COLOR_MASK_COLOR) == 0 && r.bit_depth < 8) {
        png_set_expand_gray_1_2_4_to_8(r.png);
    }
    const bool color = channels > 1;
    // A palette file has the colour bit set too, so it takes this branch and comes out as BGR.
    if ((r.color_type & PNG_COLOR_MASK_COLOR) != 0 && color) {
        png_set_bgr(r.png);
    } else if (color) {
        png_set_gray_to_rgb(r.png);
    } else {
        // Red weighs 0.299 and green 0.587, and blue gets the remaining 0.114. The 1 asks libpng
        // to convert without a warning or error. Gray files also come this way, but have no colour
        // to reduce.
        png_set_rgb_to_gray(r.png, 1, 0.299, 0.587);
    }
    png_set_interlace_handling(r.png);
    // Must follow the last transformation, because it works out the resulting row layout that the
    // size check below compares. If the sizes differed, libpng would write past the rows or leave
    // part of them unset.
    png_read_update_info(r.png, r.info);
    // Whatever the transformations give must fill the rows exactly.
    if (png_get_rowbytes(r.png, r.info) != row_bytes) {
        return false;
    }
    png_read_image(r.png, rows);
    // Reads on to the end of the file's chunks, so a file cut off after its pixels is refused as
    // well.
    png_read_end(r.png, nullptr);
    return true;
}

// Picks the output type from the header and the mode, allocates the image and lets libpng write
// straight into its rows. Failures give an empty image.
cv::Mat decode_png(std::span<const unsigned char> bytes, DecodeMode mode) {
    PngReader r;
    if (r.png == nullptr || r.info == nullptr) {
        return cv::Mat();
    }
    r.source = PngSource{bytes.data(), bytes.size(), 0};
    if (!read_png_header(r) || !within_limits(r.width, r.height)) {
        return cv::Mat();
    }
    // Gray with alpha is given four channels because read_png_rows delivers only gray, BGR or
    // BGRA. A gray file with a tRNS chunk stays at one channel and loses that transparency.
    int stored_channels = 1;
    switch (r.color_type) {
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_PALETTE:
            stored_channels = r.transparency ? 4 : 3;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
        case PNG_COLOR_TYPE_RGB_ALPHA:
            stored_channels = 4;
            break;
        default:
            stored_channels = 1;
    }
    // Color and Gray always give 8 bits. Only Unchanged keeps 16: a 16-bit gray file with alpha
    // becomes CV_16UC4.
    int type = CV_8UC3;
    if (mode == DecodeMode::Gray) {
        type = CV_8UC1;
    } else if (mode == DecodeMode::Unchanged) {
        type = CV_MAKETYPE(r.bit_depth == 16 ? CV_16U : CV_8U, stored_channels);
    }
    cv::Mat image(static_cast<int>(r.height), static_cast<int>(r.width), type);
    // Kept here and not in read_png_rows, where a jump would skip the vector's destructor.
    std::vector<png_bytep> rows(r.height);
    for (int y = 0; y < image.rows; ++y) {
        rows[static_cast<std::size_t>(y)] = image.ptr<png_byte>(y);
    }
    // Bytes of pixels in one row without padding: 100 pixels of CV_16UC4 take 100 * 8 = 800.
    const std::size_t row_bytes = static_cast<std::size_t>(image.cols) * image.elemSize();
    if (!read_png_rows(r, image.depth(), image.channels(), row_bytes, rows.data())) {
        return cv::Mat();
    }
    return image;
}

void png_write_sink(png_structp png, png_bytep data, std::size_t count) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    try {
        out->insert(out->end(), data, data + count);
    } catch (const std::exception&) {
        png_error(png, "out of memory");
    }
}

// There is nothing to flush in a vector, but the function is needed: given null, libpng would use
// its default, which treats the sink as a FILE.
void png_flush_nothing(png_structp /*png*/) {}

// Holds the output beside the libpng structs, so that both are cleaned up by encode_png's scope
// and not by write_png, which may be left by a jump.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<unsigned char> out;

    PngWriter() {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore);
        if (png != nullptr) {
            info = png_create_info_struct(png);
        }
    }
    ~PngWriter() {
        if (png != nullptr) {
            png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        }
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
};

bool write_png(PngWriter& w, png_uint_32 width, png_uint_32 height, int bit_depth, int channels,
               png_bytep* rows) {
    if (setjmp(png_jmpbuf(w.png))) {
        return false;
    }
    png_set_write_fn(w.png, &w.out, png_write_sink, png_flush_nothing);
    // Tuned for speed: the captures and debug pictures are written while a run goes on.
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(w.png, Z_BEST_SPEED);
    png_set_compression_strategy(w.png, Z_RLE);
    // encode_png lets through 1, 3 or 4 channels only, so the last case stands for 4.
    const int color_type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                           : channels == 3 ? PNG_COLOR_TYPE_RGB
                                           : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(w.png, w.info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(w.png, w.info);
    // Memory holds BGR while PNG stores RGB. The transformations are set after the header is
    // written and before the rows, where libpng expects them when writing.
    if (channels > 1) {
        png_set_bgr(w.png);
    }
    // 16-bit samples go out high byte first, the reverse of the swap in read_png_rows.
    if (bit_depth == 16 && little_endian()) {
        png_set_swap(w.png);
    }
    png_write_image(w.png, rows);
    png_write_end(w.png, w.info);
    return true;
}

// ---------------------------------------------------------------------------------------
// JPEG

struct JpegErrors {
    // Must stay the first member: libjpeg keeps only a pointer to it, and the handlers below cast
    // that pointer back to JpegErrors.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool cut_short = false;
};

// Replaces libjpeg's default handler, which prints and ends the process. It must not return,
// because libjpeg cannot go on after an error.
void jpeg_fail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// Warnings are not printed; a file that ends before its image does is refused.
void jpeg_message(j_common_ptr info, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    // Negative levels are warnings. At an early end of data libjpeg only warns and fills up the
    // rest of the picture, so the event is noted here and read_jpeg_rows turns it into a failure.
    if (level < 0 && errors->mgr.msg_code == JWRN_JPEG_EOF) {
        errors->cut_short = true;
    }
}

struct JpegReader {
    jpeg_decompress_struct info;
    JpegErrors errors;

    JpegReader() {
        // Zeroed so that the destructor can run even if creation never happens. The error handlers
        // are installed before jpeg_create_decompress, as that call can already report an error.
        std::memset(&info, 0, sizeof info);
        info.err = jpeg_std_error(&errors.mgr);
        errors.mgr.error_exit = jpeg_fail;
        errors.mgr.emit_message = jpeg_message;
    }
    // Safe on a struct that was never created (its memory manager is null then).
    ~JpegReader() { jpeg_destroy_decompress(&info); }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;
};

bool read_jpeg_header(JpegReader& r, std::span<const unsigned char> bytes, bool gray) {
    if (setjmp(r.errors.jump)) {
        return false;
    }
    jpeg_create_decompress(&r.info);
    // The bytes are borrowed and are still being read in read_jpeg_rows, so they must stay alive
    // until then.
    jpeg_mem_src(&r.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&r.info, TRUE) != JPEG_HEADER_OK) {
        return false;
    }
    // Four-channel (CMYK) files are not read.
    if (r.info.num_components != 1 && r.info.num_components != 3) {
        return false;
    }
    // Set after jpeg_read_header, which fills in its own default output space, and before
    // jpeg_start_decompress, which acts on it.
    if (gray) {
        r.info.out_color_space = JCS_GRAYSCALE;
        r.info.out_color_components = 1;
    } else {
        r.info.out_color_space = JCS_EXT_BGR;
        r.info.out_color_components = 3;
    }
    return true;
}

bool read_jpeg_rows(JpegReader& r, unsigned char* data, std::size_t step, std::size_t row_bytes) {
    if (setjmp(r.errors.jump)) {
        return false;
    }
    jpeg_start_decompress(&r.info);
    // The output size is known only once decompression has started. A mismatch stops before a row
    // is written into the image.
    if (static_cast<std::size_t>(r.info.output_width) * r.info.output_components != row_bytes) {
        return false;
    }
    while (r.info.output_scanline < r.info.output_height) {
        // libjpeg advances output_scanline with the rows it delivers, so the target is computed
        // anew in each round. step is the distance between image rows in memory, which may exceed
        // row_bytes.
        JSAMPROW row = data + static_cast<std::size_t>(r.info.output_scanline) * step;
        if (jpeg_read_scanlines(&r.info, &row, 1) != 1) {
            return false;
        }
    }
    jpeg_finish_decompress(&r.info);
    // Tested last because the data may run out at any row, or just before the end marker.
    return !r.errors.cut_short;
}

cv::Mat decode_jpeg(std::span<const unsigned char> bytes, DecodeMode mode) {
    // jpeg_mem_src takes the length as unsigned long, which has 32 bits on some platforms. A size
    // above 4294967295 would be cut there, so it is refused.
    if (bytes.size() > static_cast<std::size_t>(static_cast<unsigned long>(-1))) {
        return cv::Mat();
    }
    JpegReader r;
    // Unchanged keeps a gray file gray; a colour one is BGR either way.
    bool gray = mode == DecodeMode::Gray;
    if (!read_jpeg_header(r, bytes, gray)) {
        return cv::Mat();
    }
    // The number of components is known only after the header is read, so BGR is asked for first
    // and changed here for a gray file. This still comes before decompression starts.
    if (mode == DecodeMode::Unchanged && r.info.num_components == 1) {
        r.info.out_color_space = JCS_GRAYSCALE;
        r.info.out_color_components = 1;
        gray = true;
    }
    if (!within_limits(r.info.image_width, r.info.image_height)) {
        return cv::Mat();
    }
    cv::Mat image(static_cast<int>(r.info.image_height), static_cast<int>(r.info.image_width),
                  gray ? CV_8UC1 : CV_8UC3);
    const std::size_t row_bytes = static_cast<std::size_t>(image.cols) * image.elemSize();
    if (!read_jpeg_rows(r, image.data, image.step[0], row_bytes)) {
        return cv::Mat();
    }
    return image;
}

struct JpegWriter {
    jpeg_compress_struct info;
    JpegErrors errors;
    // Null at first, which tells jpeg_mem_dest to allocate the output itself. That memory comes
    // from malloc, so the destructor releases it with free.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;

    JpegWriter() {
        std::memset(&info, 0, sizeof info);
        info.err = jpeg_std_error(&errors.mgr);
        errors.mgr.error_exit = jpeg_fail;
        errors.mgr.emit_message = jpeg_message;
    }
    ~JpegWriter() {
        jpeg_destroy_compress(&info);
        std::free(buffer);
    }
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;
};

// The order of calls matters: size and colour space come before jpeg_set_defaults, which derives
// its settings from them, and the quality comes after it, or the defaults would replace it.
bool write_jpeg(JpegWriter& w, const cv::Mat& image, int quality) {
    if (setjmp(w.errors.jump)) {
        return false;
    }
    jpeg_create_compress(&w.info);
    jpeg_mem_dest(&w.info, &w.buffer, &w.size);
    w.info.image_width = static_cast<JDIMENSION>(image.cols);
    w.info.image_height = static_cast<JDIMENSION>(image.rows);
    w.info.input_components = image.channels();
    w.info.in_color_space = image.channels() == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(&w.info);
    jpeg_set_quality(&w.info, quality, TRUE);
    jpeg_start_compress(&w.info, TRUE);
    for (int y = 0; y < image.rows; ++y) {
        // libjpeg's row type is not const, but compression only reads the samples.
        JSAMPROW row = const_cast<JSAMPLE*>(image.ptr<JSAMPLE>(y));
        jpeg_write_scanlines(&w.info, &row, 1);
    }
    // Writes out what is still held back and sets the final buffer and size, so encode_jpeg may
    // use them only after this has succeeded.
    jpeg_finish_compress(&w.info);
    return true;
}

// ---------------------------------------------------------------------------------------
// BMP: uncompressed 1, 4 and 8 bits with a palette, 24 bits, and 32 bits (BI_RGB, or
// BI_BITFIELDS with the usual byte masks and its alpha); rows bottom-up or top-down.

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;

// Does no bounds check: the caller makes sure that at + 4 lies within the data. The bytes 00 01 00
// 00 give 256.
std::uint32_t le32(std::span<const unsigned char> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t le16(std::span<const unsigned char> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Validates the header, loads the palette if there is one, unpacks the rows top-down into BGR or
// BGRA, and then converts to the mode asked for. Failed checks give an empty image before pixels
// are read.
cv::Mat decode_bmp(std::span<const unsigned char> b, DecodeMode mode) {
    constexpr std::size_t kFileHeader = 14;
    // These 54 bytes cover the fixed fields read below, the last of which is the colour count at
    // 46 to 49.
    if (b.size() < kFileHeader + 40) {
        return cv::Mat();
    }
    const std::uint32_t offset = le32(b, 10);
    const std::uint32_t header = le32(b, 14);
    if (header < 40 || header > b.size() - kFileHeader) {
        return cv::Mat();
    }
    // The fields are signed 32-bit numbers, widened to 64 bits so that negating a height of
    // -2147483648 does not overflow. A negative height means that the rows are stored top-down.
    const std::int64_t width = static_cast<std::int32_t>(le32(b, 18));
    const std::int64_t signed_height = static_cast<std::int32_t>(le32(b, 22));
    const int bpp = le16(b, 28);
    const std::uint32_t compression = le32(b, 30);
    std::uint32_t colors = le32(b, 46);
    const bool top_down = signed_height < 0;
    const std::int64_t height = top_down ? -signed_height : signed_height;
    if (width <= 0 ||
        !within_limits(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
        return cv::Mat();
    }
    bool alpha = false;
    if (compression == kBiBitfields && bpp == 32) {
        // The masks follow a 40-byte header; larger headers hold them in place.
        if (kFileHeader + 40 + 12 > b.size()) {
            return cv::Mat();
        }
        if (le32(b, 54) != 0x00FF0000u || le32(b, 58) != 0x0000FF00u ||
            le32(b, 62) != 0x000000FFu) {
            return cv::Mat();
        }
        // A header shorter than 56 bytes has no alpha mask, and bytes 66 to 69 would belong to
        // something else. Without the usual mask the fourth byte of a pixel is dropped.
        alpha = header >= 56 && kFileHeader + 56 <= b.size() && le32(b, 66) == 0xFF000000u;
    } else if (compression != kBiRgb) {
        return cv::Mat();
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) {
        return cv::Mat();
    }
    // The palette (BGRx entries) after the header.
    std::vector<cv::Vec3b> palette;
    bool gray_palette = true;
    if (bpp <= 8) {
        const std::uint32_t most = 1u << bpp;
        // 0 stands for a full palette, so a 4-bit file gets 16 entries. A larger count than the
        // bits can address is cut to that number.
        if (colors == 0 || colors > most) {
            colors = most;
        }
        const std::size_t at = kFileHeader + header;
        if (at + static_cast<std::size_t>(colors) * 4 > b.size()) {
            return cv::Mat();
        }
        // Sized for the largest possible index and not for the stored count. A pixel that names a
        // missing entry becomes black instead of reading past the palette.
        palette.resize(most, cv::Vec3b(0, 0, 0));
        for (std::uint32_t i = 0; i < colors; ++i) {
            const std::size_t e = at + static_cast<std::size_t>(i) * 4;
            palette[i] = cv::Vec3b(b[e], b[e + 1], b[e + 2]);
            gray_palette = gray_palette && b[e] == b[e + 1] && b[e] == b[e + 2];
        }
    }
    // Rows are padded to whole 4-byte units. 5 pixels of 24 bits are 120 bits: (120 + 31) / 32 = 4
    // units, so 16 bytes for 15 bytes of pixels.
    const std::size_t stride = (static_cast<std::size_t>(width) * bpp + 31) / 32 * 4;
    // offset is tested first so that the subtraction cannot wrap. The second test covers the last
    // row with its padding, which lets the loops below read without further checks.
    if (offset > b.size() || stride * static_cast<std::size_t>(height) > b.size() - offset) {
        return cv::Mat();
    }
    const int rows = static_cast<int>(height);
    const int cols = static_cast<int>(width);
    cv::Mat image(rows, cols, alpha ? CV_8UC4 : CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        // Bottom-up files are turned over here: with 3 rows, image row 0 comes from stored row 2.
        const unsigned char* src =
            b.data() + offset + stride * static_cast<std::size_t>(top_down ? y : rows - 1 - y);
        unsigned char* dst = image.ptr<unsigned char>(y);
        if (bpp <= 8) {
            const int per_byte = 8 / bpp;
            const unsigned mask = (1u << bpp) - 1;
            for (int x = 0; x < cols; ++x) {
                // The leftmost pixel sits in the highest bits. With 4 bits, x = 0 gives a shift of
                // 4 and x = 1 a shift of 0; with 1 bit, x = 0 gives 7; with 8 bits the shift is 0.
                const int shift = 8 - bpp * (x % per_byte + 1);
                const unsigned index = (src[x / per_byte] >> shift) & mask;
                const cv::Vec3b& c = palette[index];
                dst[3 * x] = c[0];
                dst[3 * x + 1] = c[1];
                dst[3 * x + 2] = c[2];
            }
        } else if (bpp == 24) {
            std::memcpy(dst, src, static_cast<std::size_t>(cols) * 3);
        } else if (alpha) {
            std::memcpy(dst, src, static_cast<std::size_t>(cols) * 4);
        } else {
            for (int x = 0; x < cols; ++x) {
                dst[3 * x] = src[4 * x];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x + 2];
            }
        }
    }
    switch (mode) {
        case DecodeMode::Color:
            if (alpha) {
                cv::cvtColor(image, image, cv::COLOR_BGRA2BGR);
            }
            return image;
        case DecodeMode::Gray: {
            cv::Mat gray;
            cv::cvtColor(image, gray, alpha ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
            return gray;
        }
        case DecodeMode::Unchanged:
            // With equal blue, green and red in the whole palette, one channel holds the full
            // picture. It carries the palette's values, not the raw indices, as the pixels were
            // looked up above.
            if (bpp <= 8 && gray_palette) {
                cv::Mat gray;
                cv::extractChannel(image, gray, 0);
                return gray;
            }
            return image;
    }
    return image;
}

}  // namespace

// Chooses the decoder by the leading bytes and not by a file name. Unknown formats, inputs too
// short for their signature and failed decoding all give an empty image, so callers test empty().
cv::Mat decode(std::span<const unsigned char> bytes, DecodeMode mode) {
    static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    try {
        if (bytes.size() >= 8 && std::equal(kPng, kPng + 8, bytes.begin())) {
            return decode_png(bytes, mode);
        }
        if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
            return decode_jpeg(bytes, mode);
        }
        if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
            return decode_bmp(bytes, mode);
        }
    } catch (const std::exception&) {
        // cv::Mat's allocation failed (cv::Exception) or a buffer's did.
    }
    return cv::Mat();
}

cv::Mat decode(std::string_view bytes, DecodeMode mode) {
    return decode(std::span<const unsigned char>(
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                  mode);
}

// An unreadable file and an undecodable one give the same empty image.
cv::Mat read_image_file(const std::filesystem::path& path, DecodeMode mode) {
    const std::optional<std::string> bytes = read_file_bytes(path);
    return bytes ? decode(*bytes, mode) : cv::Mat();
}

std::optional<std::vector<unsigned char>> encode_png(const cv::Mat& image) {
    const int channels = image.channels();
    // These checks establish what write_png and its row pointers assume: two dimensions, 8 or 16
    // bits, and 1, 3 or 4 channels.
    if (image.empty() || image.dims != 2 || (image.depth() != CV_8U && image.depth() != CV_16U) ||
        (channels != 1 && channels != 3 && channels != 4)) {
        return std::nullopt;
    }
    try {
        PngWriter w;
        if (w.png == nullptr || w.info == nullptr) {
            return std::nullopt;
        }
        std::vector<png_bytep> rows(static_cast<std::size_t>(image.rows));
        for (int y = 0; y < image.rows; ++y) {
            // Row pointers are taken one by one, so an image whose rows are not adjacent in memory
            // works too. The cast only meets libpng's signature; writing does not change the
            // pixels.
            rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.ptr<png_byte>(y));
        }
        if (!write_png(w, static_cast<png_uint_32>(image.cols),
                       static_cast<png_uint_32>(image.rows), image.depth() == CV_16U ? 16 : 8,
                       channels, rows.data())) {
            return std::nullopt;
        }
        // A member of a local object is not moved on return by itself, so without std::move the
        // whole buffer would be copied.
        return std::move(w.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Encodes fully in memory first, so a picture that cannot be encoded does not reach the file.
// False stands for either failure.
bool write_png_file(const std::filesystem::path& path, const cv::Mat& image) {
    const std::optional<std::vector<unsigned char>> png = encode_png(image);
    return png &&
           write_file_bytes(
               path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

std::optional<std::vector<unsigned char>> encode_jpeg(const cv::Mat& image, int quality) {
    // JPEG output takes 8-bit gray or BGR only; an image with alpha is refused and not flattened.
    if (image.empty() || image.dims != 2 || image.depth() != CV_8U ||
        (image.channels() != 1 && image.channels() != 3)) {
        return std::nullopt;
    }
    try {
        JpegWriter w;
        // Qualities outside the range are pulled in and not refused: 0 becomes 1 and 150 becomes
        // 100.
        if (!write_jpeg(w, image, std::clamp(quality, 1, 100)) || w.buffer == nullptr) {
            return std::nullopt;
        }
        // Copied because w frees its buffer when it goes out of scope.
        return std::vector<unsigned char>(w.buffer, w.buffer + w.size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace korvane::imaging
