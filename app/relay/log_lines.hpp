#pragma once
// The lines that the server-event relay writes to the recent-events log, and the refusal
// reasons that it reports beyond telemetry. Short tokens, never sentences.
#include <array>
#include <string>
#include <string_view>

namespace mirevo {

inline constexpr std::string_view log_paired = "paired";
inline constexpr std::string_view log_session_start = "session_start";

// "session_end:" followed by the session's end reason.
[[nodiscard]] std::string session_end_line(std::string_view reason);
// "refused:" followed by the handshake's refusal reason.
[[nodiscard]] std::string refused_line(std::string_view reason);

// Refusals that set the view's notice and get a log line; any other reason is only counted.
inline constexpr std::array<std::string_view, 4> noticed_refusals{
    "not_paired", "pairing_closed", "version_phone_older", "version_phone_newer"};
[[nodiscard]] bool is_noticed_refusal(std::string_view reason) noexcept;

// Session ends that the user or the program caused, so no "disconnected" notice follows.
inline constexpr std::array<std::string_view, 4> expected_session_ends{"quit", "revoked", "taken_over",
                                                                      "host_disconnected"};
[[nodiscard]] bool is_expected_session_end(std::string_view reason) noexcept;

}  // namespace mirevo
