// The field readers over whatever a parsed message holds (and over raw text when the
// payload is not JSON). Their results must be clean: no control characters, at most the
// limit in characters, identifiers only of the safe alphabet, caps only "keys" and "pad".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/frame/message.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Characters of a UTF-8 text, and whether any is a control character (tab and line feed
// allowed when `keep_tab_lf`). Counts lead bytes, which is enough for well-formed text.
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

bool has_control(std::string_view s, bool keep_tab_lf) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (keep_tab_lf && (b == '\t' || b == '\n')) continue;
        if (b <= 0x1F || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

bool is_ident(std::string_view s) {
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

void read_all(const nlohmann::json& message) {
    if (!message.is_object()) {
        check(mirevo::read_text_field(message, "name", 64).empty());
        return;
    }
    for (const auto& [key, member] : message.items()) {
        for (const std::size_t limit : {std::size_t{1}, std::size_t{16}, std::size_t{64}}) {
            const std::string text = mirevo::read_text_field(message, key, limit);
            check(characters(text) <= limit);
            check(!has_control(text, false));
            if (!member.is_string()) check(text.empty());

            const std::string ident = mirevo::read_ident_field(message, key, limit);
            check(is_ident(ident));
            check(ident.empty() || ident == text);

            check(!mirevo::phone_name_or_default(text).empty());
        }
        if (member.is_string()) {
            const auto& raw = member.get_ref<const std::string&>();
            const std::string stripped = mirevo::strip_control_chars(raw);
            check(!has_control(stripped, true));
            // Its output is clean UTF-8 already, so a second pass changes nothing.
            check(mirevo::strip_control_chars(stripped) == stripped);
        }
        const auto caps = mirevo::read_input_caps(&member);
        check(caps.has_value() == member.is_array());
        if (caps) {
            check(caps->size() <= 2);
            for (const auto& word : *caps) check(word == "keys" || word == "pad");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (const auto message = mirevo::parse_message(raw)) {
        read_all(*message);
    } else {
        // Not JSON: the same readers over the raw bytes as a member, as a message built by
        // the program (not by parse_message) could hold them, UTF-8 or not.
        read_all(nlohmann::json{{"raw", std::string(raw)}});
    }
    const std::string stripped = mirevo::strip_control_chars(raw);
    check(!has_control(stripped, true));
    check(mirevo::strip_control_chars(stripped) == stripped);
    const std::string lossy = mirevo::replace_invalid_utf8(std::span<const std::uint8_t>(data, size));
    check(mirevo::replace_invalid_utf8(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(lossy.data()), lossy.size())) == lossy);
    check(!mirevo::read_input_caps(nullptr).has_value());
    return 0;
}
