/*
 * Hides the differing Windows and POSIX calls for environment variables and the time zone;
 * use_time_zone stores TZ before reloading, so the runtime reads the new rule.
 */
#include "testsupport/environment.h"

#include <cstdlib>
#include <ctime>

namespace korvane::testing {

void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    // The 1 replaces an existing value; 0 would keep it.
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_env(const std::string& name) {
#ifdef _WIN32
    _putenv_s(name.c_str(), "");  // an empty value removes the variable
#else
    unsetenv(name.c_str());
#endif
}

void use_time_zone(const std::string& rule) {
    set_env("TZ", rule);
    reload_time_zone();
}

void reload_time_zone() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

}  // namespace korvane::testing
