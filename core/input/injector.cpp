#include "core/input/injector.hpp"

#include <array>
#include <utility>

namespace mirevo {

namespace {

using platform::InputRecord;
using platform::Transition;

constexpr std::uint8_t pause_usage = 0x48;
constexpr std::uint16_t pause_scan_code = 0x45;
constexpr std::uint16_t tab_scan_code = 0x0F;
constexpr std::uint16_t enter_scan_code = 0x1C;

// HID keyboard usage to set-1 scan code; code 0 means no scan code.
constexpr std::array<ScanCode, 256> make_scan_codes() {
    std::array<ScanCode, 256> table{};
    auto run = [&table](std::uint8_t first, std::initializer_list<std::uint16_t> codes, bool extended = false) {
        std::size_t usage = first;
        for (const auto code : codes) table[usage++] = ScanCode{code, extended};
    };
    // A to Z
    run(0x04, {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
               0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C});
    // 1 to 9, 0
    run(0x1E, {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B});
    // Enter, Escape, Backspace, Tab, Space
    run(0x28, {0x1C, 0x01, 0x0E, 0x0F, 0x39});
    // - = [ ] \ Non-US # ; ' ` , . /
    run(0x2D, {0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35});
    run(0x39, {0x3A});  // Caps Lock
    // F1 to F12
    run(0x3A, {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58});
    run(0x46, {0x37}, true);  // Print Screen
    run(0x47, {0x46});        // Scroll Lock
    // Insert, Home, Page Up, Delete, End, Page Down, Right, Left, Down, Up
    run(0x49, {0x52, 0x47, 0x49, 0x53, 0x4F, 0x51, 0x4D, 0x4B, 0x50, 0x48}, true);
    run(0x53, {0x45, 0x35}, true);  // Num Lock, keypad /
    run(0x55, {0x37, 0x4A, 0x4E});  // keypad * - +
    run(0x58, {0x1C}, true);        // keypad Enter
    // keypad 1 to 9, 0, .
    run(0x59, {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52, 0x53});
    run(0x64, {0x56});        // Non-US backslash
    run(0x65, {0x5D}, true);  // Application
    run(0xE0, {0x1D, 0x2A, 0x38});  // left Ctrl, Shift, Alt
    run(0xE3, {0x5B}, true);        // left GUI
    run(0xE4, {0x1D}, true);        // right Ctrl
    run(0xE5, {0x36});              // right Shift
    run(0xE6, {0x38, 0x5C}, true);  // right Alt, right GUI
    return table;
}

constexpr std::array<ScanCode, 256> scan_codes = make_scan_codes();

Transition transition(bool pressed) { return pressed ? Transition::down : Transition::up; }

// Any thread may clear the flag; a relaxed read would do, but acquire keeps it in step with
// the session close path's release.
bool still_active(const std::atomic<bool>* active) { return !active || active->load(std::memory_order_acquire); }

}  // namespace

std::optional<ScanCode> scan_code_for_usage(std::uint8_t usage) noexcept {
    const ScanCode code = scan_codes[usage];
    if (code.code == 0) return std::nullopt;
    return code;
}

std::optional<InputRecord> key_record(std::uint8_t usage, bool pressed) noexcept {
    if (usage == pause_usage)
        // By virtual key without the scan-code flag: Pause has no plain scan code of its own.
        return platform::key_by_virtual_key(platform::virtual_key::pause, pause_scan_code, 0, transition(pressed));
    const auto code = scan_code_for_usage(usage);
    if (!code) return std::nullopt;
    return platform::key_by_scan_code(code->code, code->extended, transition(pressed));
}

std::optional<std::uint16_t> media_virtual_key(std::uint16_t usage) noexcept {
    namespace vk = platform::virtual_key;
    switch (usage) {
        case 0x00B5: return vk::media_next_track;
        case 0x00B6: return vk::media_prev_track;
        case 0x00B7: return vk::media_stop;
        case 0x00CD: return vk::media_play_pause;
        case 0x00E2: return vk::volume_mute;
        case 0x00E9: return vk::volume_up;
        case 0x00EA: return vk::volume_down;
        case 0x0223: return vk::browser_home;
        case 0x0224: return vk::browser_back;
        default: return std::nullopt;
    }
}

std::optional<InputRecord> consumer_record(bool pressed, std::uint16_t usage) noexcept {
    const auto vk = media_virtual_key(usage);
    if (!vk) return std::nullopt;
    return platform::key_by_virtual_key(*vk, 0, platform::key_flag::extended_key, transition(pressed));
}

InputRecord mouse_button_record(MouseButton button, bool pressed) noexcept {
    namespace mf = platform::mouse_flag;
    switch (button) {
        case MouseButton::Left: return platform::mouse_buttons(pressed ? mf::left_down : mf::left_up);
        case MouseButton::Right: return platform::mouse_buttons(pressed ? mf::right_down : mf::right_up);
        case MouseButton::Middle: break;
    }
    return platform::mouse_buttons(pressed ? mf::middle_down : mf::middle_up);
}

std::vector<InputRecord> wheel_records(std::int32_t vertical, std::int32_t horizontal) {
    std::vector<InputRecord> records;
    // Notches come from one signed byte each, so the products stay far inside i32.
    if (vertical != 0) records.push_back(platform::mouse_wheel(vertical * platform::kWheelDelta));
    if (horizontal != 0) records.push_back(platform::mouse_hwheel(horizontal * platform::kWheelDelta));
    return records;
}

std::vector<InputRecord> character_records(char32_t character) {
    std::vector<InputRecord> records;
    auto key = [&records](std::uint16_t scan) {
        records.push_back(platform::key_by_scan_code(scan, false, Transition::down));
        records.push_back(platform::key_by_scan_code(scan, false, Transition::up));
    };
    auto unit = [&records](std::uint16_t value) {
        records.push_back(platform::unicode_unit(value, Transition::down));
        records.push_back(platform::unicode_unit(value, Transition::up));
    };
    switch (character) {
        case U'\t': key(tab_scan_code); return records;
        case U'\n': key(enter_scan_code); return records;
        case U'\r': return records;  // the line feed of a CR LF pair gives the one Enter
        default: break;
    }
    if (character >= 0x10000) {
        const char32_t v = character - 0x10000;
        unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
        unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
        unit(static_cast<std::uint16_t>(character));
    }
    return records;
}

std::vector<char32_t> utf8_characters(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, value = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, value = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        }
        std::size_t taken = 1;
        bool ok = length != 0;
        while (ok && taken < length) {
            if (i + taken >= text.size()) {
                ok = false;
                break;
            }
            const auto next = static_cast<unsigned char>(text[i + taken]);
            if ((next & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            value = (value << 6) | (next & 0x3F);
            ++taken;
        }
        if (ok && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) ok = false;
        if (ok) {
            out.push_back(value);
            i += length;
        } else {
            // One replacement for the bad lead and the continuation bytes read with it.
            out.push_back(U'\uFFFD');
            i += taken;
        }
    }
    return out;
}

platform::PadReport xbox360_report(const PadState& state) noexcept {
    return platform::PadReport{.buttons = state.buttons,
                               .left_trigger = state.left_trigger,
                               .right_trigger = state.right_trigger,
                               .thumb_lx = state.left_x,
                               .thumb_ly = state.left_y,
                               .thumb_rx = state.right_x,
                               .thumb_ry = state.right_y};
}

std::string program_name_from_path(std::string_view path) {
    // The desktop this was made for separates with a backslash, which no file name holds;
    // a slash separates here.
    const auto separator = path.find_last_of("\\/");
    std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
    return std::string(name);
}

Injector::Injector(std::unique_ptr<platform::InputSink> sink, std::shared_ptr<const platform::Foreground> foreground,
                   std::shared_ptr<const platform::Clock> clock)
    : sink_(std::move(sink)), foreground_(std::move(foreground)), clock_(std::move(clock)) {}

Injector::Injector(Injector&& other) noexcept
    : sink_(std::move(other.sink_)),
      foreground_(std::move(other.foreground_)),
      clock_(std::move(other.clock_)),
      last_elevation_check_(other.last_elevation_check_),
      foreground_elevated_(other.foreground_elevated_),
      pads_(std::move(other.pads_)),
      on_blocked_(std::move(other.on_blocked_)),
      on_unblocked_(std::move(other.on_unblocked_)),
      on_sink_error_(std::move(other.on_sink_error_)),
      blocked_(other.blocked_),
      sink_failing_(other.sink_failing_) {
    other.pads_.clear();
}

Injector& Injector::operator=(Injector&& other) noexcept {
    if (this != &other) {
        release_pads();
        sink_ = std::move(other.sink_);
        foreground_ = std::move(other.foreground_);
        clock_ = std::move(other.clock_);
        last_elevation_check_ = other.last_elevation_check_;
        foreground_elevated_ = other.foreground_elevated_;
        pads_ = std::move(other.pads_);
        other.pads_.clear();
        on_blocked_ = std::move(other.on_blocked_);
        on_unblocked_ = std::move(other.on_unblocked_);
        on_sink_error_ = std::move(other.on_sink_error_);
        blocked_ = other.blocked_;
        sink_failing_ = other.sink_failing_;
    }
    return *this;
}

Injector::~Injector() { release_pads(); }

void Injector::release_pads() noexcept {
    if (!sink_) return;
    while (!pads_.empty()) remove_pad(*pads_.begin());
}

void Injector::release_sink() noexcept {
    release_pads();
    sink_.reset();
}

void Injector::set_blocked_callback(InputBlockedCallback callback) { on_blocked_ = std::move(callback); }
void Injector::set_unblocked_callback(InputUnblockedCallback callback) { on_unblocked_ = std::move(callback); }
void Injector::set_sink_error_callback(SinkErrorCallback callback) { on_sink_error_ = std::move(callback); }

void Injector::inject_events(std::span<const InputEvent> events, const std::atomic<bool>* active,
                             TypingPause& pause) {
    if (!sink_) return;
    std::vector<InputRecord> batch;
    for (const auto& event : events) {
        if (const auto* key = std::get_if<InputEvent::Key>(&event.value)) {
            if (auto record = key_record(key->usage, key->pressed)) batch.push_back(*record);
        } else if (const auto* button = std::get_if<InputEvent::MouseButton>(&event.value)) {
            batch.push_back(mouse_button_record(button->button, button->pressed));
        } else if (const auto* move = std::get_if<InputEvent::MouseMove>(&event.value)) {
            batch.push_back(platform::mouse_move(move->dx, move->dy));
        } else if (const auto* wheel = std::get_if<InputEvent::Wheel>(&event.value)) {
            for (const auto& record : wheel_records(wheel->vertical, wheel->horizontal)) batch.push_back(record);
        } else if (const auto* media = std::get_if<InputEvent::Consumer>(&event.value)) {
            if (auto record = consumer_record(media->pressed, media->usage)) batch.push_back(*record);
        } else if (const auto* text = std::get_if<InputEvent::Text>(&event.value)) {
            send_inputs(std::exchange(batch, {}));
            for (const char32_t character : utf8_characters(text->text)) {
                if (!still_active(active)) return;
                if (!send_character(character_records(character), active, pause)) return;
                pause.pause(typing_pause);
            }
        } else if (const auto* pad = std::get_if<InputEvent::Pad>(&event.value)) {
            handle_pad(*pad);
        } else if (const auto* gone = std::get_if<InputEvent::PadGone>(&event.value)) {
            if (pads_.contains(gone->owner)) remove_pad(gone->owner);
        }
    }
    send_inputs(std::move(batch));
}

void Injector::handle_pad(const InputEvent::Pad& event) {
    if (!pads_.contains(event.owner)) {
        // Without a pad driver the event vanishes; the session's next Pad event tries again.
        if (!sink_->plug_in_pad(event.owner)) return;
        pads_.insert(event.owner);
    }
    if (!sink_->submit_pad(event.owner, xbox360_report(event.state))) remove_pad(event.owner);
}

void Injector::remove_pad(std::uint64_t owner) {
    pads_.erase(owner);
    // The neutral report lets go of whatever the game saw held; it may fail on a pad that
    // is already gone, which changes nothing.
    (void)sink_->submit_pad(owner, platform::PadReport{});
    sink_->unplug_pad(owner);
}

bool Injector::refused(std::size_t records, const platform::SendResult& result) {
    const auto now = clock_->steady_now();
    if (!last_elevation_check_ || now - *last_elevation_check_ >= elevation_check_interval) {
        last_elevation_check_ = now;
        foreground_elevated_ = foreground_ && foreground_->foreground_is_elevated();
    }
    // Records a backend cannot express are skipped, not refused by the system; records lost
    // to the backend's own failure are not refused either.
    const bool lost = result.error.empty() && result.accepted + result.unsupported < records;
    return lost || foreground_elevated_;
}

// The sink may have no key free for a character yet: it is sent again after the wait it
// asks for, serving the other phones meanwhile. The hold behind the wait is bounded, so a
// few rounds always do; a sink that still asks after them has the character skipped.
bool Injector::send_character(std::vector<InputRecord> records, const std::atomic<bool>* active, TypingPause& pause) {
    if (records.empty() || !sink_) return true;
    constexpr int max_rounds = 8;
    platform::SendResult result = sink_->send_inputs(records);
    for (int round = 1; result.retry_after.count() > 0 && round < max_rounds; ++round) {
        pause.pause(result.retry_after);
        if (!still_active(active)) return false;
        result = sink_->send_inputs(records);
    }
    if (result.retry_after.count() > 0) result.unsupported = records.size();
    account(records.size(), result);
    return true;
}

void Injector::send_inputs(std::vector<InputRecord> batch) {
    if (batch.empty() || !sink_) return;
    account(batch.size(), sink_->send_inputs(batch));
}

void Injector::account(std::size_t records, const platform::SendResult& result) {
    if (!result.error.empty()) {
        if (!std::exchange(sink_failing_, true) && on_sink_error_) on_sink_error_(result.error);
    } else if (result.accepted + result.unsupported == records) {
        sink_failing_ = false;
    }
    if (refused(records, result)) {
        if (on_blocked_) {
            std::optional<std::string> program;
            if (foreground_)
                if (auto path = foreground_->foreground_program_path()) program = program_name_from_path(*path);
            on_blocked_(std::move(program));
        }
        blocked_ = true;
    } else if (blocked_ && result.error.empty()) {
        // A send the sink failed did not go through either: it ends no refusal.
        blocked_ = false;
        if (on_unblocked_) on_unblocked_();
    }
}

}  // namespace mirevo
