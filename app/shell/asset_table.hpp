#pragma once
// The files compiled into the program: the web front end (brotli-compressed, served to the
// two windows) and the images that the shell hands to the tray and the desktop.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/js/app.js", … or a resource name
    std::string_view bytes;  // as stored: compressed for the front end, plain otherwise
    std::size_t size = 0;    // the plain size
};

// Generated at build time from ui/.
[[nodiscard]] std::span<const EmbeddedFile> web_assets() noexcept;
// The CSP hash source ('sha256-…') of every script among them, computed at build time.
[[nodiscard]] std::span<const std::string_view> web_assets_script_hashes() noexcept;
// Generated at build time from icons/: "tray-waiting.png", "tray-connected.png",
// "icon.png", "warning.png".
[[nodiscard]] std::span<const EmbeddedFile> shell_images() noexcept;

// The entry stored under exactly this path, if any.
[[nodiscard]] const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view path) noexcept;

// The plain bytes of a compressed entry; an error when the stored bytes do not decompress
// to exactly the recorded size.
[[nodiscard]] std::expected<std::string, std::string> decompress_asset(const EmbeddedFile& file);

// The plain bytes of a shell image, or empty when the program carries none of that name.
[[nodiscard]] std::string_view shell_image(std::string_view name) noexcept;

// The content type of a served path, from its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path) noexcept;

// Whether responses for this path carry the content security policy (the HTML pages).
[[nodiscard]] bool is_page(std::string_view path) noexcept;

// What a request of the custom scheme gets: the path looked up (the query and fragment
// dropped), decompressed, with its content type and, for pages, the content security
// policy with the scripts' hashes.
struct AssetResponse {
    std::string body;
    std::string content_type;
    std::optional<std::string> policy;
};
[[nodiscard]] std::expected<AssetResponse, std::string> serve_asset(std::span<const EmbeddedFile> table,
                                                                    std::span<const std::string_view> script_hashes,
                                                                    std::string_view path);

// The modules that a page's module scripts load before they run: the scripts themselves
// and every module they import statically ("./name.js", "../folder/name.js", never above
// js/), and theirs, as paths from the page's folder ("js/folder/name.js"), each once, in the
// order first met. A dynamic
// import (a module loaded on first use) is not among them, nor a name that the table does
// not hold.
[[nodiscard]] std::vector<std::string> page_modules(std::span<const EmbeddedFile> table, std::string_view page);

// The page with a <link rel="modulepreload"> for each module, before its first script, so
// that the engine fetches the whole graph at once instead of one level of imports after
// another (each fetch is a round trip to the event loop). Only names of the table's own
// files reach the markup.
[[nodiscard]] std::string with_module_preloads(std::string page, const std::vector<std::string>& modules);

}  // namespace mirevo
