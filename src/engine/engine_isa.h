#pragma once

// Which instruction set the match engine's kernels use. Every kernel of the engine (the
// transforms, the normaliser's score rows, the running column sums) is built twice: once for
// the baseline instruction set (the portable kernels) and once with AVX2 and FMA. A transform
// or a search picks one copy when it is made and keeps it.
//
// The default is the AVX2 copy where the processor has both extensions. The environment
// variable KORVANE_ENGINE_ISA=portable, read once at the first use, makes the portable kernels
// the default (to run whole suites on them); set_default_engine_isa changes the default at run
// time, and MatchOptions::isa chooses per search.

namespace korvane {

enum class EngineIsa {
    portable,  // baseline instructions, every processor
    avx2,      // AVX2 and FMA
};

// True when the processor runs AVX2 and FMA instructions; checked once. The engine's only
// processor check.
bool cpu_has_avx2_fma();

// `isa` when the processor runs it, the portable kernels otherwise.
EngineIsa runnable_engine_isa(EngineIsa isa);

// The kernels new transforms and searches use unless told otherwise (always runnable here).
EngineIsa default_engine_isa();
// Sets that default (to runnable_engine_isa(isa)).
void set_default_engine_isa(EngineIsa isa);

}  // namespace korvane
