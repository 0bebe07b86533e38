// The preset editor's page tests (ui/test/pages) draw from the snapshots, the interaction
// and the editor catalogue in ui/test/fixtures/presets/. Each file is what the native side
// hands the page: a phone document in the phone's own form, with real PNG and WebP
// pictures, read by the mirror's reader and written by the view writer and the command
// reply, so nulls, zeros and member order are the native side's. When the reader or the
// writer changes, this test fails; regenerate the files with MIREVO_WRITE_FIXTURES=1.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_call.hpp"
#include "core/preset/preset_mirror.hpp"
#include "core/preset/snapshot.hpp"
#include "tests/support/preset_phone.hpp"

namespace mirevo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using test::desk_layout;
using test::painted_frame;
using test::phone_document;
using test::phone_snapshot;
using test::webp_url;

void put32be(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// What the page receives: the phone's text through the mirror and the command reply.
struct Served {
    std::string snapshot;
    std::string interaction;
    std::string catalog;
};

Served serve(const std::string& preset, const std::string& phone_text, const std::string& interaction_text) {
    // The reader's own words when it refuses the text.
    if (auto read = read_snapshot(phone_text); !read) ADD_FAILURE() << read.error().what;
    NewPresetMirror made = new_preset_mirror();
    PresetMirror& mirror = *made.mirror;
    EXPECT_EQ(update_preset_watch(mirror, "phone", WatchChoice{"phone", preset, false, false}), WatchUpdate::new_target);
    const std::uint32_t generation = mirror.watch_channel.read()->generation;
    auto frame = [generation](MirrorFrameType type, const std::string& text) {
        Bytes out;
        put32be(out, generation);
        out.push_back(static_cast<std::uint8_t>(type));
        out.insert(out.end(), text.begin(), text.end());
        return out;
    };
    // Sent in chunks, as a phone sends a large text.
    constexpr std::size_t chunk = mirror_text_max;
    if (phone_text.size() <= chunk) {
        EXPECT_EQ(apply_mirror_frame(mirror, frame(MirrorFrameType::whole, phone_text)), MirrorChange::snapshot);
    } else {
        std::size_t at = 0;
        (void)apply_mirror_frame(mirror, frame(MirrorFrameType::first, phone_text.substr(0, chunk)));
        for (at = chunk; phone_text.size() - at > chunk; at += chunk) {
            (void)apply_mirror_frame(mirror, frame(MirrorFrameType::middle, phone_text.substr(at, chunk)));
        }
        EXPECT_EQ(apply_mirror_frame(mirror, frame(MirrorFrameType::last, phone_text.substr(at))), MirrorChange::snapshot);
    }
    if (!interaction_text.empty()) {
        EXPECT_EQ(apply_mirror_frame(mirror, frame(MirrorFrameType::interaction, interaction_text)),
                  MirrorChange::interaction);
    }
    auto text = [](const std::optional<json>& view) {
        return reply_json_text(CommandReply(view ? ordered(*view) : ordered(nullptr)));
    };
    return {text(mirror_snapshot_view(mirror)), text(mirror_interaction_view(mirror)),
            text(mirror_editor_catalog_view(mirror))};
}

std::string fixture_dir() { return std::string(MIREVO_SOURCE_DIR) + "/ui/test/fixtures/presets/"; }

void check_fixture(const std::string& name, const std::string& text) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(text.empty());
    ASSERT_NE(text, "null");
    const std::string path = fixture_dir() + name;
    if (const char* write = std::getenv("MIREVO_WRITE_FIXTURES"); write != nullptr && std::string(write) == "1") {
        std::ofstream(path, std::ios::binary) << text << "\n";
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path << " is missing; run with MIREVO_WRITE_FIXTURES=1";
    const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(stored, text + "\n") << path << " is out of date; run with MIREVO_WRITE_FIXTURES=1";
}

TEST(PresetFixtures, AreWhatTheMirrorAndTheReplyWrite) {
    const auto& tiles = desk_layout();
    // Editing: a painted PNG frame (artwork version 1), the phone hovering over a key.
    const ordered editing_doc = phone_document("p-desk", 12, painted_frame(4, 7, tiles, false), 1, false);
    const Served editing = serve("p-desk", phone_snapshot(editing_doc).dump(),
                                 R"({"revision":12,"selected":null,"hovered":"w-copy","ghost":null,"valid":true,"from_mac":false})");
    check_fixture("editing.json", editing.snapshot);
    check_fixture("interaction.json", editing.interaction);
    check_fixture("catalog.json", editing.catalog);

    // Dark: the same document painted for dark.
    const ordered dark_doc = phone_document("p-desk", 12, painted_frame(4, 7, tiles, true), 1, true);
    check_fixture("editing-dark.json", serve("p-desk", phone_snapshot(dark_doc).dump(), "").snapshot);

    // Browsing another preset: a WebP frame (artwork version 0).
    const ordered media_doc = phone_document("p-media", 3, webp_url(160, 280, 0x2a3140), 0, false);
    check_fixture("browsing.json", serve("p-media", phone_snapshot(media_doc).dump(), "").snapshot);

    // Hostile: markup in every phone text, break-out strings where pictures go, a null
    // type, a string for the settings and a revision of 2^53 + 1.
    const std::string markup = R"(<img src=x onerror=alert(1)>")";
    const std::string breakout = R"(data:image/png;base64,AAAA"),url("https://example.invalid/x)";
    ordered hostile = phone_document("p-desk", 9007199254740993ULL, painted_frame(4, 7, tiles, false), 1, false);
    for (auto& w : hostile["widgets"]) {
        w["label"] = markup + w["label"].get<std::string>();
        w["caption"] = markup;
        w["icon"] = breakout;
        w["picture"] = "javascript:alert(1)";
        if (w["key"].is_object()) {
            w["key"]["label"] = markup;
            w["key"]["shortcut"] = markup;
        }
        for (auto& tool : w["tools"]) {
            tool["label"] = markup;
            tool["icon"] = breakout;
        }
    }
    hostile["widgets"][3]["type"] = nullptr;
    hostile["preset_settings"] = "not settings";
    hostile["feedback"] = ordered{{"radius_dp", "40px;background:red"}, {"resize_icon", breakout}};
    ordered snapshot = phone_snapshot(hostile);
    for (auto& entry : snapshot["library"]) {
        entry["name"] = markup + entry["name"].get<std::string>();
        entry["icon"] = breakout;
    }
    snapshot["macros"][0]["name"] = markup;
    for (auto& item : snapshot["palette"]) {
        item["label"] = markup;
        item["icon"] = breakout;
    }
    snapshot["action_icons"]["undo"] = breakout;
    snapshot["result"] = markup;
    check_fixture("hostile.json", serve("p-desk", snapshot.dump(), "").snapshot);
}

}  // namespace
}  // namespace mirevo
