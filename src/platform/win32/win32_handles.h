#pragma once

// RAII owners of the Win32 objects the backend opens: kernel handles, device contexts, GDI
// objects and their selection into a DC, thread-input attachments and hooks. Each releases
// its object exactly once and cannot be copied.

#include <windows.h>

#include <utility>

namespace korvane::platform::win32 {

// A kernel handle closed with CloseHandle (snapshots, processes).
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    [[nodiscard]] HANDLE get() const { return handle_; }
    [[nodiscard]] bool valid() const {
        return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
    }
    void reset() {
        if (valid()) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

// The screen's device context (GetDC of no window), released with ReleaseDC.
class ScreenDc {
  public:
    ScreenDc() : dc_(GetDC(nullptr)) {}
    ~ScreenDc() {
        if (dc_ != nullptr) {
            ReleaseDC(nullptr, dc_);
        }
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    [[nodiscard]] HDC get() const { return dc_; }

  private:
    HDC dc_;
};

// A memory device context, deleted with DeleteDC.
class MemoryDc {
  public:
    MemoryDc() = default;
    explicit MemoryDc(HDC compatible_with) : dc_(CreateCompatibleDC(compatible_with)) {}
    ~MemoryDc() { reset(); }
    MemoryDc(const MemoryDc&) = delete;
    MemoryDc& operator=(const MemoryDc&) = delete;
    [[nodiscard]] HDC get() const { return dc_; }
    void reset(HDC dc = nullptr) {
        if (dc_ != nullptr) {
            DeleteDC(dc_);
        }
        dc_ = dc;
    }

  private:
    HDC dc_ = nullptr;
};

// A GDI object (a DIB section here), deleted with DeleteObject.
class GdiObject {
  public:
    GdiObject() = default;
    explicit GdiObject(HGDIOBJ object) : object_(object) {}
    ~GdiObject() { reset(); }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    [[nodiscard]] HGDIOBJ get() const { return object_; }
    void reset(HGDIOBJ object = nullptr) {
        if (object_ != nullptr) {
            DeleteObject(object_);
        }
        object_ = object;
    }

  private:
    HGDIOBJ object_ = nullptr;
};

// An object selected into a DC; the DC's previous object is selected back on destruction,
// so the object can be deleted afterwards.
class SelectedObject {
  public:
    SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~SelectedObject() {
        if (previous_ != nullptr && previous_ != HGDI_ERROR) {
            SelectObject(dc_, previous_);
        }
    }
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;
    [[nodiscard]] bool ok() const { return previous_ != nullptr && previous_ != HGDI_ERROR; }

  private:
    HDC dc_;
    HGDIOBJ previous_;
};

// This thread's input state attached to another thread's (AttachThreadInput), detached again
// on destruction. Attaching a thread to itself does nothing.
class ThreadInputAttachment {
  public:
    ThreadInputAttachment(DWORD this_thread, DWORD other_thread)
        : this_thread_(this_thread), other_thread_(other_thread) {
        attached_ = other_thread != 0 && other_thread != this_thread &&
                    AttachThreadInput(this_thread, other_thread, TRUE) != FALSE;
    }
    ~ThreadInputAttachment() {
        if (attached_) {
            AttachThreadInput(this_thread_, other_thread_, FALSE);
        }
    }
    ThreadInputAttachment(const ThreadInputAttachment&) = delete;
    ThreadInputAttachment& operator=(const ThreadInputAttachment&) = delete;

  private:
    DWORD this_thread_;
    DWORD other_thread_;
    bool attached_ = false;
};

// A Windows hook, removed with UnhookWindowsHookEx.
class HookHandle {
  public:
    explicit HookHandle(HHOOK hook) : hook_(hook) {}
    ~HookHandle() {
        if (hook_ != nullptr) {
            UnhookWindowsHookEx(hook_);
        }
    }
    HookHandle(const HookHandle&) = delete;
    HookHandle& operator=(const HookHandle&) = delete;
    [[nodiscard]] bool valid() const { return hook_ != nullptr; }

  private:
    HHOOK hook_;
};

// A loaded module, freed with FreeLibrary.
class LoadedModule {
  public:
    explicit LoadedModule(HMODULE module) : module_(module) {}
    ~LoadedModule() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    [[nodiscard]] HMODULE get() const { return module_; }

  private:
    HMODULE module_;
};

}  // namespace korvane::platform::win32
