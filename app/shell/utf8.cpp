/*
 * Decodes UTF-8 strictly, so that malformed bytes come out as U+FFFD. Lower-casing passes its
 * input through that decoder first, because GLib's case mapping expects valid UTF-8; the validity
 * check asks GLib directly.
 */
#include "app/shell/utf8.hpp"

#include "core/frame/utf8.hpp"

#include <glib.h>

namespace mirevo {
namespace detail {

// The caller keeps `i` below the text's size: the lead byte is read unchecked.
char32_t decode_one(std::string_view text, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return U'\uFFFD';
    }
    if (i + length > text.size()) {
        ++i;
        return U'\uFFFD';
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return U'\uFFFD';
        }
        // Six bits per continuation byte: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms and surrogates: E0 80 AF decodes to 0x2F, below 0x800, and ends as
    // three U+FFFD, one per byte.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++i;
        return U'\uFFFD';
    }
    i += length;
    return value;
}

}  // namespace detail

bool is_valid_utf8(std::string_view text) noexcept {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != 0 &&
           text.find('\0') == std::string_view::npos;
}


std::string unicode_lower(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for_each_code_point(text, [&](char32_t c) { append_utf8(clean, c); });
    gchar* lower = g_utf8_strdown(clean.data(), static_cast<gssize>(clean.size()));
    // Copied as a C string, so the result ends at the first NUL.
    std::string result = lower != nullptr ? lower : clean;
    g_free(lower);
    return result;
}

}  // namespace mirevo
