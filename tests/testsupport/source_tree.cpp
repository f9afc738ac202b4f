/*
 * Resolves the resources folder anew on each call, without checking that it exists; the
 * environment variable wins over the compiled-in path.
 */
#include "testsupport/source_tree.h"

#include <cstdlib>

namespace korvane::testing {

std::filesystem::path source_resources() {
    if (const char* root = std::getenv("KORVANE_SOURCE_DIR")) {
        return std::filesystem::path(root) / "resources";
    }
    return std::filesystem::path(KORVANE_BUILT_SOURCE_DIR) / "resources";
}

}  // namespace korvane::testing
