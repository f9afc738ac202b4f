/*
 * Copies screen pixels through GDI into a reused canvas and returns them as an image with its own
 * bytes. The public grabs choose a rectangle and a set of monitors, then go through grab, which
 * sizes the canvas, blacks it out, blits each monitor's part and copies the result out. The canvas
 * is shared between grabs, so the mutex is held for that whole sequence.
 */
#include "platform/win32/win32_screen.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvane::platform::win32 {

namespace {

// RECT stores edges instead of a size, with right and bottom one past the last pixel: {10, 20, 30,
// 40} becomes {10, 20, 40, 60}.
RECT to_rect(const Rect& r) {
    return RECT{r.x, r.y, r.x + r.width, r.y + r.height};
}

BOOL CALLBACK collect_monitor(HMONITOR, HDC, LPRECT bounds, LPARAM out) {
    reinterpret_cast<std::vector<RECT>*>(out)->push_back(*bounds);
    return TRUE;
}

std::vector<RECT> monitor_bounds() {
    std::vector<RECT> monitors;
    EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&monitors));
    return monitors;
}

// The primary monitor's top-left corner is the origin of desktop coordinates, so only its size has
// to be asked for.
RECT primary_bounds() {
    return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

}  // namespace

// x or y is negative when a monitor lies to the left of the primary one or above it.
Rect virtual_desktop() {
    return Rect{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

bool DibCanvas::ensure(Size size) {
    if (bitmap_.get() != nullptr && size == size_) {
        return true;
    }
    // Dropping the old canvas first means that a failure below leaves it empty, so the next call
    // tries again instead of matching a stale size.
    release();
    ScreenDc screen;
    if (screen.get() == nullptr) {
        return false;
    }
    dc_.reset(CreateCompatibleDC(screen.get()));
    if (dc_.get() == nullptr) {
        return false;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = size.width;
    info.bmiHeader.biHeight = -size.height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
        if (bitmap != nullptr) {
            // bitmap_ does not own the handle yet, so it has to be deleted by hand here.
            DeleteObject(bitmap);
        }
        dc_.reset();
        return false;
    }
    bitmap_.reset(bitmap);
    selection_.emplace(dc_.get(), bitmap);
    if (!selection_->ok()) {
        release();
        return false;
    }
    pixels_ = static_cast<std::uint8_t*>(bits);
    size_ = size;
    ++allocations_;
    return true;
}

void DibCanvas::release() {
    // The bitmap is selected out before it is deleted, and the DC goes last.
    selection_.reset();
    bitmap_.reset();
    dc_.reset();
    pixels_ = nullptr;
    size_ = Size{};
}

std::optional<ImageBuffer> Win32Screen::grab(const Rect& rect, Monitors monitors) {
    if (rect.width <= 0 || rect.height <= 0) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (!canvas_.ensure(Size{rect.width, rect.height})) {
        return std::nullopt;
    }
    // Four bytes a pixel keep each row on the 4-byte boundary a DIB needs, so rows have no
    // padding: a width of 101 gives 404 bytes.
    const std::size_t row_bytes = static_cast<std::size_t>(rect.width) * 4;
    std::uint8_t* pixels = const_cast<std::uint8_t*>(canvas_.pixels());
    GdiFlush();
    // The canvas still holds the previous grab, which would show through wherever no monitor is
    // copied.
    std::memset(pixels, 0, row_bytes * static_cast<std::size_t>(rect.height));

    const std::vector<RECT> areas =
        monitors == Monitors::all ? monitor_bounds() : std::vector<RECT>{primary_bounds()};
    const RECT wanted = to_rect(rect);
    ScreenDc screen;
    if (screen.get() == nullptr) {
        return std::nullopt;
    }
    for (const RECT& monitor : areas) {
        RECT part{};
        if (!IntersectRect(&part, &wanted, &monitor)) {
            continue;
        }
        // The target is relative to the requested corner: with rect.x = -100 and a monitor
        // starting at 0, its pixels land from column 100. CAPTUREBLT brings in layered windows
        // too.
        if (!BitBlt(canvas_.dc(), part.left - rect.x, part.top - rect.y, part.right - part.left,
                    part.bottom - part.top, screen.get(), part.left, part.top,
                    SRCCOPY | CAPTUREBLT)) {
            return std::nullopt;
        }
    }
    // GDI may batch drawing calls, so the blits must be finished before the bytes are read
    // directly.
    GdiFlush();

    ImageBuffer image;
    image.width = rect.width;
    image.height = rect.height;
    image.order = PixelOrder::BGRA;
    image.stride = static_cast<int>(row_bytes);
    image.data.assign(pixels, pixels + row_bytes * static_cast<std::size_t>(rect.height));
    return image;
}

std::optional<ImageBuffer> Win32Screen::grab_virtual(const std::optional<Rect>& rect) {
    return grab(rect.value_or(virtual_desktop()), Monitors::all);
}

// A rectangle that reaches past the primary monitor keeps its size, and the part outside stays
// black.
ImageBuffer Win32Screen::grab_primary(const std::optional<Rect>& rect) {
    const RECT bounds = primary_bounds();
    const Rect whole{0, 0, bounds.right, bounds.bottom};
    std::optional<ImageBuffer> image = grab(rect.value_or(whole), Monitors::primary_only);
    if (!image) {
        throw PlatformError("the primary monitor could not be captured (BitBlt failed)");
    }
    return std::move(*image);
}

Size Win32Screen::primary_size() {
    return Size{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

int Win32Screen::dib_allocations() const {
    std::lock_guard lock(mutex_);
    return canvas_.allocations();
}

}  // namespace korvane::platform::win32
