#include "core/store/phone_store.hpp"

#include "core/store/sealed_file.hpp"

namespace mirevo {

std::expected<void, std::string> save_phones(const PhoneStore& store) {
    if (!store.sealer) return std::unexpected(std::string("no sealer"));
    const std::string text = serialize_phones(store.phones);
    auto sealed = store.sealer->seal(text);
    if (!sealed) return std::unexpected(sealed.error());
    return replace_sealed_file(store.folder / phones_file_name, *sealed);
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
