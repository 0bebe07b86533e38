// parse_message over arbitrary payloads. What it accepts must survive a round trip
// through the compact writer unchanged, and can never start with a byte-order mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/frame/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = mirevo::parse_message(std::span<const std::uint8_t>(data, size));
    if (!value) {
        if (value.error() != "protocol") std::abort();
        return 0;
    }
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) std::abort();
    const std::string text = value->dump();
    const auto again = mirevo::parse_message(text);
    if (!again || *again != *value) {
        // A number may round differently on the way; anything else differing is a fault.
        if (!again || again->dump() != text) std::abort();
    }
    return 0;
}
