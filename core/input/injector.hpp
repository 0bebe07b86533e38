#pragma once
// The injector: where decoded phone input becomes desktop input. Keyboard, mouse and media
// events become input records (keys by set-1 scan code, media keys and Pause by virtual key,
// typed text as UTF-16 units, relative moves, wheel data in 1/120 notches, the marker in
// every record) that go to the input sink in one call per batch, text is typed one call per
// character with a 30 ms pause after each, and every phone session gets its own virtual
// Xbox 360 controller. After each send the injector works out whether the system refused
// the input because the window in front runs elevated, and says so through two callbacks.
//
// Threads: used on the input thread only, callbacks included. The session's active flag is
// the one thing another thread changes meanwhile; it is read between typed characters.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/input/input_event.hpp"
#include "platform/clock.hpp"
#include "platform/foreground.hpp"
#include "platform/input_sink.hpp"

namespace mirevo {

// The pause after each typed character.
inline constexpr std::chrono::milliseconds typing_pause{30};
// The elevation of the window in front is asked at most this often.
inline constexpr std::chrono::seconds elevation_check_interval{2};

// A set-1 scan code; `extended` marks the keys that carry the E0 prefix.
struct ScanCode {
    std::uint16_t code = 0;
    bool extended = false;
    bool operator==(const ScanCode&) const = default;
};

// The scan code of a HID keyboard usage; none for usages without one (Pause included, which
// goes by virtual key).
[[nodiscard]] std::optional<ScanCode> scan_code_for_usage(std::uint8_t usage) noexcept;

// The one record of a key event; none for a usage that has neither a scan code nor a
// virtual key.
[[nodiscard]] std::optional<platform::InputRecord> key_record(std::uint8_t usage, bool pressed) noexcept;

// The virtual key of a HID consumer usage (media keys); none for any other usage.
[[nodiscard]] std::optional<std::uint16_t> media_virtual_key(std::uint16_t usage) noexcept;
[[nodiscard]] std::optional<platform::InputRecord> consumer_record(bool pressed, std::uint16_t usage) noexcept;

[[nodiscard]] platform::InputRecord mouse_button_record(MouseButton button, bool pressed) noexcept;

// Vertical first, then horizontal; a wheel that is 0 gives no record.
[[nodiscard]] std::vector<platform::InputRecord> wheel_records(std::int32_t vertical, std::int32_t horizontal);

// The records that type one character: tab and line feed as the Tab and Enter keys, carriage
// return as nothing, anything else as its UTF-16 units, each pressed then released.
[[nodiscard]] std::vector<platform::InputRecord> character_records(char32_t character);

// The characters (Unicode scalar values) of UTF-8 text; a byte that does not begin or
// continue a well-formed sequence becomes U+FFFD.
[[nodiscard]] std::vector<char32_t> utf8_characters(std::string_view text);

// The Xbox 360 controller report of a pad state.
[[nodiscard]] platform::PadReport xbox360_report(const PadState& state) noexcept;

// The program name shown for an image path: the file name after the last path separator,
// without a final ".exe" or ".EXE" (any other spelling of the extension stays).
[[nodiscard]] std::string program_name_from_path(std::string_view path);

// Where the injector waits after a typed character. The input pump serves the other phones
// meanwhile; a plain implementation just sleeps.
class TypingPause {
public:
    virtual ~TypingPause() = default;
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

// Called for every refused send, with the name of the foreground window's program when it
// could be found.
using InputBlockedCallback = std::function<void(std::optional<std::string> program)>;
// Called at the first send that goes through after a refused one.
using InputUnblockedCallback = std::function<void()>;
// Called when the sink fails to deliver a send (a device write error), with its reason:
// once, then again only after a send has gone through in between. Such a send is the
// sink's failure, never a refusal by the system.
using SinkErrorCallback = std::function<void(const std::string& reason)>;

class Injector {
public:
    Injector(std::unique_ptr<platform::InputSink> sink, std::shared_ptr<const platform::Foreground> foreground,
             std::shared_ptr<const platform::Clock> clock);
    Injector(Injector&&) noexcept;
    Injector& operator=(Injector&&) noexcept;
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;
    // Every pad still plugged in gets a neutral report and is unplugged.
    ~Injector();

    void set_blocked_callback(InputBlockedCallback callback);
    void set_unblocked_callback(InputUnblockedCallback callback);
    void set_sink_error_callback(SinkErrorCallback callback);

    // One batch, in order: keyboard, mouse and media events collect records that go out in
    // one send at the end; a Text event first sends what was collected, then types each
    // character as its own send followed by `pause`; pad events go to the session's pad at
    // once. When `active` is given and found clear before a character, the rest of the text
    // and of the batch is dropped (nothing more is sent). When the sink asks for a character
    // to be sent again later (no key free for it yet), the injector waits through `pause`
    // and sends it again.
    void inject_events(std::span<const InputEvent> events, const std::atomic<bool>* active, TypingPause& pause);

    // One injection call with the refusal bookkeeping; an empty batch does nothing.
    void send_inputs(std::vector<platform::InputRecord> batch);

    // Lets go of the sink now, as the program ends: every pad gets a neutral report and is
    // unplugged, then the sink is destroyed (giving back what it borrowed from the system).
    // Everything injected afterwards is dropped.
    void release_sink() noexcept;

    // The last non-empty send was refused.
    [[nodiscard]] bool blocked() const noexcept { return blocked_; }
    // Owners whose pad is plugged in.
    [[nodiscard]] const std::set<std::uint64_t>& plugged_pads() const noexcept { return pads_; }

private:
    void handle_pad(const InputEvent::Pad& event);
    void remove_pad(std::uint64_t owner);
    bool refused(std::size_t records, const platform::SendResult& result);
    void account(std::size_t records, const platform::SendResult& result);
    // False when the session's flag was found clear while waiting.
    bool send_character(std::vector<platform::InputRecord> records, const std::atomic<bool>* active,
                        TypingPause& pause);
    void release_pads() noexcept;

    std::unique_ptr<platform::InputSink> sink_;
    std::shared_ptr<const platform::Foreground> foreground_;
    std::shared_ptr<const platform::Clock> clock_;
    std::optional<std::chrono::steady_clock::time_point> last_elevation_check_;
    bool foreground_elevated_ = false;
    std::set<std::uint64_t> pads_;
    InputBlockedCallback on_blocked_;
    InputUnblockedCallback on_unblocked_;
    SinkErrorCallback on_sink_error_;
    bool blocked_ = false;
    bool sink_failing_ = false;  // the last send failed with an error of the sink
};

}  // namespace mirevo
