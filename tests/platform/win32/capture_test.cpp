// The screen grab against windows of known pixels: exact bytes, rectangles reaching off the
// desktop (black there), the primary-monitor fallback and the primary size.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/win32/win32_screen.h"
#include "test_window.h"

namespace korvane::platform::win32 {
namespace {

using testing::Picture;
using testing::TestWindow;
using testing::WindowOptions;

// The pixel (x, y) of a grabbed BGRA buffer as 0x00RRGGBB.
std::uint32_t rgb_at(const ImageBuffer& image, int x, int y) {
    const std::uint8_t* p = image.data.data() + static_cast<std::size_t>(y) * image.stride + x * 4;
    return (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) |
           p[0];
}

// Wine's null display driver keeps no screen to read: BitBlt from the screen's DC fails
// there (Wine 8), whatever the program does. Only then are the capture cases skipped; on
// Windows, and under Wine's X11 driver (xvfb-run), they run.
bool wine_cannot_read_the_screen() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const bool under_wine =
        ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    if (!under_wine) {
        return false;
    }
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 1, 1);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    const bool read = BitBlt(memory, 0, 0, 1, 1, screen, 0, 0, SRCCOPY) != FALSE;
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return !read;
}

class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (wine_cannot_read_the_screen()) {
            GTEST_SKIP() << "this Wine display driver cannot read the screen (the null driver); "
                            "run under xvfb-run with Wine's X11 driver";
        }
    }

    Win32Screen screen;
    const Rect desktop = virtual_desktop();
};

TEST_F(CaptureTest, AWindowOfKnownPixelsComesBackByteForByte) {
    const Picture picture = Picture::pattern(64, 48);
    WindowOptions options;
    options.bounds = RECT{50, 40, 50 + 64, 40 + 48};
    options.picture = &picture;
    TestWindow window(options);

    const std::optional<ImageBuffer> image = screen.grab_virtual(Rect{50, 40, 64, 48});
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 64);
    ASSERT_EQ(image->height, 48);
    ASSERT_EQ(image->order, PixelOrder::BGRA);
    ASSERT_GE(image->stride, 64 * 4);
    int wrong = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            if (rgb_at(*image, x, y) != picture.at(x, y)) {
                ++wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "first pixel " << std::hex << rgb_at(*image, 0, 0) << " expected "
                        << picture.at(0, 0);

    // A rectangle inside the window: the same bytes, shifted.
    const std::optional<ImageBuffer> inner = screen.grab_virtual(Rect{60, 45, 10, 7});
    ASSERT_TRUE(inner);
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 10; ++x) {
            ASSERT_EQ(rgb_at(*inner, x, y), picture.at(x + 10, y + 5)) << x << "," << y;
        }
    }
}

TEST_F(CaptureTest, PixelsOffTheDesktopAreBlackWhateverTheOrigin) {
    const Picture red = Picture::filled(40, 40, 0xC01020);
    WindowOptions top_left;
    top_left.bounds = RECT{desktop.x, desktop.y, desktop.x + 40, desktop.y + 40};
    top_left.picture = &red;
    TestWindow corner(top_left);
    const Picture green = Picture::filled(40, 40, 0x20C010);
    WindowOptions right;
    const int right_edge = desktop.x + desktop.width;
    right.bounds = RECT{right_edge - 40, desktop.y + 100, right_edge, desktop.y + 140};
    right.picture = &green;
    TestWindow at_right(right);

    // Negative origin: ten columns and rows before the desktop's corner.
    const std::optional<ImageBuffer> image =
        screen.grab_virtual(Rect{desktop.x - 10, desktop.y - 10, 30, 30});
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 30);
    ASSERT_EQ(image->height, 30);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30; ++x) {
            const bool on_desktop = x >= 10 && y >= 10;
            ASSERT_EQ(rgb_at(*image, x, y), on_desktop ? 0xC01020u : 0u) << x << "," << y;
        }
    }

    // Past the right edge: the requested size, black beyond the edge.
    const std::optional<ImageBuffer> past =
        screen.grab_virtual(Rect{right_edge - 20, desktop.y + 110, 50, 10});
    ASSERT_TRUE(past);
    ASSERT_EQ(past->width, 50);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 50; ++x) {
            ASSERT_EQ(rgb_at(*past, x, y), x < 20 ? 0x20C010u : 0u) << x << "," << y;
        }
    }

    // Wholly off the desktop: all black, still the requested size.
    const std::optional<ImageBuffer> off = screen.grab_virtual(Rect{desktop.x - 500, 0, 16, 16});
    ASSERT_TRUE(off);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            ASSERT_EQ(rgb_at(*off, x, y), 0u);
        }
    }
}

TEST_F(CaptureTest, TheWholeDesktopAndThePrimaryFallbackAgreeOnAWindow) {
    const Picture picture = Picture::pattern(32, 24);
    WindowOptions options;
    options.bounds = RECT{200, 120, 232, 144};
    options.picture = &picture;
    TestWindow window(options);

    const std::optional<ImageBuffer> whole = screen.grab_virtual(std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->width, desktop.width);
    EXPECT_EQ(whole->height, desktop.height);
    EXPECT_EQ(rgb_at(*whole, 200 - desktop.x + 5, 120 - desktop.y + 3), picture.at(5, 3));

    const ImageBuffer primary = screen.grab_primary(Rect{200, 120, 32, 24});
    ASSERT_EQ(primary.width, 32);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 32; ++x) {
            ASSERT_EQ(rgb_at(primary, x, y), picture.at(x, y));
        }
    }
    const Size size = screen.primary_size();
    EXPECT_EQ(size.width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(size.height, GetSystemMetrics(SM_CYSCREEN));
    EXPECT_GT(size.width, 0);
    const ImageBuffer full_primary = screen.grab_primary(std::nullopt);
    EXPECT_EQ(full_primary.width, size.width);
    EXPECT_EQ(full_primary.height, size.height);
}

TEST_F(CaptureTest, TheCanvasIsReusedForOneSizeAndRemadeForAnother) {
    ASSERT_TRUE(screen.grab_virtual(Rect{0, 0, 80, 60}));
    ASSERT_TRUE(screen.grab_virtual(Rect{10, 10, 80, 60}));
    EXPECT_EQ(screen.dib_allocations(), 1);
    ASSERT_TRUE(screen.grab_virtual(Rect{0, 0, 81, 60}));
    EXPECT_EQ(screen.dib_allocations(), 2);
}

// Needs no screen to read: the rectangle is refused before any GDI call.
TEST(CaptureArguments, AnEmptyRectangleIsAFailedGrab) {
    Win32Screen screen;
    EXPECT_FALSE(screen.grab_virtual(Rect{0, 0, 0, 10}));
    EXPECT_THROW(static_cast<void>(screen.grab_primary(Rect{0, 0, 10, 0})), PlatformError);
}

}  // namespace
}  // namespace korvane::platform::win32
