#pragma once
// Mirrored sessions inserted straight into the server state (as a mirroring session's
// attach would), the phone's kind 76 payloads, and snapshot texts for the preset tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/preset/preset_mirror.hpp"
#include "core/server/preset_link.hpp"
#include "tests/core/server/server_fixture.hpp"

namespace mirevo::test {

using Bytes = std::vector<std::uint8_t>;

// A kind 76 payload: generation (big-endian), type, text.
inline Bytes mirror_frame(std::uint32_t generation, std::uint8_t type, std::string_view text) {
    Bytes out{static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
              static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation), type};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

inline constexpr std::uint8_t chunk_middle = 0;
inline constexpr std::uint8_t chunk_first = 1;
inline constexpr std::uint8_t chunk_last = 2;
inline constexpr std::uint8_t chunk_whole = 3;
inline constexpr std::uint8_t interaction_frame = 4;

inline std::string preset_document(const std::string& id, std::uint64_t revision) {
    return R"({"id":")" + id + R"(","revision":)" + std::to_string(revision) +
           R"(,"columns":4,"rows":2,"widgets":[{"id":"w1","label":"L","col":0,"row":0,"cols":1,"rows":1}]})";
}

// A library of "p1" and "p2", able to save and browse, with a "KEY" macro item.
inline std::string preset_snapshot(const std::string& document = "null", const std::string& extra = "") {
    return R"({"library":[{"id":"p1","name":"One","icon":null,"picture":null},)"
           R"({"id":"p2","name":"Two","icon":null,"picture":null}],"can_save":true,"browse_supported":true,)"
           R"("action_palette":[{"type":"KEY","label":"M","icon":"i","cols":null,"rows":null,"action":"macro"}],)"
           R"("document":)" +
           document + (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string preset_interaction(std::uint64_t revision, const std::string& hovered = "w1") {
    return R"({"revision":)" + std::to_string(revision) + R"(,"valid":true,"from_mac":false,"hovered":")" + hovered +
           R"("})";
}

inline WatchChoice editing(const std::string& phone_id, const std::string& preset_id,
                           std::optional<bool> dark = std::nullopt) {
    return WatchChoice{phone_id, preset_id, dark, false};
}
inline WatchChoice browsing(const std::string& phone_id, const std::string& preset_id) {
    return WatchChoice{phone_id, preset_id, std::nullopt, true};
}

class PresetFixture : public ServerFixture {
protected:
    // What a mirroring session's task keeps.
    struct Mirrored {
        ControlReceiver control;
        WatchReceiver watch;
        EditReceiver edits;
        std::uint64_t number = 0;
    };

    Mirrored insert_mirrored(const std::string& phone_id, bool announced = true) {
        Mirrored out;
        out.control = insert_session(phone_id, announced);
        NewPresetMirror made = new_preset_mirror();
        out.watch = std::move(made.watch);
        out.edits = std::move(made.edits);
        auto state = server_->state.lock();
        Session& entry = state->sessions.at(phone_id);
        entry.mirror = std::move(made.mirror);
        out.number = entry.number;
        return out;
    }

    // The phone's current watch, copied under the locks.
    std::optional<PresetWatch> watch_of(const std::string& phone_id) const {
        auto state = server_->state.lock();
        const auto found = state->sessions.find(phone_id);
        if (found == state->sessions.end() || !found->second.mirror) return std::nullopt;
        return *found->second.mirror->watch_channel.read();
    }

    // A frame from the phone under its current generation, applied under the state lock.
    MirrorChange feed(const std::string& phone_id, std::uint8_t type, std::string_view text) {
        auto state = server_->state.lock();
        PresetMirror& mirror = *state->sessions.at(phone_id).mirror;
        const std::uint32_t generation = mirror.watch_channel.read()->generation;
        return apply_mirror_frame(mirror, mirror_frame(generation, type, text));
    }

    // Watches the phone editing `preset_id` and mirrors a snapshot with that document.
    void mirror_document(const std::string& phone_id, const std::string& preset_id, std::uint64_t revision,
                         const std::string& extra = "") {
        set_preset_watch(*server_, editing(phone_id, preset_id));
        ASSERT_EQ(feed(phone_id, chunk_whole, preset_snapshot(preset_document(preset_id, revision), extra)),
                  MirrorChange::snapshot);
    }
};

}  // namespace mirevo::test
