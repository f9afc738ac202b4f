#pragma once

// Screen capture with GDI: BitBlt from the screen's DC into one DIB section that is kept
// between grabs and reallocated only when the requested size changes. Each monitor's part of
// the rectangle is copied on its own, so pixels on no monitor stay black.

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "platform/win32/win32_handles.h"

namespace korvane::platform::win32 {

// A top-down 32-bit DIB section selected into its own memory DC.
class DibCanvas {
  public:
    // Makes the canvas `size` (keeping it when it already is). False when GDI refuses.
    [[nodiscard]] bool ensure(Size size);
    [[nodiscard]] HDC dc() const { return dc_.get(); }
    [[nodiscard]] const std::uint8_t* pixels() const { return pixels_; }
    [[nodiscard]] Size size() const { return size_; }
    // How many times a DIB section was created (the benchmark shows the reuse).
    [[nodiscard]] int allocations() const { return allocations_; }

  private:
    void release();

    MemoryDc dc_;
    GdiObject bitmap_;
    std::optional<SelectedObject> selection_;
    std::uint8_t* pixels_ = nullptr;
    Size size_{};
    int allocations_ = 0;
};

class Win32Screen : public Screen {
  public:
    std::optional<ImageBuffer> grab_virtual(const std::optional<Rect>& rect) override;
    ImageBuffer grab_primary(const std::optional<Rect>& rect) override;
    Size primary_size() override;

    [[nodiscard]] int dib_allocations() const;

  private:
    enum class Monitors { all, primary_only };
    // The rectangle's pixels (BGRA); nullopt when GDI fails.
    std::optional<ImageBuffer> grab(const Rect& rect, Monitors monitors);

    mutable std::mutex mutex_;
    DibCanvas canvas_;
};

// The whole virtual desktop (SM_XVIRTUALSCREEN ... SM_CYVIRTUALSCREEN).
[[nodiscard]] Rect virtual_desktop();

}  // namespace korvane::platform::win32
