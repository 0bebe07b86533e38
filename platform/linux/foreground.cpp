// The stand-in for the foreground-window queries: X and Wayland desktops have no elevated
// windows that injected input cannot reach.
#include "platform/foreground.hpp"

namespace mirevo::platform {
namespace {

class NeverElevatedForeground final : public Foreground {
public:
    bool has_foreground_window() const override { return true; }
    bool foreground_is_elevated() const override { return false; }
    std::optional<std::string> foreground_program_path() const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<Foreground> create_foreground() { return std::make_shared<NeverElevatedForeground>(); }

}  // namespace mirevo::platform
