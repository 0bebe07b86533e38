/*
 * Seals by writing a marker, the key byte and then the text XORed with that key; open checks the
 * first two and XORs the rest again, which restores the text.
 */
#include "platform/fake/fake_sealer.hpp"

namespace mirevo::platform {
namespace {

constexpr std::string_view marker{"fake-sealed:"};

}  // namespace

std::string FakeSealer::sealed_form(std::string_view plain) const {
    std::string out(marker);
    out.push_back(static_cast<char>(key_));
    for (const char c : plain) out.push_back(static_cast<char>(static_cast<std::uint8_t>(c) ^ key_));
    return out;
}

std::expected<std::string, std::string> FakeSealer::seal(std::string_view plain) const {
    ++seal_calls_;
    std::function<void(std::string_view)> hook;
    {
        // The hook is copied under the lock and run after its release, so it may itself call
        // set_seal_hook without a deadlock.
        std::lock_guard lock(hook_mutex_);
        hook = seal_hook_;
    }
    if (hook) hook(plain);
    if (fail_seal_) return std::unexpected(std::string("fake sealer: seal refused (os error 5)"));
    return sealed_form(plain);
}

std::expected<std::string, std::string> FakeSealer::open(std::string_view sealed) const {
    ++open_calls_;
    if (fail_open_) return std::unexpected(std::string("fake sealer: open refused (os error 5)"));
    // The size test comes before the index, so a bare marker is refused; sealed empty text is 13
    // bytes and opens to empty text.
    if (!sealed.starts_with(marker) || sealed.size() <= marker.size() ||
        static_cast<std::uint8_t>(sealed[marker.size()]) != key_) {
        return std::unexpected(std::string("fake sealer: the data is invalid (os error 13)"));
    }
    std::string plain;
    plain.reserve(sealed.size() - marker.size() - 1);
    for (const char c : sealed.substr(marker.size() + 1)) {
        plain.push_back(static_cast<char>(static_cast<std::uint8_t>(c) ^ key_));
    }
    return plain;
}

}  // namespace mirevo::platform
