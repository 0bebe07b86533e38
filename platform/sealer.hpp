#pragma once
// Sealing of the files that hold the phone registry and the host identity: what is
// sealed can be opened again only by this user on this machine. The sealed form is
// opaque to its callers. Implementations are stateless towards callers and may be
// used from any thread.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirevo::platform {

class Sealer {
public:
    virtual ~Sealer() = default;
    // Bytes (held in a std::string) in, a new sealed blob or an OS error text out.
    [[nodiscard]] virtual std::expected<std::string, std::string> seal(std::string_view plain) const = 0;
    // A sealed blob in, the original bytes or an error text out. A blob sealed under
    // another key or entropy, truncated or altered, fails; it never yields wrong bytes.
    [[nodiscard]] virtual std::expected<std::string, std::string> open(std::string_view sealed) const = 0;
};

// The fixed extra secret bound into every blob; files sealed under one value cannot be
// opened under another.
inline constexpr std::string_view seal_entropy{"mirevo.desktop.seal1"};

// Where the sealing key lives: $XDG_CONFIG_HOME/app.mirevo.desktop/seal.key, with
// XDG_CONFIG_HOME defaulting to $HOME/.config (a relative XDG_CONFIG_HOME is ignored,
// as the XDG rules ask). Outside the app-data folder on purpose, so that copying the
// app-data folder does not carry the key with it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> seal_key_path(
    std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home);
// The same, from this process's environment.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_seal_key_path();

// The system's sealer: an AEAD under a random 256-bit key kept in `key_file`. The key is
// created on the first `seal` when the file does not exist (folder mode 0700, file
// 0600); `open` never creates one. A key file of the wrong size, type, owner or mode is
// an error, never silently replaced. `entropy` exists for tests; the program uses the
// default.
[[nodiscard]] std::shared_ptr<Sealer> system_sealer(std::filesystem::path key_file,
                                                    std::string_view entropy = seal_entropy);

}  // namespace mirevo::platform
