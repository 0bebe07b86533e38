/*
 * Looks up files compiled into the program, turns them into ready responses, and works out which
 * script modules a page needs so that they can be fetched early. A request goes through
 * serve_asset, which finds the entry, decompresses it, picks its content type and adds the policy
 * for HTML. Preloading takes two steps: page_modules follows imports from the page's script tags
 * through the table, then with_module_preloads writes the resulting paths into the markup. Imports
 * are found by text search, not by a JavaScript parser, and each path must pass plain_module_path.
 * Nothing is remembered between calls.
 */
#include "app/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <optional>

#include <vector>

#include "app/state/config.hpp"

namespace mirevo {

// A linear scan in which the first match wins. The result points into the caller's table, so it is
// valid only as long as that storage. An empty path matches nothing, even if the table holds an
// entry without a path.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view path) noexcept {
    for (const EmbeddedFile& file : table) {
        if (file.path == path && !file.path.empty()) return &file;
    }
    return nullptr;
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedFile& file) {
    std::string plain(file.size, '\0');
    // In and out: the decoder reads the room available here and writes back the bytes produced. A
    // stream longer than the recorded size therefore fails for lack of room, and a shorter one is
    // caught by the comparison with file.size.
    std::size_t size = plain.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(file.bytes.size(), reinterpret_cast<const std::uint8_t*>(file.bytes.data()), &size,
                                reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
        return std::unexpected("asset " + std::string(file.path) + " does not decompress");
    }
    return plain;
}

// Returns a view of the bytes as stored, without decompressing or copying them, so it suits only
// entries that are stored plain.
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
    // Whole endings are compared, case included: "/a.json" does not match ".js", so the order of
    // the rows does not matter, while "/a.JS" falls through to the generic type.
    for (const Type& type : types) {
        if (path.ends_with(type.extension)) return type.type;
    }
    return "application/octet-stream";
}

bool is_page(std::string_view path) noexcept { return path.ends_with(".html"); }

