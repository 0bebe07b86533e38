/*
 * Turns a kind, a note and a reply address into one feedback event and sends it.
 * send_problem_report drives the rest: it looks the kind up in a fixed table, takes the report
 * code from the event id, cleans the note, checks the address, then passes the event through
 * build_event to send_envelope. A wrong kind or address ends the call before any request is made.
 * The text helpers read UTF-8 through decode, one code point at a time, so trimming and cutting
 * fall between characters and not inside one.
 */
#include "app/online/problem_report.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/online/domain_to_ascii.hpp"

namespace mirevo::online {
namespace {

// The first text of a pair is matched exactly and also goes out as the "kind" tag; the second
// appears only in the message. Renaming a first text makes a caller that still sends the old one
// fail.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> report_kinds{{
    {"pairing_fails", "Pairing doesn't work"},
    {"not_found", "The phone doesn't find this computer"},
    {"input_not_working", "Connected, but nothing moves or types"},
    {"connects_then_drops", "It connects, then drops"},
    {"other", "Something else"},
}};

// One code point of UTF-8 text and its bytes; a byte that starts no valid sequence counts as
// U+FFFD of length 1 (the texts come from JSON, which is valid UTF-8 already).
struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The lead byte's high bits give the length and its low bits begin the value; each following byte
// adds six bits. E2 82 AC starts with 2, becomes 0x82, then 0x20AC, with length 3. `at` must be
// below text.size(), since the first byte is read without a check. The length is at least 1, so a
// loop that adds it always moves on.
CodePoint decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    // A sequence cut off by the end of the text counts as one bad byte, which also keeps the loop
    // below inside the view.
    if (at + length > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    return {value, length};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const CodePoint point = decode(text, start);
        if (!is_white_space(point.value)) break;
        start += point.length;
    }
    // The end is found going forward, because decode cannot step back: it moves past each
    // character that is not white space. For "a b" and two trailing spaces it becomes 1, then 3,
    // and stays there. Text of white space alone gives an empty view.
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        const CodePoint point = decode(text, at);
        at += point.length;
        if (!is_white_space(point.value)) end = at;
    }
    return text.substr(start, end - start);
}

bool ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every label 1 to 63 ASCII letters, digits and "-", neither beginning nor ending with "-".
bool labels_valid(std::string_view host) {
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // The empty test comes first because front() and back() need a character. It also refuses
        // a dot at either end and two in a row: "a..b" has an empty label in the middle.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::ranges::all_of(label, [](char c) { return ascii_alphanumeric(c) || c == '-'; })) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The host that "https://<domain>.invalid" has by the URL standard, without ".invalid". The
// host parser's other steps (percent-decoding, forbidden code points, a number at the end)
// cannot let through what the label check refuses: the domain's ASCII has no "%", and the
// host ends in "invalid".
std::optional<std::string> ascii_domain(std::string_view domain) {
    std::optional<std::string> host = domain_to_ascii(std::string(domain) + ".invalid");
    constexpr std::string_view suffix = ".invalid";
    // Cutting by length is right only if the suffix is really there, so a failed conversion or
    // another ending stops here.
    if (!host || !host->ends_with(suffix)) return std::nullopt;
    host->resize(host->size() - suffix.size());
    return host;
}

}  // namespace

std::optional<std::string_view> report_kind_label(std::string_view kind) {
    for (const auto& [name, label] : report_kinds) {
        if (name == kind) return label;
    }
    return std::nullopt;
}

bool report_has_note(std::string_view note) { return !trim_white_space(note).empty(); }

std::string clean_report_note(std::string_view note) {
    const std::string_view trimmed = trim_white_space(note);
    std::string kept;
    std::size_t count = 0;
    // The limit counts kept code points, not bytes, and dropped characters use none of it: 2000
    // characters of four bytes each make a note of 8000 bytes.
    for (std::size_t at = 0; at < trimmed.size() && count < report_note_limit;) {
        const CodePoint point = decode(trimmed, at);
        // Carriage returns and tabs are control characters too, so "a\r\nb" is sent as "a\nb".
        if (point.value == U'\n' || !is_control(point.value)) {
            kept.append(trimmed.substr(at, point.length));
            ++count;
        }
        at += point.length;
    }
    return kept;
}

