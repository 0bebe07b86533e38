#include "app/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <vector>

#include "app/state/config.hpp"

namespace mirevo {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view path) noexcept {
    for (const EmbeddedFile& file : table) {
        if (file.path == path && !file.path.empty()) return &file;
    }
    return nullptr;
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedFile& file) {
    std::string plain(file.size, '\0');
    std::size_t size = plain.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(file.bytes.size(), reinterpret_cast<const std::uint8_t*>(file.bytes.data()), &size,
                                reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
        return std::unexpected("asset " + std::string(file.path) + " does not decompress");
    }
    return plain;
}

std::string_view shell_image(std::string_view name) noexcept {
    const EmbeddedFile* file = find_embedded(shell_images(), name);
    return file != nullptr ? file->bytes : std::string_view{};
}

std::string_view content_type_for(std::string_view path) noexcept {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".png", "image/png"},      {".webp", "image/webp"},
        {".woff2", "font/woff2"},      {".svg", "image/svg+xml"},
    };
    for (const Type& type : types) {
        if (path.ends_with(type.extension)) return type.type;
    }
    return "application/octet-stream";
}

bool is_page(std::string_view path) noexcept { return path.ends_with(".html"); }

std::expected<AssetResponse, std::string> serve_asset(std::span<const EmbeddedFile> table,
                                                      std::span<const std::string_view> script_hashes,
                                                      std::string_view path) {
    const std::size_t end = path.find_first_of("?#");
    if (end != std::string_view::npos) path = path.substr(0, end);
    const EmbeddedFile* file = find_embedded(table, path);
    if (file == nullptr) return std::unexpected("not found: " + std::string(path));
    auto body = decompress_asset(*file);
    if (!body) return std::unexpected(body.error());
    AssetResponse response{std::move(*body), std::string(content_type_for(path)), std::nullopt};
    if (is_page(path)) {
        const std::vector<std::string> hashes(script_hashes.begin(), script_hashes.end());
        response.policy = config::page_security_policy(hashes);
    }
    return response;
}

}  // namespace mirevo
