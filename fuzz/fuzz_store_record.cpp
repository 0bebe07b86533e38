// The record reader of the sealed stores, fed what a sealed file holds once opened:
// the JSON of the phone registry or of the host identity. Anything the reader accepts
// must write back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/store/identity.hpp"
#include "core/store/phone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto phones = mirevo::deserialize_phones(text)) {
        const auto again = mirevo::deserialize_phones(mirevo::serialize_phones(*phones));
        if (!again || *again != *phones) std::abort();
    }
    if (const auto identity = mirevo::deserialize_identity(text)) {
        const auto again = mirevo::deserialize_identity(mirevo::serialize_identity(*identity));
        if (!again || *again != *identity) std::abort();
    }
    return 0;
}
