#pragma once
// Encrypted motion datagrams ("MVM1") from a phone's session, all numbers big-endian:
//   0..3 "MVM1" | 4..11 sid | 12..19 counter (the newest sample's number)
//   | 20.. ChaCha20-Poly1305 of {count n, n samples of 5 bytes, newest first} | 16-byte tag
// 37 + 5n bytes for n = 1..8. Nonce: four zero bytes, then the counter bytes as sent;
// associated data: the first 20 bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/server/ip_address.hpp"

namespace mirevo {

class Server;

inline constexpr std::size_t motion_datagram_min_size = 42;  // one sample
inline constexpr std::size_t motion_datagram_max_size = 77;  // eight samples

// Whether the datagram starts like a motion datagram (4 bytes or more, "MVM1").
[[nodiscard]] bool is_motion_datagram(std::span<const std::uint8_t> datagram) noexcept;

// Whether `size` is 37 + 5n for n in 1..8.
[[nodiscard]] bool is_motion_datagram_size(std::size_t size) noexcept;

// The plaintext (count byte and samples) of a datagram of a valid size, when its tag
// checks out under `key` (compared in constant time); none otherwise, and nothing of the
// decrypted bytes is kept then.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> open_motion_datagram(std::span<const std::uint8_t, 32> key,
                                                                            std::span<const std::uint8_t> datagram);

// What became of one datagram. The run task ignores it: every drop is silent.
enum class MotionVerdict : std::uint8_t {
    Forwarded,      // the samples went to the input channel
    BadLength,      // not 37 + 5n bytes for n in 1..8
    UnknownStream,  // no session has a motion stream with this sid
    ForeignSender,  // the sender's address is not the session's peer address
    BadTag,         // the tag does not check out under the session's key
    BadCount,       // the decrypted count is not 1..8 or does not match the length
    NoSamples,      // every sample would have a number of 0 or less
    Replayed,       // the counter is not above the highest that the stream has seen
    Busy,           // the session already has 128 input messages waiting
    ChannelClosed,  // the input pump is gone
};
[[nodiscard]] std::string_view motion_verdict_text(MotionVerdict verdict) noexcept;

// Checks, decrypts and forwards one datagram from `sender`: the length first, before any
// lock; under the state lock only the search for the session whose motion stream has the
// datagram's sid (the first found); then, without the lock, the sender's address
// (canonical, the port not compared), the tag, the count, the counter (above the highest
// that the stream has seen, which it then becomes), and the send of InputMessage::Motion
// (UDP) while fewer than 128 of the session's messages wait. A replayed datagram thus never
// takes a place that fresh samples need; the input pump still drops stale samples of its own.
MotionVerdict handle_motion_datagram(Server& server, std::span<const std::uint8_t> datagram,
                                     const IpAddress& sender);

// One datagram of a received batch and the address it came from.
struct ReceivedMotionDatagram {
    std::span<const std::uint8_t> bytes;
    IpAddress sender;
};

// At most this many datagrams are handled as one batch.
inline constexpr std::size_t motion_batch_max = 64;

// handle_motion_datagram for each datagram of a batch (at most motion_batch_max), in
// order, with the same checks and verdicts; `verdicts[i]` is the verdict of
// `datagrams[i]` (`verdicts` has room for every datagram). The state lock is taken once
// for the whole batch, and the forwarded messages are queued together, so that the input
// thread is woken once per batch rather than once per datagram.
void handle_motion_datagrams(Server& server, std::span<const ReceivedMotionDatagram> datagrams,
                             std::span<MotionVerdict> verdicts);

}  // namespace mirevo
