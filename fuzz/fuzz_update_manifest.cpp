// The readers of what the update server sends: the manifest, the versions in it, and the
// minisign signature file it carries. Nothing may crash, and what is read must hold the
// readers' own promises (a version equals itself; a release is newer than the running one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/updates/manifest.hpp"
#include "app/updates/minisign.hpp"
#include "app/updates/version.hpp"

namespace {

using namespace mirevo::updates;

void check_signature_text(std::string_view text) {
    const auto signature = parse_signature_file(text);
    (void)parse_public_key_file(text);
    if (!signature) return;
    // Any signature that reads goes through the whole check without crashing.
    PublicKey key;
    key.id = signature->key_id;
    key.key[0] = 0x3b;
    (void)verify_bytes(key, *signature, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto version = parse_version(text)) {
        if (compare(*version, *version) != std::strong_ordering::equal) std::abort();
        if (is_newer(text, text)) std::abort();
    }
    (void)base64_decode(text);
    check_signature_text(text);

    const auto reading = read_manifest(text, "1.1.0", "linux-x86_64");
    if (reading && *reading) {
        const Release& release = **reading;
        if (!is_newer(release.version, "1.1.0")) std::abort();
        (void)accept_release(release, "mirevo.example", 1U << 20);
        if (const auto file = base64_decode(release.signature)) check_signature_text(*file);
    }
    return 0;
}
