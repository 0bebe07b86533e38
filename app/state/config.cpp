/*
 * Supplies the settings fixed at build time and the policies for what the pages may load and call.
 * Endpoints are compiled in, and a test build overlays some of them from the environment on first
 * use. The policy text grows in steps: csp_hash_source turns a script's digest into a source, and
 * page_security_policy appends such sources to the text of content_security_policy. Compilation
 * stops when an endpoint macro is undefined.
 */
#include "app/state/config.hpp"

#include <algorithm>
#include <cstdlib>

#if !defined(MIREVO_LINK_HOST) || !defined(MIREVO_TELEMETRY_HOST) || !defined(MIREVO_TELEMETRY_KEY) ||   \
    !defined(MIREVO_REPORT_DSN) || !defined(MIREVO_DOWNLOAD_HOST) || !defined(MIREVO_UPDATER_PUBLIC_KEY) || \
    !defined(MIREVO_PAD_DRIVER_URL) || !defined(MIREVO_PAD_DRIVER_LENGTH) || !defined(MIREVO_PAD_DRIVER_SHA256)
#error "the endpoints are build settings: see the MIREVO_* cache variables of the top CMakeLists.txt"
#endif

namespace mirevo::config {
namespace {

// Text of white space alone gives an empty view; without that check substr would throw on npos.
// For " ab\n" first is 1 and the last kept index 2, so two characters remain.
constexpr std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view white = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(white);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(white) - first + 1);
}

// Takes three bytes at a time as 24 bits and writes four characters of 6 bits, with '=' for those
// that have no input. The single byte 0x4D gives the indexes 19 and 16, hence "TQ==". A 32-byte
// digest gives 44 characters, the last one '='.
std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (left > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (left > 2) group |= bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

constexpr Endpoints build_endpoints{
    .link_host = MIREVO_LINK_HOST,
    .telemetry_host = MIREVO_TELEMETRY_HOST,
    .telemetry_key = MIREVO_TELEMETRY_KEY,
    .report_dsn = MIREVO_REPORT_DSN,
    .download_host = MIREVO_DOWNLOAD_HOST,
    .updater_public_key = trim_ascii(MIREVO_UPDATER_PUBLIC_KEY),
    .pad_driver_url = MIREVO_PAD_DRIVER_URL,
    .pad_driver_length = MIREVO_PAD_DRIVER_LENGTH,
    .pad_driver_sha256 = MIREVO_PAD_DRIVER_SHA256,
};

#ifdef MIREVO_TEST_AUTOMATION
// A test build may point the online services at a test server through the environment: a
// variable that is set (even to nothing) takes the place of its build setting. A release
// build reads no such variable.
Endpoints test_endpoints() {
    // The result is a view into the environment's own storage, not a copy, so the variable must
    // stay unchanged while the view is in use.
    const auto from = [](const char* name, std::string_view setting) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::string_view(value) : setting;
    };
    Endpoints endpoints = build_endpoints;
    // link_host and the pad driver settings have no variable and keep their build values.
    endpoints.telemetry_host = from("MIREVO_TEST_TELEMETRY_HOST", endpoints.telemetry_host);
    endpoints.telemetry_key = from("MIREVO_TEST_TELEMETRY_KEY", endpoints.telemetry_key);
    endpoints.report_dsn = from("MIREVO_TEST_REPORT_DSN", endpoints.report_dsn);
    endpoints.download_host = from("MIREVO_TEST_DOWNLOAD_HOST", endpoints.download_host);
    endpoints.updater_public_key = trim_ascii(from("MIREVO_TEST_UPDATER_PUBLIC_KEY", endpoints.updater_public_key));
    return endpoints;
}
#endif

}  // namespace

const WindowSettings* find_window(std::string_view label) noexcept {
    // Iterates by reference because the address of the table's own entry is returned; a copy would
    // be gone after the loop.
    for (const auto& window : windows) {
        if (window.label == label) return &window;
    }
    return nullptr;
}

std::string content_security_policy() {
    return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
           "connect-src ipc: " +
           std::string(ipc_origin) + "; require-trusted-types-for 'script'; trusted-types " +
           std::string(markup_policy_name);
}

std::string csp_hash_source(const Sha256Digest& digest) { return "'sha256-" + base64(digest) + "'"; }

std::string page_security_policy(std::span<const std::string> script_hash_sources) {
    // A script-src directive replaces default-src for scripts instead of adding to it, so 'self'
    // has to be repeated here. It must stay the last directive, since the loop appends the sources
    // to the end of the text. They are added as they stand, so each must already be in its quoted
    // form.
    std::string policy = content_security_policy() + "; script-src 'self'";
    for (const auto& source : script_hash_sources) policy += " " + source;
    return policy;
}

bool shell_operation_granted(std::string_view window_label, std::string_view module,
                             std::string_view command) noexcept {
    if (window_label != main_window.label && window_label != flyout_window.label) return false;
    // Module and command must match within one entry; a module from one and a command from another
    // are refused. Both windows share the same list.
    return std::ranges::any_of(granted_shell_operations, [&](const ShellOperation& operation) {
        return operation.module == module && operation.command == command;
    });
}

std::string_view version() noexcept { return MIREVO_VERSION; }

const Endpoints& endpoints() noexcept {
#ifdef MIREVO_TEST_AUTOMATION
    // Built at the first call, with concurrent first callers waiting for it, so every caller gets
    // a reference to the same object.
    static const Endpoints endpoints = test_endpoints();
    return endpoints;
#else
    return build_endpoints;
#endif
}

}  // namespace mirevo::config
