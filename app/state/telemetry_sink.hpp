#pragma once
// What the rest of the program asks of telemetry. The online services supply the real one
// (app/online/telemetry.hpp); tests that need none take the stand-in that drops everything.
//
// Any thread; no call fails towards its caller.
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirevo {

class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    // Queues one event with its properties (a JSON object).
    virtual void capture(std::string_view event, const nlohmann::json& properties) = 0;
    // Records a phone's session (captures nothing).
    virtual void start_session(std::string_view phone_id, std::string_view os, std::string_view app_version,
                               std::string_view distinct_id) = 0;
    // Ends the phone's session and captures its end; nothing without a session.
    virtual void end_session(std::string_view phone_id, std::string_view reason) = 0;
    // Ends every open session with `reason` (the quit sequence: "quit").
    virtual void end_all_sessions(std::string_view reason) = 0;
    // Waits until everything queued so far was handled, at most 2 s.
    virtual void flush() = 0;
};

// Drops every event at once.
[[nodiscard]] std::shared_ptr<TelemetrySink> telemetry_stand_in();

}  // namespace mirevo
