#pragma once
// Phone messages: the strict JSON reader for frame payloads and the readers that take
// every text a phone sends out of a message, cleaned before use. Pure functions; any
// thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo {

// Arrays and objects may nest this deep; one more level is refused.
inline constexpr int kMaxMessageDepth = 127;

// One JSON value (RFC 8259) read strictly from a payload: valid UTF-8, no byte-order mark,
// white space allowed before and after, nothing else after. Objects are maps ordered by
// key; of a key given twice, the later value wins. Any failure gives "protocol".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_message(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_message(std::string_view payload);

// Member `name` of the object `value` when it is a string, without the control characters
// U+0000-U+001F and U+007F-U+009F (tab, line feed and carriage return too), cut to the
// first `limit` characters (Unicode scalar values) that remain. Empty when `value` is not
// an object, the member is missing or is not a string. Bytes that are not UTF-8 (possible
// only in a value built elsewhere than parse_message) count as U+FFFD, as below.
[[nodiscard]] std::string read_text_field(const nlohmann::json& value, std::string_view name,
                                          std::size_t limit);

// read_text_field, then the empty text unless every character is an ASCII letter, digit
// or one of "._-+". A value is never repaired: one stray character empties it.
[[nodiscard]] std::string read_ident_field(const nlohmann::json& value, std::string_view name,
                                           std::size_t limit);

// The text without U+0000-U+001F and U+007F-U+009F, except tab and line feed, which stay
// (carriage return goes). No length limit. The result is always UTF-8: bytes that are not
// become U+FFFD as in replace_invalid_utf8.
[[nodiscard]] std::string strip_control_chars(std::string_view text);

// The bytes as UTF-8 text, each ill-formed piece (the longest start of a sequence that could
// have been well-formed, or else one byte) replaced by one U+FFFD. For binary payloads that
// carry text, such as typed text, before strip_control_chars.
[[nodiscard]] std::string replace_invalid_utf8(std::span<const std::uint8_t> bytes);

// The phone's cleaned name, or "Phone" when it is empty.
[[nodiscard]] std::string phone_name_or_default(std::string_view name);

// The input kinds a phone says it carries: `array` is the member's value, or null when the
// member is missing. None when there is no array; otherwise the strings "keys" and "pad"
// in the order given (others skipped), at most two, repeats kept. An empty list is not none.
[[nodiscard]] std::optional<std::vector<std::string>> read_input_caps(const nlohmann::json* array);

}  // namespace mirevo
