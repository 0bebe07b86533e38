#include "core/store/phone_store.hpp"

#include "core/store/sealed_file.hpp"

namespace mirevo {

namespace {

std::uint64_t next_save_number(const std::shared_ptr<PhoneSaveOrder>& order) {
    return order ? order->taken.fetch_add(1, std::memory_order_acq_rel) + 1 : 0;
}

// Serializing and sealing need no order; only the file's replacement does.
std::expected<bool, std::string> write_numbered(const std::filesystem::path& folder, const std::vector<Phone>& phones,
                                                const std::shared_ptr<platform::Sealer>& sealer,
                                                const std::shared_ptr<PhoneSaveOrder>& order,
                                                const std::shared_ptr<SealedFileWriter>& writer_in,
                                                std::uint64_t number) {
    if (!sealer) return std::unexpected(std::string("no sealer"));
    SealedFileWriter& writer = writer_in ? *writer_in : *system_file_writer();
    if (order) {
        // Already older than the file: not even sealed.
        std::lock_guard lock(order->writing);
        if (number <= order->written.load()) return false;
    }
    const std::string text = serialize_phones(phones);
    auto sealed = sealer->seal(text);
    if (!sealed) return std::unexpected(sealed.error());
    if (!order) {
        if (auto replaced = writer.replace(folder / phones_file_name, *sealed); !replaced) {
            return std::unexpected(std::move(replaced.error()));
        }
        return true;
    }
    std::lock_guard lock(order->writing);
    if (number <= order->written.load()) return false;
    if (auto replaced = writer.replace(folder / phones_file_name, *sealed); !replaced) {
        return std::unexpected(std::move(replaced.error()));
    }
    order->written.store(number);
    return true;
}

}  // namespace

std::expected<void, std::string> save_phones(const PhoneStore& store) {
    // The caller holds the list still, so no copy is taken later than this number until
    // this save is done: it is always the newest, and always written.
    auto saved = write_numbered(store.folder, store.phones, store.sealer, store.save_order, store.writer,
                                next_save_number(store.save_order));
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
}

PhoneStoreCopy copy_for_save(const PhoneStore& store) {
    return PhoneStoreCopy{store.folder, store.phones, store.sealer, store.save_order, store.writer,
                          next_save_number(store.save_order)};
}

std::expected<bool, std::string> save_copy(const PhoneStoreCopy& copy) {
    return write_numbered(copy.folder, copy.phones, copy.sealer, copy.save_order, copy.writer, copy.number);
}

std::expected<PhoneStore, std::string> load_phone_store(std::filesystem::path folder,
                                                        std::shared_ptr<platform::Sealer> sealer) {
    PhoneStore store{std::move(folder), {}, std::move(sealer)};
    if (!store.sealer) return std::unexpected(std::string("no sealer"));
    const std::filesystem::path path = store.folder / phones_file_name;
    // Only a file that does not exist means "no phones yet". Anything else stops the
    // start, so that a registry that is merely unreadable now is never saved over.
    auto content = read_sealed_file(path);
    if (!content) return std::unexpected(content.error());
    if (!*content) return store;

    auto opened = store.sealer->open(**content);
    if (!opened) return std::unexpected("cannot open " + path.string() + ": " + opened.error());
    auto phones = deserialize_phones(*opened);
    if (!phones) return std::unexpected("cannot read " + path.string() + ": " + phones.error());
    store.phones = std::move(*phones);
    return store;
}

}  // namespace mirevo
