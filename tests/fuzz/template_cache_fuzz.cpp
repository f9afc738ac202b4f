// Fuzz target for the template cache reader: any bytes must parse or fail cleanly, never
// crash, read out of bounds or allocate more than the input could describe.
//
// Build (not part of the default build):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     -I/usr/include/opencv4 tests/fuzz/template_cache_fuzz.cpp \
//     src/recognition/template_cache_file.cpp -lopencv_core -o template_cache_fuzz

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recognition/template_cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const auto cache = korvane::parse_template_cache(
        std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (cache) {
        std::size_t total = 0;
        for (const auto& [rel, scales] : *cache) {
            for (const auto& [scale, image] : scales) {
                total += image->total() * image->elemSize();
            }
        }
        if (total > size) {
            __builtin_trap();
        }
    }
    return 0;
}
