// Allocations that the font, display and message-bus libraries keep for the life of the
// process (their caches are freed by no call Korvane makes); the window's own code is not
// suppressed. Built into the test program so every way of starting it gets them; read only
// by the leak checker of a sanitizer build.

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:FcPatternCreate\n"
           "leak:FcConfigSubstitute\n"
           "leak:libdbus-1.so\n";
}
