#pragma once
// The phone session: serves an admitted phone on its connection until an end reason.
// It attaches the phone to the server state (replacing an older session of the same
// phone), sends the host status and the motion set-up, announces the phone
// (SessionStarted), and then loops: the phone's input frames go to the input channel,
// pings are answered, Bluetooth reports (session_bluetooth.hpp) and wake requests
// applied, and every tick the keyboard layouts, capabilities, Bluetooth view and blocking program are sent when they
// changed. A close request from the rest of the program, an idle phone, a failed read or
// write, or input beyond the session's limit ends it.
//
// Threads: runs in the session's task, on the session executor that the run task was given
// (the link thread in the program), or else on the connection's strand. No lock is held
// across a read, a write, a timer or a wait; forward_input sends on the input channel
// under the state lock, which never waits.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "core/frame/frame.hpp"
#include "core/input/input_message.hpp"
#include "core/server/hello.hpp"
#include "core/server/ip_address.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/server.hpp"
#include "core/server/tls_stream.hpp"
#include "core/store/phone.hpp"

namespace mirevo {

// Serves the admitted phone until the session ends, then closes the connection (in order,
// unless the set-up failed or the attach was refused). `attempt` is the connection task's
// pairing-attempt slot: ended here once the session is announced, or when it is refused.
asio::awaitable<void> run_session(std::shared_ptr<Server> server, TlsStream& stream, IpAddress peer, Phone phone,
                                  bool paired_now, HelloDetails hello, bool auto_idle,
                                  std::optional<PairingAttempt>& attempt);

// Writes one frame and gives up `limit` after the start of the call: a timed-out error
// (std::errc::timed_out) then. A payload over 65535 bytes is refused before anything is
// written.
[[nodiscard]] asio::awaitable<std::expected<void, std::error_code>> send_frame(TlsStream& stream, std::uint8_t kind,
                                                                              std::span<const std::uint8_t> payload,
                                                                              std::chrono::milliseconds limit);
// The same for frames that go out together, as one write (one TLS record up to 16 KiB).
[[nodiscard]] asio::awaitable<std::expected<void, std::error_code>> send_frames(TlsStream& stream,
                                                                               std::span<const OutgoingFrame> frames,
                                                                               std::chrono::milliseconds limit);

enum class ForwardOutcome : std::uint8_t {
    Accepted,  // queued, or dropped silently because the session is no longer registered
    Refused,   // 256 of the session's messages already wait, or the input pump is gone
};

// The gate to the input channel, without the state lock: the session's gate goes into
// `message`, which is queued unless 256 of the session's messages already wait (the 257th
// is refused, nothing already queued is touched). A gate no longer active (its session
// left the table) drops the message silently. A session closed between that look and the
// send is harmless: its gate was deactivated before its SessionEnded was queued, and the
// pump drops every message of an inactive gate.
[[nodiscard]] ForwardOutcome forward_input(const InputSender& input, const std::shared_ptr<SessionInput>& gate,
                                           InputMessage message);

}  // namespace mirevo
