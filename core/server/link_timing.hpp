#pragma once
// The time limits of one phone connection, carried in ServerConfig so that tests can
// shorten them; the program keeps the defaults. All are real (monotonic) time: the
// connection task and the session wait on Asio timers, not on the server's Clock.
#include <chrono>

namespace mirevo {

struct LinkTiming {
    // From the accept: TLS and every frame of the handshake (the wait for the user's
    // answer to a code excepted).
    std::chrono::milliseconds handshake{10'000};
    // The user's answer to a code confirmation.
    std::chrono::milliseconds sas_answer{60'000};
    // One frame write of the session; a write that takes longer ends it "write_failed".
    std::chrono::milliseconds write{4'000};
    // A session that receives no frame (kinds 75 and 76 do not count) for this long ends
    // "timeout".
    std::chrono::milliseconds idle{4'000};
    // The period of the session's layout and status ticks.
    std::chrono::milliseconds tick{1'000};
    // The orderly TLS close at the end of a connection is given up after this long.
    std::chrono::milliseconds close{4'000};
};

}  // namespace mirevo