bool reply_email_valid(std::string_view address) {
    // 1, 2.
    const auto at = address.find('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = address.substr(0, at);
    // A second "@" ends up in the domain, where the character check below refuses it.
    const std::string_view domain = address.substr(at + 1);
    if (local.empty() || domain.empty() || address.size() > 254) return false;
    // 3.
    for (std::size_t i = 0; i < address.size();) {
        // This pass has to decode: the byte loops below skip everything from 0x80 up, so a space
        // such as U+00A0 would get past them.
        const CodePoint point = decode(address, i);
        if (is_white_space(point.value) || is_control(point.value)) return false;
        i += point.length;
    }
    // 4, 5.
    constexpr std::string_view local_marks = ".!#$%&'*+-/=?^_`{|}~";
    for (const char c : local) {
        if (static_cast<unsigned char>(c) >= 0x80) continue;
        if (!ascii_alphanumeric(c) && local_marks.find(c) == std::string_view::npos) return false;
    }
    for (const char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) continue;
        if (!ascii_alphanumeric(c) && c != '-' && c != '.') return false;
    }
    // 6.
    const std::optional<std::string> host = ascii_domain(domain);
    // The labels are checked in the converted form because the 63-character limit applies to it,
    // and the conversion can lengthen a label or map a non-ASCII character to an ASCII one outside
    // the allowed set.
    return host && labels_valid(*host);
}

nlohmann::json reduced_check(const ConnectionCheck& check, std::uint64_t unix_now) {
    // The optional parts start as null, so their keys are present in the result even when the
    // check has no value for them.
    nlohmann::json last = nullptr;
    if (check.last) {
        // The times are unsigned, so a last_seen ahead of the clock would wrap to a huge number;
        // it counts as 0 seconds instead. Seen at 1000 with the clock at 1060 gives 60.
        last = {{"connected", check.last->connected},
                {"seconds_ago", check.last->last_seen > unix_now ? 0 : unix_now - check.last->last_seen}};
    }
    nlohmann::json network = nullptr;
    if (check.network) network = {{"medium", check.network->medium}, {"profile", check.network->profile}};
    nlohmann::json permissions = nullptr;
    if (check.permissions) permissions = {{"input", check.permissions->input}, {"network", check.permissions->network}};
    // Of the VPN only its presence is reported, as true or false.
    return nlohmann::json{
        {"airdrop_everyone", check.airdrop_everyone},
        {"failed", connection_problems(check)},
        {"firewall", check.firewall},
        {"last", std::move(last)},
        {"listening", check.listening},
        {"network", std::move(network)},
        {"permissions", std::move(permissions)},
        {"vpn", check.vpn.has_value()},
    };
}

std::expected<std::string, ReportError> send_problem_report(const ProblemReport& report,
                                                            const ReportSending& sending) {
    // 1.
    const std::optional<std::string_view> label = report_kind_label(report.kind);
    if (!label) return std::unexpected(ReportError{std::nullopt, std::string(report_pick_kind_message)});
    // 2, 3.
    const std::string event_id = sending.event_id();
    const std::string code = event_id.substr(0, 8);
    std::string message = std::string(*label) + ". Report code " + code + ".";
    // 4.
    if (const std::string note = clean_report_note(report.note); !note.empty()) message += "\n\n" + note;
    // 5, 6.
    nlohmann::json feedback{{"message", message}, {"source", "custom"}};
    if (report.reply_email) {
        const std::string_view address = trim_white_space(*report.reply_email);
        // An address of white space alone counts as none given. Otherwise the trimmed text is what
        // gets checked and sent, as reply_email_valid refuses surrounding spaces.
        if (!address.empty()) {
            if (!reply_email_valid(address)) {
                return std::unexpected(ReportError{std::nullopt, std::string(report_bad_email_message)});
            }
            feedback["contact_email"] = address;
        }
    }
    // 7, 8.
    nlohmann::json tags{{"area", "problem_report"}, {"kind", report.kind}, {"report_code", code}};
    nlohmann::json extra{{"check", report.check}};
    nlohmann::json event = build_event(report.context, event_id, std::move(tags), std::move(extra), sending.moment());
    // envelope copies this type into the item's header line; without it the item would go out as
    // "event".
    event["type"] = "feedback";
    // build_event has already put "os" under "contexts", so this adds a second key beside it.
    event["contexts"]["feedback"] = std::move(feedback);
    // 9.
    if (auto sent = send_envelope(sending.dsn, event, sending.post); !sent) return std::unexpected(sent.error());
    return code;
}

}  // namespace mirevo::online
