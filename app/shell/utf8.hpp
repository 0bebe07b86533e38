#pragma once
// The little UTF-8 the shell needs: checking, walking by code point, and lower-casing by
// the Unicode rules.
#include <string>
#include <string_view>

#include "core/frame/utf8.hpp"

namespace mirevo {

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Calls `visit(code point)` for each character; a byte that does not begin or continue a
// well-formed sequence is one U+FFFD.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit);

// The Unicode lower case of the text (full case mapping, locale independent); invalid
// bytes become U+FFFD first.
[[nodiscard]] std::string unicode_lower(std::string_view text);

namespace detail {
// Decodes one character at `text[i]`, advancing `i`; U+FFFD for a malformed sequence
// (which then consumes one byte).
[[nodiscard]] char32_t decode_one(std::string_view text, std::size_t& i) noexcept;
}  // namespace detail

template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
    std::size_t i = 0;
    while (i < text.size()) visit(detail::decode_one(text, i));
}

}  // namespace mirevo
