#pragma once
// The phone registry with its folder and sealer, and the sealed file behind it.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/phone.hpp"
#include "platform/sealer.hpp"

namespace mirevo {

struct PhoneStore {
    std::filesystem::path folder;              // the app-data folder
    std::vector<Phone> phones;                 // in insertion order
    std::shared_ptr<platform::Sealer> sealer;  // seals and opens both files
};

inline constexpr std::string_view phones_file_name{"phones.bin"};

// Writes the whole registry to "phones.bin" (through "phones.tmp", flushed, then moved
// over it). On failure the previous "phones.bin" is still whole; the list in memory is
// never touched, its callers decide what to roll back. Callers hold the server-state
// lock, so saves never overlap.
[[nodiscard]] std::expected<void, std::string> save_phones(const PhoneStore& store);

// What start-up does before the server exists: a store on `folder` whose registry is
// read from "phones.bin", or empty when that file does not exist. Any other failure
// (not a readable regular file, does not open, bad JSON) is an error naming the file,
// and the file is left as it is.
[[nodiscard]] std::expected<PhoneStore, std::string> load_phone_store(
    std::filesystem::path folder, std::shared_ptr<platform::Sealer> sealer);

}  // namespace mirevo