std::expected<AssetResponse, std::string> serve_asset(std::span<const EmbeddedFile> table,
                                                      std::span<const std::string_view> script_hashes,
                                                      std::string_view path) {
    // "/index.html?x=1#top" becomes "/index.html". This has to come first, because the lookup
    // needs the exact stored path and both the content type and the page test look at the ending.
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

namespace {

// A module's file name as the pages and modules write it: letters, digits, "-", "_" and
// inner dots, ending in ".js". Anything else is never put into markup.
bool plain_module_name(std::string_view name) {
    // The size test refuses a bare ".js"; the leading dot test refuses hidden names such as
    // ".a.js".
    if (!name.ends_with(".js") || name.size() <= 3 || name.front() == '.') return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (!plain) return false;
    }
    // Single inner dots are fine, as in "a.b.js", but "a..js" is refused.
    return name.find("..") == std::string_view::npos;
}

// A folder's name in a module's path: letters, digits, "-" and "_".
bool plain_folder_name(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A module's path from the page's folder: "js/", plain folders, a plain file name.
bool plain_module_path(std::string_view path) {
    if (!path.starts_with("js/")) return false;
    const std::size_t last = path.rfind('/');
    // Checks the folders between "js/" and the last slash. For "js/views/x.js" the last slash is
    // at 8, so "views" is checked and the walk stops at 9. For "js/x.js" it is at 2 and the loop
    // never runs. "js//x.js" gives an empty folder name and is refused.
    for (std::size_t at = 3; at <= last;) {
        const std::size_t next = path.find('/', at);
        if (!plain_folder_name(path.substr(at, next - at))) return false;
        at = next + 1;
    }
    return plain_module_name(path.substr(last + 1));
}

// The path of the module that `spec` ("./x.js", "../views/x.js") names from the module at
// `from` (a path from the page's folder), or nothing when it leaves js/ or is not plain.
std::optional<std::string> resolve_module(std::string_view from, std::string_view spec) {
    // Starts with the folders of the importing module: "js/views/a.js" gives "js" and "views". The
    // page itself passes an empty `from`, so its script paths start from nothing and must bring
    // their own "js/".
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < from.size();) {
        const std::size_t next = from.find('/', at);
        if (next == std::string_view::npos) break;  // the file's own name
        parts.push_back(from.substr(at, next - at));
        at = next + 1;
    }
    // The bound includes spec.size() so that an empty spec or a trailing slash yields one last
    // empty part, which is refused. A leading slash is refused in the same way.
    for (std::size_t at = 0; at <= spec.size();) {
        std::size_t next = spec.find('/', at);
        if (next == std::string_view::npos) next = spec.size();
        const std::string_view part = spec.substr(at, next - at);
        if (part.empty()) return std::nullopt;
        if (part == "..") {
            // From "js/views/a.js", "../b.js" drops "views" and gives "js/b.js"; one more ".."
            // would have to remove "js" itself and is refused.
            if (parts.size() <= 1) return std::nullopt;  // never above js/
            parts.pop_back();
        } else if (part != ".") {
            parts.push_back(part);
        }
        at = next + 1;
    }
    std::string path;
    for (const std::string_view part : parts) path += (path.empty() ? "" : "/") + std::string(part);
    if (!plain_module_path(path)) return std::nullopt;
    return path;
}

// The quoted text that follows `at` (after spaces), if it is quoted with ' or ".
std::optional<std::string_view> quoted_after(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return std::nullopt;
    const char quote = text[at];
    // The text ends at the next quote of the same kind; backslash escapes are not interpreted.
    const std::size_t end = text.find(quote, at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(at + 1, end - at - 1);
}

// Whether the character before `at` makes a keyword found there the tail of a longer name or a
// property, as in "xfrom" or "Array.from". At the start of the text there is none.
bool word_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    const char c = text[at - 1];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.';
}

// A module's static imports as written, in the module's order: `from "./x.js"`, `import
// "../y/x.js"`; a dynamic `import("./x.js")` is not one.
std::vector<std::string_view> static_imports(std::string_view source) {
    // Each name keeps its position because the two keywords are searched one after the other;
    // sorting by position restores the order of the source.
    std::vector<std::pair<std::size_t, std::string_view>> found;
    for (const std::string_view keyword : {std::string_view("from"), std::string_view("import")}) {
        for (std::size_t at = source.find(keyword); at != std::string_view::npos; at = source.find(keyword, at + 1)) {
            if (word_before(source, at)) continue;
            // The quote must follow directly, apart from white space. So `import { a } from
            // "./x.js"` is skipped at "import" and found at "from", and `import("./x.js")` is
            // skipped because of the parenthesis.
            const auto target = quoted_after(source, at + keyword.size());
            if (target && (target->starts_with("./") || target->starts_with("../"))) found.emplace_back(at, *target);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string_view> names;
    for (const auto& [at, name] : found) names.push_back(name);
    return names;
}

// The src of every <script type="module" ...> of the page, as written.
std::vector<std::string_view> module_scripts(std::string_view page) {
    std::vector<std::string_view> sources;
    for (std::size_t at = page.find("<script"); at != std::string_view::npos; at = page.find("<script", at + 1)) {
        const std::size_t end = page.find('>', at);
        if (end == std::string_view::npos) break;
        const std::string_view tag = page.substr(at, end - at);
        if (tag.find("type=\"module\"") == std::string_view::npos) continue;
        // The leading space keeps attributes such as "data-src=" from matching; the five
        // characters of " src=" are then skipped to reach the quote.
        const std::size_t src = tag.find(" src=");
        if (src == std::string_view::npos) continue;
        if (const auto value = quoted_after(tag, src + 5)) sources.push_back(*value);
    }
    return sources;
}

}  // namespace

std::vector<std::string> page_modules(std::span<const EmbeddedFile> table, std::string_view page) {
    // Serves as result, queue and record of what was seen. Since a path enters only once, modules
    // that import each other do not loop forever.
    std::vector<std::string> found;
    const auto add = [&](const std::optional<std::string>& path) {
        if (!path) return;
        if (std::find(found.begin(), found.end(), *path) != found.end()) return;
        // Table paths begin with a slash and the collected ones do not, hence the prefix here and
        // in the walk below.
        if (find_embedded(table, "/" + *path) == nullptr) return;
        found.push_back(*path);
    };
    for (const std::string_view source : module_scripts(page)) add(resolve_module("", source));
    // Breadth first: `found` grows while it is walked.
    for (std::size_t next = 0; next < found.size(); ++next) {
        // A copy, not a reference: add() may grow `found` and move its strings while this name is
        // still in use.
        const std::string from = found[next];
        const EmbeddedFile* file = find_embedded(table, "/" + from);
        auto source = file != nullptr ? decompress_asset(*file) : std::unexpected(std::string("gone"));
        // A module that cannot be decompressed stays in the list but contributes no imports.
        if (!source) continue;
        for (const std::string_view spec : static_imports(*source)) add(resolve_module(from, spec));
    }
    return found;
}

std::string with_module_preloads(std::string page, const std::vector<std::string>& modules) {
    std::string links;
    for (const std::string& path : modules) {
        // Checked again because the list comes from the caller. A plain path holds no quote or
        // angle bracket, so it can go into the attribute without escaping.
        if (!plain_module_path(path)) continue;
        links += "<link rel=\"modulepreload\" href=\"" + path + "\">\n";
    }
    if (links.empty()) return page;
    std::size_t at = page.find("<script");
    // A page without a script gets the links at the end of its head; with neither mark it is
    // returned unchanged.
    if (at == std::string::npos) at = page.find("</head>");
    if (at == std::string::npos) return page;
    page.insert(at, links);
    return page;
}

}  // namespace mirevo
