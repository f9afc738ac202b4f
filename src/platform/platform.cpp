/*
 * Makes zero-filled images with tightly packed rows.
 */
#include "platform/platform.h"

namespace korvane::platform {

ImageBuffer ImageBuffer::blank(int width, int height, PixelOrder order) {
    ImageBuffer image;
    image.width = width > 0 ? width : 0;
    image.height = height > 0 ? height : 0;
    image.order = order;
    // Needs `order` set first, since channels() reads it: width 10 in BGRA gives 40 bytes.
    image.stride = image.width * image.channels();
    image.data.assign(static_cast<std::size_t>(image.stride) * image.height, 0);
    return image;
}

}  // namespace korvane::platform
