#pragma once

// What disturbs the stream in the disturbance phases: each runs from the stream's start
// until `stop`, then returns a note of what it counted. The disturbers are phones of their
// own (disturber_phones) or raw clients; bare connects and malformed frames come from a
// child process, and strangers' TLS handshakes from the bench run again in a process of its
// own (strangers.hpp), so that the descriptors and the CPU counted here are the server's
// and the stream phones' only, as strangers in the world are other machines.

#include <stop_token>
#include <string>

#include "bench/link_load/link_under_load.hpp"

namespace mirevo::link_load {

// A QR pairing each second, with each flush of the registry's file slowed to 50 ms.
std::string disturb_qr_pairings(LinkUnderLoad& link, std::stop_token stop);
// A phone's Bluetooth name each 10 ms, with the slow flushes.
std::string disturb_bluetooth_names(LinkUnderLoad& link, std::stop_token stop);
// Four clients sending 65,535-byte hellos in a loop.
std::string disturb_long_hellos(LinkUnderLoad& link, std::stop_token stop);
// 1,000 bare TLS handshakes a second from 20 addresses.
std::string disturb_bare_handshakes(LinkUnderLoad& link, std::stop_token stop);
// The same handshakes against a bare TLS server of two threads in this process instead of
// the link: what the server's half of the handshakes alone, on threads that are not the
// link's, does to the stream.
std::string disturb_handshakes_elsewhere(LinkUnderLoad& link, std::stop_token stop);
// 6,000 connects in 3 s that never speak, with a pairing made amid them.
std::string disturb_connect_storm(LinkUnderLoad& link, std::stop_token stop);
// A forget, with the slow flushes.
std::string disturb_forget(LinkUnderLoad& link, std::stop_token stop);
// One motion datagram replayed 20,000 times.
std::string disturb_replay(LinkUnderLoad& link, std::stop_token stop);
// A storm of 3,000 bare connects, 600 malformed TLS frames and 200,000 random datagrams from
// 20 addresses, while a phone on another address connects again and again (at most 7 times a
// second): its failed hellos before, during and after.
std::string disturb_storm(LinkUnderLoad& link, std::stop_token stop);

}  // namespace mirevo::link_load
