#pragma once
// The server state's record of one attached phone, and the motion stream it may have.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/input/session_input.hpp"
#include "core/server/control_slot.hpp"
#include "core/server/ip_address.hpp"

namespace mirevo {

// The phone's mirrored presets (the preset module); held here only by reference.
struct PresetMirror;

// The highest counter of the stream's datagrams that passed their checks: a datagram whose
// counter is not above it is a replay (or arrived after a newer one, whose samples carry
// its own) and is dropped before it is queued. Written only by the run task's UDP loop;
// a copy starts from the value copied.
struct MotionCounter {
    mutable std::atomic<std::uint64_t> highest{0};
    MotionCounter() = default;
    MotionCounter(const MotionCounter& other) noexcept : highest(other.highest.load(std::memory_order_relaxed)) {}
    MotionCounter& operator=(const MotionCounter& other) noexcept {
        highest.store(other.highest.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
};

// The key and identity of one session's UDP motion stream. Shared between the session's
// entry and the run task while it handles one datagram; never changed after creation but
// for the counter of datagrams seen.
struct MotionChannel {
    std::array<std::uint8_t, 32> key{};  // ChaCha20-Poly1305 key
    std::array<std::uint8_t, 8> sid{};   // the stream id that datagrams carry, in byte order
    IpAddress peer;                      // the phone's TCP address, canonical form
    MotionCounter seen{};
};

// Created by the session's attach, removed only by close_phone_session.
struct Session {
    std::string phone_id;
    std::shared_ptr<PresetMirror> mirror;  // null: the session does not mirror presets
    ControlSender control;                 // through it close_phone_session asks the task to close
    std::shared_ptr<SessionInput> input;
    std::uint64_t number = 0;                      // unique for the life of the process
    std::shared_ptr<const MotionChannel> motion;   // null: no motion stream
    bool announced = false;  // set once the set-up messages went out and SessionStarted was sent
};

// Phone id -> its session; at most one per phone.
using SessionMap = std::map<std::string, Session, std::less<>>;

}  // namespace mirevo
