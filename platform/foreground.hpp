#pragma once
// The window in front and whether the input that the program injects can reach it. The
// system the program was made for keeps injected input out of a window whose program runs
// elevated (as administrator) while this program does not; the injector and the refusal
// watcher ask about that here.
//
// Keeps no state; any thread (the input thread and the refusal watcher call it at once).
#include <memory>
#include <optional>
#include <string>

namespace mirevo::platform {

class Foreground {
public:
    virtual ~Foreground() = default;

    // Whether some window is in front at all.
    [[nodiscard]] virtual bool has_foreground_window() const = 0;
    // True when the foreground window's program runs elevated and this program does not;
    // false when this program is elevated itself or there is no foreground window.
    [[nodiscard]] virtual bool foreground_is_elevated() const = 0;
    // The full image path of the foreground window's program (for example
    // "C:\Windows\System32\Taskmgr.exe"); none when any step of finding it fails.
    [[nodiscard]] virtual std::optional<std::string> foreground_program_path() const = 0;
};

// The desktop of this build. There is no elevated-window barrier to injected input here,
// so it is a stand-in: a window is always taken to be in front, it is never elevated, and
// its program is not known.
[[nodiscard]] std::shared_ptr<Foreground> create_foreground();

}  // namespace mirevo::platform
