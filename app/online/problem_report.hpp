#pragma once
// A problem report from the settings window: what went wrong (a kind), an optional note and
// an optional reply e-mail, with a reduced connection check and the install's context, sent
// as one user-feedback event. The user gets back a report code to quote: the first 8 digits
// of the event id. Reports are sent whether or not telemetry is off.
//
// Threads: send_problem_report blocks for the request (a blocking-pool task).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/connection_check.hpp"
#include "app/online/report_event.hpp"

namespace mirevo::online {

inline constexpr std::string_view report_pick_kind_message = "Pick what went wrong.";
inline constexpr std::string_view report_bad_email_message = "Enter a valid email address or leave the field empty.";
inline constexpr std::size_t report_note_limit = 2000;  // characters kept

// The English label of a kind ("pairing_fails" -> "Pairing doesn't work"), none for another.
[[nodiscard]] std::optional<std::string_view> report_kind_label(std::string_view kind);

// The note as sent: trimmed of white space, every character but a line feed below U+0020 or
// in U+007F-U+009F left out, at most report_note_limit characters kept. Valid UTF-8 in.
[[nodiscard]] std::string clean_report_note(std::string_view note);

// Whether a (trimmed) reply address passes the rules: one local part and a domain around the
// first "@", at most 254 bytes, no white space or control character, the ASCII characters of
// each part from its allowed set, and the domain's IDNA (ASCII) form made of labels of 1 to 63
// letters, digits and "-" that neither begin nor end with "-".
[[nodiscard]] bool reply_email_valid(std::string_view address);

// The connection check as a report carries it: keys in byte order, no address.
[[nodiscard]] nlohmann::json reduced_check(const ConnectionCheck& check, std::uint64_t unix_now);

struct ProblemReport {
    std::string kind;
    std::string note;
    std::optional<std::string> reply_email;
    nlohmann::json check;  // reduced_check
    ReportContext context;
};

// What send_problem_report needs besides the report: the DSN, the request, and the moment's
// time, install kind and log; the event id is drawn inside unless a test gives one.
struct ReportSending {
    std::string dsn;
    PostFunction post;
    std::function<EventMoment()> moment = event_moment_now;
    std::function<std::string()> event_id = new_event_id;
};

// The report code, or the error: a kind not in the table and a bad address carry no code.
[[nodiscard]] std::expected<std::string, ReportError> send_problem_report(const ProblemReport& report,
                                                                          const ReportSending& sending);

// The note has something in it once trimmed of white space.
[[nodiscard]] bool report_has_note(std::string_view note);

}  // namespace mirevo::online
