#pragma once

#include <filesystem>

namespace korvane::testing {

// The repository's resources folder: $KORVANE_SOURCE_DIR/resources when the variable is set
// (CTest sets it), else that of the source tree the tests were built from.
std::filesystem::path source_resources();

}  // namespace korvane::testing
