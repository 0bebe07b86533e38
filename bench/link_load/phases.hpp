#pragma once

// The phases of a run: the phones' stream of reports and their handshakes, against the
// link or against a floor, and the input channel's hand-off alone. Each returns its figures.

#include <cstdint>
#include <functional>

#include "bench/link_load/errors.hpp"
#include "bench/link_load/link_under_load.hpp"
#include "bench/link_load/options.hpp"
#include "bench/link_load/timeline.hpp"

namespace mirevo::link_load {

struct StreamResult {
    std::uint64_t sent = 0, received = 0, duplicates = 0, out_of_order = 0, foreign = 0;
    int phones_up = 0;
    double seconds = 0;
    double reports_per_second = 0;
    Percentiles one_way;
    Percentiles one_way_at_read;  // the floor stamped at its echo server's read, before the hand-off
    Percentiles round_trip;  // the floor's echo, at the phone
    double server_cpu_ms = 0;
    double other_cpu_ms = 0;  // process minus phones, drainer and main thread
    std::uint64_t sessions_ended = 0;  // while the phones were sending
};

struct HandshakeResult {
    std::uint64_t done = 0;
    double seconds = 0;
    double per_second = 0;
    Percentiles connect;  // one handshake as the phone waits for it
    double server_cpu_ms = 0;
};

std::uint32_t reports_per_phone(const Options& options);

// The floor's stream: a report frame written, its echo read back, on a bare TLS echo
// server of the link's certificate and settings.
StreamResult floor_stream_phase(const Options& options, LinkUnderLoad& link, Errors& floor_errors);

// The longest gaps between two reports of one phone, in nanoseconds (Timeline).
struct Gaps {
    std::int64_t arrival = 0;  // as they arrived
    std::int64_t send = 0;     // as the phones' threads wrote them
    std::int64_t link = 0;     // as they arrived, the writers' lateness taken out
};

// The link's stream: paired phones in session, reports into the input channel.
StreamResult link_stream_phase(const Options& options, LinkUnderLoad& link, Errors& link_errors,
                               const std::function<void()>& on_start = {}, const std::function<void()>& on_end = {},
                               Gaps* gaps = nullptr);

// Whether a stream kept up with its offered load: (nearly) every report delivered, and
// its median not made of queueing.
bool kept_up(const StreamResult& stream, const Options& options);

// The floor's handshakes: TLS, then the orderly close, on a bare TLS server of `threads`
// threads with the link's certificate and settings.
HandshakeResult floor_handshake_phase(const Options& options, LinkUnderLoad& link, int threads, Errors& errors);

// The link's handshakes.
HandshakeResult link_handshake_phase(const Options& options, LinkUnderLoad& link, Errors& errors);

// The same phones' cycle against bare TLS that answers the link's exchange from canned
// replies (CannedExchange), on one thread: the cost of the round trips themselves.
HandshakeResult exchange_handshake_phase(const Options& options, LinkUnderLoad& link, Errors& errors);

// The input channel's hand-off alone, for reading the link's latency against: one thread
// sends stamped reports at the phones' combined pace, for at most 2 s, and a thread
// blocked on the channel stamps them as they arrive.
Percentiles channel_handoff(const Options& options);

}  // namespace mirevo::link_load
