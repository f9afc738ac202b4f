// Start-up calls of the backend and the bundle it hands out.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win32/win32_platform.h"
#include "support/clock.h"

namespace korvane::platform::win32 {
namespace {

// GetModuleHandleW only looks among the modules already loaded and loads nothing, so a null answer
// shows that the runtime library is not in this process.
TEST(Win32System, TheStaticBuildNeedsNoRuntimeLibraries) {
    Win32System system;
    EXPECT_TRUE(system.is_windows());
    EXPECT_EQ(system.runtime_libraries(), RuntimeLibraries::none_needed);
    // And indeed this process runs without them.
    EXPECT_EQ(GetModuleHandleW(L"vcruntime140.dll"), nullptr);
}

TEST(Win32System, LibrariesLoadByNameAndMissingOnesDoNot) {
    Win32System system;
    EXPECT_TRUE(system.load_library("kernel32.dll"));
    EXPECT_TRUE(system.load_library("user32.dll"));
    EXPECT_FALSE(system.load_library("korvane-no-such-library.dll"));
}

TEST(Win32System, TheEnvironmentIsSetForTheApiAndTheCRuntime) {
    Win32System system;
    system.set_environment("KORVANE_TEST_SWITCH", "TRUE");
    wchar_t value[16] = {};
    // The call returns the length without the terminator, 4 for "TRUE", and would return 0 if the
    // variable were not set.
    EXPECT_EQ(GetEnvironmentVariableW(L"KORVANE_TEST_SWITCH", value, 16), 4u);
    EXPECT_EQ(std::wstring(value), L"TRUE");
    // The C runtime keeps its own copy of the environment, so a variable set through the Windows
    // API alone would not be seen by getenv.
    const char* seen = std::getenv("KORVANE_TEST_SWITCH");
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, "TRUE");
}

TEST(Win32System, DpiAwarenessIsSetByOneOfItsTwoCalls) {
    Win32System system;
    EXPECT_TRUE(system.set_dpi_awareness());
}

TEST(Win32Platform, TheBundleIsTheObjectsOwnPartsWithTheCallersClock) {
    Win32Platform backend;
    VirtualClock clock;
    const Platform platform = backend.bundle(clock);
    // Addresses are compared, not values: the bundle must refer to the backend's parts and the
    // caller's clock, so both have to outlive it.
    EXPECT_EQ(&platform.clock, &clock);
    EXPECT_EQ(&platform.screen, &backend.screen);
    EXPECT_EQ(&platform.input, &backend.input);
    EXPECT_EQ(&platform.windows, &backend.windows);
    EXPECT_EQ(&platform.hotkeys, &backend.hotkeys);
    EXPECT_EQ(&platform.system, &backend.system);
    EXPECT_EQ(platform.detector.cuda_device_count(), 0);
}

}  // namespace
}  // namespace korvane::platform::win32
