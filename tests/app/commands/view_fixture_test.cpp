// The page tests (ui/test/pages) draw from ui/test/fixtures/view.json. That file is what the
// view writer makes of the record below, so the pages are tested against the real view's
// members in their real order. When the view changes, this test fails; regenerate the file
// with MIREVO_WRITE_FIXTURES=1 and adapt the page fixtures that build on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/commands/view.hpp"

namespace mirevo {
namespace {

View fixture_view() {
    View view;
    view.name = "DESKTOP-MIREVO";
    view.preset_mirror = true;
    view.system_name = "desktop-mirevo";
    view.addresses = {"192.168.1.20:47820"};
    view.listening = true;
    view.network = Network{"private", "wifi", "wlan0"};
    view.phones = {PhoneRow{.id = "p-pixel",
                            .name = "Pixel 9",
                            .model = "Pixel 9",
                            .connected = false,
                            .paired_at = 1'780'000'000,
                            .last_seen = 1'790'000'000,
                            .bt_name = "",
                            .bt_bonded = std::nullopt,
                            .bt_carries = {},
                            .bt_here = std::nullopt,
                            .bt_tells_link = false}};
    view.autostart = true;
    view.platform = "windows";
    view.network_asked = true;
    view.network_reached = true;
    view.place = "tray";
    view.gamepad = GamepadState{};
    view.notifications = true;
    view.bt_visible = true;
    view.bt_phones = {BtPhone{.id = "A1B2C3D4E5F6",
                              .name = "Galaxy Buds",
                              .le = "A1B2C3D4E5F6",
                              .classic = std::nullopt,
                              .ambiguous = false,
                              .can_unpair = true,
                              .connected = false,
                              .input = false}};
    view.lang = "en";
    view.lang_choice = "system";
    view.system_lang = "en";
    view.languages = {{"en", "English"}, {"ar", "العربية"}};
    return view;
}

std::string fixture_path() { return std::string(MIREVO_SOURCE_DIR) + "/ui/test/fixtures/view.json"; }

TEST(ViewFixture, IsWhatTheViewWriterWrites) {
    JsonObject written = view_json(fixture_view());
    // The writer gives null for absent records; the fixture holds one of each, so that the
    // page fixtures can copy their members in order.
    Accent accent{"#0067c0", "#4cc2ff"};
    JsonObject with_accent = JsonObject::object();
    for (auto it = written.begin(); it != written.end(); ++it) {
        if (it.key() == "accent") {
            write_view_accent(with_accent, accent);
        } else if (it.key() == "sas") {
            write_view_sas(with_accent, SasPrompt{7, "Pixel 9", "Pixel 9", "123 456"});
        } else {
            with_accent[it.key()] = it.value();
        }
    }
    const std::string text = with_accent.dump(2, ' ', false, JsonObject::error_handler_t::replace) + "\n";
    if (const char* write = std::getenv("MIREVO_WRITE_FIXTURES"); write != nullptr && std::string(write) == "1") {
        std::ofstream(fixture_path(), std::ios::binary) << text;
    }
    std::ifstream in(fixture_path(), std::ios::binary);
    ASSERT_TRUE(in) << fixture_path() << " is missing; write it with MIREVO_WRITE_FIXTURES=1";
    const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(stored, text) << "the view changed; regenerate the fixture with MIREVO_WRITE_FIXTURES=1";
    EXPECT_EQ(with_accent.size(), view_key_count);
}

}  // namespace
}  // namespace mirevo
