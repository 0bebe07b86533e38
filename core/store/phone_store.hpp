#pragma once
// The phone registry with its folder and sealer, and the sealed file behind it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/phone.hpp"
#include "core/store/sealed_file.hpp"
#include "platform/sealer.hpp"

namespace mirevo {

// The order of one registry's saves. Every save takes the next number while the list it
// writes is held still (under the server-state lock), and writes only while it holds
// `writing` and only when no save of a higher number has been written: so saves never
// overlap, and an older list never replaces a newer one in the file, even when a copy
// taken earlier is written after the lock was released.
struct PhoneSaveOrder {
    std::atomic<std::uint64_t> taken{0};    // the last number handed out
    std::mutex writing;                     // held across each write of the file
    std::atomic<std::uint64_t> written{0};  // the number of the list in the file; set under `writing`
};

// A change made to the list in memory that no write has brought to the file yet. The
// write that covers it (the next one whose copy is taken after it) either brings it to the
// file or, when it fails, undoes it; either way `done` is told, outside every lock.
struct UnsavedChange {
    // Puts back what the change replaced, where the change still stands (a later change to
    // the same fields stays).
    std::function<void(std::vector<Phone>& phones)> undo;
    // The write's outcome; may be empty.
    std::function<void(const std::expected<void, std::string>& written)> done;
};

struct PhoneStore {
    std::filesystem::path folder;              // the app-data folder
    std::vector<Phone> phones;                 // in insertion order
    std::shared_ptr<platform::Sealer> sealer;  // seals and opens both files
    // Shared by the store and every copy taken of it.
    std::shared_ptr<PhoneSaveOrder> save_order = std::make_shared<PhoneSaveOrder>();
    // Replaces "phones.bin"; tests and benchmarks put their own here.
    std::shared_ptr<SealedFileWriter> writer = system_file_writer();
    // Oldest first; the registry's saver takes them with each copy it writes.
    std::vector<UnsavedChange> unsaved{};
};

inline constexpr std::string_view phones_file_name{"phones.bin"};

// Writes the whole registry to "phones.bin" (through "phones.tmp", flushed, then moved
// over it). On failure the previous "phones.bin" is still whole; the list in memory is
// never touched, its callers decide what to roll back. Callers hold the lock that
// guards the list (the server-state lock) until it returns.
[[nodiscard]] std::expected<void, std::string> save_phones(const PhoneStore& store);

// The registry as it is now, numbered for a save that is made later, outside the lock
// that guards the list (take it under that lock).
struct PhoneStoreCopy {
    std::filesystem::path folder;
    std::vector<Phone> phones;
    std::shared_ptr<platform::Sealer> sealer;
    std::shared_ptr<PhoneSaveOrder> save_order;
    std::shared_ptr<SealedFileWriter> writer;
    std::uint64_t number = 0;
};
[[nodiscard]] PhoneStoreCopy copy_for_save(const PhoneStore& store);

// Writes the copy as save_phones does, unless a list of a higher number (taken later) is
// in the file already: that save is left out and counts as done (the result is false).
// True once written; the error of a failed write, the file still holding what it held.
// Waits for a save of the same registry that is writing; holds no other lock.
[[nodiscard]] std::expected<bool, std::string> save_copy(const PhoneStoreCopy& copy);

// What start-up does before the server exists: a store on `folder` whose registry is
// read from "phones.bin", or empty when that file does not exist. Any other failure
// (not a readable regular file, does not open, bad JSON) is an error naming the file,
// and the file is left as it is.
[[nodiscard]] std::expected<PhoneStore, std::string> load_phone_store(
    std::filesystem::path folder, std::shared_ptr<platform::Sealer> sealer);

}  // namespace mirevo
