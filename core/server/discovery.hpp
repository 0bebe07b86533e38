#pragma once
// The discovery responder's two pure parts: which datagram is a probe, and the reply.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mirevo {

class Server;

// A probe is exactly this long; its first bytes are "MVDISCOVER3", the rest is not read.
inline constexpr std::size_t discovery_probe_size = 128;
// The reply carrying "name" is always shorter than this, and the name has at most
// discovery_name_max_chars characters.
inline constexpr std::size_t discovery_reply_limit = 128;
inline constexpr std::size_t discovery_name_max_chars = 64;

// Whether the datagram is a discovery probe (whether to answer it is the caller's call:
// only while discovery is enabled).
[[nodiscard]] bool is_discovery_probe(std::span<const std::uint8_t> datagram) noexcept;

// The compact JSON reply, keys in ascending byte order: "app" "mirevo", "id" the host id,
// "kind" the host kind, "name" the PC name (only while the pairing window is open, cut by
// whole characters until the reply is under 128 bytes, and left out when even an empty
// name does not fit), "pair" whether the window is open now, "port" the TCP port listened on, "v" 3.
// Takes the state lock to read the window, then the PC name's lock, never both at once;
// a window found past its deadline is reported closed, not ended.
[[nodiscard]] std::string build_discovery_reply(const Server& server);

}  // namespace mirevo
