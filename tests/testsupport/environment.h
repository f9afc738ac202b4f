#pragma once

// The process environment for tests, the same on every system (Windows' C runtime has no
// setenv).

#include <string>

namespace korvane::testing {

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// Makes the C runtime read TZ again.
void reload_time_zone();
// Sets TZ (a POSIX rule such as "UTC0" or "CST-8") and makes the C runtime read it.
void use_time_zone(const std::string& rule);

}  // namespace korvane::testing
