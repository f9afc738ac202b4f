// Fuzz target for the template cache reader: any bytes must parse or fail cleanly, never
// crash, read out of bounds or allocate more than the input could describe.
//
// Built and run by scripts/fuzz; replayed over its corpus by the test suites.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recognition/template_cache_file.h"

namespace {

// The input with a correct checksum appended, so mutations reach the structure checks
// instead of stopping at the checksum.
std::string with_checksum(std::string_view body) {
    const std::uint64_t h = korvane::template_cache_checksum(body);
    std::string out(body);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
    }
    return out;
}

void check(std::string_view bytes) {
    std::string error;
    const auto cache = korvane::parse_template_cache(bytes, error);
    if (!cache) {
        return;
    }
    std::size_t total = 0;
    for (const auto& [rel, scales] : *cache) {
        for (const auto& [scale, image] : scales) {
            total += image->total() * image->elemSize();
        }
    }
    if (total > bytes.size()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    check(with_checksum(bytes));
    return 0;
}
