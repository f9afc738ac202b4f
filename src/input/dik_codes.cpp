/*
 * Holds the fixed table that turns a key name into a scan code and an extended flag, and looks
 * names up in it. The table is a compile-time constant, so both functions only read it and need no
 * set-up. Callers either walk the whole array in its order or ask for one entry by name.
 */
#include "input/dik_codes.h"

namespace korvane {

namespace {

// The array size comes from kDikCodeCount, so change both together: an extra entry fails to
// compile, while a missing one leaves a blank entry with an empty name and scan 0. Scan codes
// alone are not unique: lctrl and rctrl share 0x1D and differ only in the extended flag.
constexpr std::array<DikCode, kDikCodeCount> kTable{{
    {"esc", 0x01, false},       {"enter", 0x1C, false}, {"space", 0x39, false},
    {"backspace", 0x0E, false}, {"tab", 0x0F, false},   {"lshift", 0x2A, false},
    {"rshift", 0x36, false},    {"lctrl", 0x1D, false}, {"rctrl", 0x1D, true},
    {"lalt", 0x38, false},      {"ralt", 0x38, true},   {"capslock", 0x3A, false},
    {"a", 0x1E, false},         {"b", 0x30, false},     {"c", 0x2E, false},
    {"d", 0x20, false},         {"e", 0x12, false},     {"f", 0x21, false},
    {"g", 0x22, false},         {"h", 0x23, false},     {"i", 0x17, false},
    {"j", 0x24, false},         {"k", 0x25, false},     {"l", 0x26, false},
    {"m", 0x32, false},         {"n", 0x31, false},     {"o", 0x18, false},
    {"p", 0x19, false},         {"q", 0x10, false},     {"r", 0x13, false},
    {"s", 0x1F, false},         {"t", 0x14, false},     {"u", 0x16, false},
    {"v", 0x2F, false},         {"w", 0x11, false},     {"x", 0x2D, false},
    {"y", 0x15, false},         {"z", 0x2C, false},     {"1", 0x02, false},
    {"2", 0x03, false},         {"3", 0x04, false},     {"4", 0x05, false},
    {"5", 0x06, false},         {"6", 0x07, false},     {"7", 0x08, false},
    {"8", 0x09, false},         {"9", 0x0A, false},     {"0", 0x0B, false},
    {"up", 0xC8, true},         {"down", 0xD0, true},   {"left", 0xCB, true},
    {"right", 0xCD, true},      {"pageup", 0xC9, true}, {"pagedown", 0xD1, true},
    {"home", 0xC7, true},       {"end", 0xCF, true},    {"insert", 0xD2, true},
    {"delete", 0xD3, true},     {"f1", 0x3B, false},    {"f2", 0x3C, false},
    {"f3", 0x3D, false},        {"f4", 0x3E, false},    {"f5", 0x3F, false},
    {"f6", 0x40, false},        {"f7", 0x41, false},    {"f8", 0x42, false},
    {"f10", 0x44, false},       {"f11", 0x57, false},   {"f12", 0x58, false},
}};

}  // namespace

const std::array<DikCode, kDikCodeCount>& DIK_CODES() {
    return kTable;
}

// Compares names one by one, so "Esc" finds nothing. The returned copy's name still views a string
// literal and stays valid.
std::optional<DikCode> find_dik_code(std::string_view name) {
    for (const DikCode& entry : kTable) {
        if (entry.name == name) {
            return entry;
        }
    }
    return std::nullopt;
}

}  // namespace korvane
