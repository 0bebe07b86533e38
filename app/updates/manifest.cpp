/*
 * Turns the text of an update manifest into a Release and decides whether that release may be
 * downloaded. read_manifest parses the text, compares versions and picks one platform's entry; the
 * Release it returns is what accept_release then holds against the download host, the size cap and
 * the protocol number. Both look values up through the same helpers, where a missing key gives a
 * null pointer instead of an exception. The functions share no state.
 */
#include "app/updates/manifest.hpp"

#include "app/updates/release_url.hpp"
#include "app/updates/version.hpp"
#include "core/frame/message.hpp"

namespace mirevo::updates {
namespace {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A value of another type counts as missing, so a "version" of 2 is refused like no version at
// all. The pointer leads into `object` and must not outlive it.
const std::string* text_member(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string release_base(std::string_view download_host) {
    return "https://" + std::string(download_host) + "/dl/desktop/";
}

std::string manifest_url(std::string_view download_host) {
    return release_base(download_host) + "v" + std::to_string(manifest_protocol) + "/latest.json";
}

std::string_view this_platform() noexcept {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "linux-riscv64";
#else
    return "linux-unknown";
#endif
}

ManifestReading read_manifest(std::string_view text, std::string_view running, std::string_view platform) {
    auto parsed = parse_message(text);
    if (!parsed || !parsed->is_object()) return std::unexpected("the manifest is not a JSON object");
    nlohmann::json manifest = std::move(*parsed);
    const std::string* version = text_member(manifest, "version");
    if (version == nullptr || !parse_version(*version)) return std::unexpected("the manifest has no valid version");
    if (!parse_version(running)) return std::unexpected("the running version is not a version");
    // A manifest that offers nothing newer ends here as a success without a release, before its
    // platforms are looked at.
    if (!is_newer(*version, running)) return std::optional<Release>();

    const nlohmann::json* platforms = member(manifest, "platforms");
    if (platforms == nullptr || !platforms->is_object()) return std::unexpected("the manifest has no platforms");
    const nlohmann::json* entry = member(*platforms, platform);
    if (entry == nullptr || !entry->is_object()) {
        return std::unexpected("the manifest has no entry for " + std::string(platform));
    }
    const std::string* url = text_member(*entry, "url");
    const std::string* signature = text_member(*entry, "signature");
    if (url == nullptr || signature == nullptr) return std::unexpected("the platform entry lacks its url or signature");
    // The strings are copied here because `version`, `url` and `signature` point into the
    // manifest, which is moved away below.
    Release release{.version = *version, .url = *url, .signature = *signature, .length = std::nullopt, .manifest = {}};
    if (const nlohmann::json* length = member(*entry, "length")) {
        // The parser stores 5 as unsigned, but -5 as signed and 5.0 as a floating-point number, so
        // the last two are refused.
        if (!length->is_number_unsigned()) return std::unexpected("the platform entry's length is not a byte count");
        release.length = length->get<std::uint64_t>();
    }
    release.manifest = std::move(manifest);
    return std::optional<Release>(std::move(release));
}

bool accept_release(const Release& release, std::string_view download_host, std::uint64_t download_cap) {
    if (!url_under_base(release.url, release_base(download_host))) return false;
    if (release.length && *release.length > download_cap) return false;
    // The protocol is judged here and not in read_manifest, so a newer release with another
    // protocol is still read and then turned down.
    const nlohmann::json* protocol = member(release.manifest, "protocol");
    return protocol != nullptr && protocol->is_number_unsigned() && protocol->get<std::uint64_t>() == manifest_protocol;
}

}  // namespace mirevo::updates
