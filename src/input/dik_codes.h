#pragma once

// The key table: every key name Korvane can press, with its DirectInput scan code and
// whether the key is an extended one. The order of the table is the release order used when
// a run stops.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

struct DikCode {
    std::string_view name;
    std::uint16_t scan = 0;
    bool extended = false;
};

inline constexpr std::size_t kDikCodeCount = 69;

// The whole table, in its fixed order.
const std::array<DikCode, kDikCodeCount>& DIK_CODES();
// The entry of a key name (exact, lower case); none for a name not in the table.
std::optional<DikCode> find_dik_code(std::string_view name);

}  // namespace korvane
