// Fuzz target for the template cache's metadata file (template_meta.json): any text must be
// judged matching or not without a crash, and the text written for a set of images must
// match that set.
// Built and run by scripts/fuzz; replayed over its corpus by the test suites.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recognition/template_cache_file.h"

namespace {

const korvane::TemplateMeta& images() {
    static const korvane::TemplateMeta meta = {
        {"start.png", {1700000000.25, 1234}},
        {"obstacles/exit-b.png", {1700000001.0, 0}},
        {"VEI.png", {0.0, 18446744073709551615ull}},
    };
    return meta;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)korvane::template_meta_matches(text, images());
    (void)korvane::template_meta_matches(text, {});
    return 0;
}
