/*
 * Settles which kernels may run: a request for AVX2 is granted only when the cached processor
 * check passes, for the process-wide default and a caller's own choice alike.
 */
#include "engine/engine_isa.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvane {

namespace {

EngineIsa initial_default() {
    const char* forced = std::getenv("KORVANE_ENGINE_ISA");
    if (forced != nullptr && std::strcmp(forced, "portable") == 0) {
        return EngineIsa::portable;
    }
    return runnable_engine_isa(EngineIsa::avx2);
}

// Being a function-local static, it is initialised on the first call, so it also works during
// other files' static initialisation.
std::atomic<EngineIsa>& default_isa() {
    static std::atomic<EngineIsa> isa{initial_default()};
    return isa;
}

}  // namespace

bool cpu_has_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

EngineIsa runnable_engine_isa(EngineIsa isa) {
    return isa == EngineIsa::avx2 && cpu_has_avx2_fma() ? EngineIsa::avx2 : EngineIsa::portable;
}

EngineIsa default_engine_isa() {
    return default_isa().load();
}

void set_default_engine_isa(EngineIsa isa) {
    default_isa().store(runnable_engine_isa(isa));
}

}  // namespace korvane
