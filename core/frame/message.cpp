#include "core/frame/message.hpp"
#include "core/frame/utf8.hpp"

#include <algorithm>

namespace mirevo {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One step of a UTF-8 walk at text[i] (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). A well-formed sequence gives its scalar value and length. Otherwise the
// step covers the longest start of a sequence that could still have been well-formed (at
// least one byte) and gives U+FFFD, so that each ill-formed piece becomes one replacement
// character, as the Unicode standard recommends.
struct Utf8Step {
    char32_t c;
    std::size_t len;
};

Utf8Step decode_utf8(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const std::size_t left = text.size() - i;
    const unsigned char b0 = at(0);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;   // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacement, 1};
    }
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const bool fits = k < left && (k == 1 ? (at(1) >= lo && at(1) <= hi) : is_continuation(at(k)));
        if (!fits) return {kReplacement, k};
        c = (c << 6) | (at(k) & 0x3F);
    }
    return {c, len};
}


// Raw bytes that change what the JSON reader sees before it parses: the leading byte-order
// mark (which it would skip) and NUL (which it takes for the end of input, so that text
// after a NUL would go unread). Also finds the deepest nesting, so that a value nested
// too deep is refused before the parser builds anything of it. Only brackets outside strings
// count; whatever else is wrong is left to the parser.
bool passes_prescan(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return false;
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') return false;
        if (in_string) {
            if (c == '\\') {
                ++i;   // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > kMaxMessageDepth) return false;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return true;
}

}  // namespace

// The JSON reader's own parser does the RFC 8259 work: it refuses bytes that are not UTF-8
// (in and outside strings), control characters in strings, lone surrogate escapes, comments,
// non-finite numbers and, in strict mode, anything but white space (space, tab, line feed,
// carriage return) after the value. Its objects are std::map, so keys come out in ascending
// byte order and a later duplicate key overwrites the earlier one. What it lacks (BOM, NUL,
// depth) passes_prescan() adds.
std::expected<nlohmann::json, std::string> parse_message(std::string_view payload) {
    if (!passes_prescan(payload)) return std::unexpected(std::string("protocol"));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr,
                                      /*allow_exceptions=*/false, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("protocol"));
    }
    if (value.is_discarded()) return std::unexpected(std::string("protocol"));
    return value;
}

std::expected<nlohmann::json, std::string> parse_message(std::span<const std::uint8_t> payload) {
    return parse_message(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

std::string read_text_field(const nlohmann::json& value, std::string_view name,
                            std::size_t limit) {
    if (!value.is_object()) return {};
    const auto member = value.find(name);
    if (member == value.end() || !member->is_string()) return {};
    const auto& text = member->get_ref<const std::string&>();

    std::string out;
    out.reserve(std::min(text.size(), limit * 4));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < limit;) {
        const auto step = decode_utf8(text, i);
        if (!is_control(step.c)) {
            append_utf8(out, step.c);
            ++kept;
        }
        i += step.len;
    }
    return out;
}

std::string read_ident_field(const nlohmann::json& value, std::string_view name,
                             std::size_t limit) {
    std::string s = read_text_field(value, name, limit);
    const bool clean = std::all_of(s.begin(), s.end(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
               ch == '.' || ch == '_' || ch == '-' || ch == '+';
    });
    if (!clean) s.clear();
    return s;
}

std::string strip_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto step = decode_utf8(text, i);
        if (step.c == '\t' || step.c == '\n' || !is_control(step.c)) append_utf8(out, step.c);
        i += step.len;
    }
    return out;
}

std::string replace_invalid_utf8(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto step = decode_utf8(text, i);
        append_utf8(out, step.c);
        i += step.len;
    }
    return out;
}

std::string phone_name_or_default(std::string_view name) {
    return name.empty() ? std::string("Phone") : std::string(name);
}

std::optional<std::vector<std::string>> read_input_caps(const nlohmann::json* array) {
    if (array == nullptr || !array->is_array()) return std::nullopt;
    std::vector<std::string> caps;
    for (const auto& element : *array) {
        if (!element.is_string()) continue;
        const auto& word = element.get_ref<const std::string&>();
        if (word != "keys" && word != "pad") continue;
        caps.push_back(word);
        if (caps.size() == 2) break;
    }
    return caps;
}

}  // namespace mirevo
