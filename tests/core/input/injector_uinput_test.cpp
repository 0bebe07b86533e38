// The uinput backend under the injector, wired to the refusal notices as the program wires
// them: a device that stops taking writes is the sink's own failure, said once, and never
// the notice that a window running as administrator keeps the phone out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/input/injector.hpp"
#include "core/input/refusal_notices.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/linux/input_backends.hpp"
#include "tests/core/input/fake_input_shell.hpp"
#include "tests/platform/fake_uinput.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

class NoPause final : public TypingPause {
public:
    void pause(std::chrono::milliseconds) override {}
};

struct Sending {
    const char* name;
    std::vector<InputEvent> events;
};
void PrintTo(const Sending& s, std::ostream* os) { *os << s.name; }

const Sending kSendings[] = {
    {"Keys", {{InputEvent::Key{0x04, true}}, {InputEvent::Key{0x04, false}}}},
    {"MouseMove", {{InputEvent::MouseMove{5, -3}}}},
    {"TypedText", {{InputEvent::Text{"ab"}}}},
};

class UinputUnderTheInjector : public ::testing::TestWithParam<Sending> {
protected:
    UinputUnderTheInjector() {
        auto device = factory->create(platform::keyboard_mouse_description());
        // The layout sink, so that typed text is written to the device as well.
        injector.emplace(platform::make_uinput_layout_sink(std::move(*device), factory, platform::us_layout_keys()),
                         foreground, clock);
        injector->set_blocked_callback([this](std::optional<std::string> program) { blocked.on_input_blocked(program); });
        injector->set_unblocked_callback([this] { on_input_unblocked(*host); });
        injector->set_sink_error_callback([this](const std::string& reason) { errors.push_back(reason); });
    }
    void send() {
        injector->inject_events(GetParam().events, nullptr, pause);
        clock->advance(3s);  // past the elevation check's interval, so each send asks again
    }
    platform::testing::FakeDeviceRecord& device() { return *factory->devices.at(0); }

    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    std::shared_ptr<platform::FakeForeground> foreground = std::make_shared<platform::FakeForeground>();
    std::shared_ptr<testing_support::RecordingRefusalHost> host =
        std::make_shared<testing_support::RecordingRefusalHost>(clock);
    BlockedCallback blocked{host, clock};
    std::shared_ptr<platform::testing::FakeDeviceFactory> factory = std::make_shared<platform::testing::FakeDeviceFactory>();
    std::vector<std::string> errors;
    NoPause pause;
    std::optional<Injector> injector;
};

TEST_P(UinputUnderTheInjector, AFailedWriteIsOneSinkErrorAndNoAdministratorNotice) {
    device().fail_write = 0;
    send();
    send();
    EXPECT_THAT(errors, ::testing::ElementsAre("uinput write: No such device (os error 19)"));
    EXPECT_FALSE(host->blocked_app.has_value());
    EXPECT_FALSE(host->notice.has_value());
    EXPECT_TRUE(host->toasts.empty());
    EXPECT_TRUE(host->captures.empty());
    EXPECT_THAT(host->log, ::testing::Not(::testing::Contains("input_refused:admin_window")));
    EXPECT_FALSE(injector->blocked());
}

// The same wiring does raise the notice when a window running as administrator is in front.
TEST_P(UinputUnderTheInjector, AnElevatedWindowInFrontRaisesTheNotice) {
    foreground->set_elevated(true);
    foreground->set_program_path("/usr/bin/gparted");
    send();
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(host->blocked_app, "gparted");
    ASSERT_TRUE(host->notice.has_value());
    EXPECT_EQ(host->notice->first, input_blocked_notice);
    EXPECT_THAT(host->log, ::testing::Contains("input_refused:admin_window"));
}

INSTANTIATE_TEST_SUITE_P(Table, UinputUnderTheInjector, ::testing::ValuesIn(kSendings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo
