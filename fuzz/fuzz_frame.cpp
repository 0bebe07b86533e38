// Frame reading from a byte stream cut into arbitrary pieces. The input's first byte says
// how many of the following bytes are piece sizes; the rest is the stream. Whatever the
// pieces, the frames must be the ones the whole stream holds, read_frame over an in-memory
// stream must agree, and its end must come as end of file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "core/frame/frame.hpp"
#include "core/frame/frame_io.hpp"
#include "tests/core/frame/scripted_stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
    if (!ok) std::abort();
}

// The frames of the whole stream at once, and whether it ends in the middle of one.
std::vector<mirevo::Frame> whole(std::span<const std::uint8_t> stream, bool& partial) {
    std::vector<mirevo::Frame> frames;
    mirevo::FrameReadState state;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::optional<mirevo::Frame> frame;
        const std::size_t n = state.feed(stream.subspan(at), frame);
        check(n > 0);
        at += n;
        if (frame) frames.push_back(std::move(*frame));
    }
    partial = !state.idle();
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut_count = std::min<std::size_t>(data[0] % 32, size - 1);
    const std::span<const std::uint8_t> cuts(data + 1, cut_count);
    const std::span<const std::uint8_t> stream(data + 1 + cut_count, size - 1 - cut_count);

    bool partial = false;
    const auto expected = whole(stream, partial);

    // Re-encoding the frames gives back the stream up to the unfinished frame.
    Bytes again;
    for (const auto& f : expected) {
        const auto wire = mirevo::encode_frame(f.kind, f.payload);
        check(wire.has_value());
        again.insert(again.end(), wire->begin(), wire->end());
    }
    check(again.size() <= stream.size());
    check(std::equal(again.begin(), again.end(), stream.begin()));
    check(partial == (again.size() < stream.size()));

    // The pieces, cycling through the given sizes (1 to 256 bytes each).
    std::vector<Bytes> pieces;
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
        const std::size_t n = cuts.empty() ? stream.size() : std::size_t{cuts[i % cuts.size()]} + 1;
        const std::size_t take = std::min(n, stream.size() - at);
        pieces.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
    }

    // The decoder driven the way read_frame drives it, one piece after another.
    {
        mirevo::FrameReadState state;
        std::size_t next = 0;
        for (const auto& piece : pieces) {
            std::size_t at = 0;
            while (at < piece.size()) {
                const auto into = state.next_buffer();
                check(!into.empty());
                const std::size_t n = std::min(into.size(), piece.size() - at);
                std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
                at += n;
                if (auto frame = state.commit(n)) {
                    check(next < expected.size() && *frame == expected[next]);
                    ++next;
                    check(state.idle() && state.payload.empty() && state.payload_read == 0);
                }
            }
        }
        check(next == expected.size());
        check(state.idle() == !partial);
    }

    // read_frame itself over a stream that hands out exactly these pieces, then ends.
    {
        asio::io_context io;
        mirevo::testing::ScriptedStream source(io.get_executor());
        for (auto& piece : pieces) source.push(piece);
        source.end();
        std::vector<mirevo::Frame> got;
        std::error_code end;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                mirevo::FrameReadState state;
                for (;;) {
                    auto frame = co_await mirevo::read_frame(source, state);
                    if (!frame) {
                        end = frame.error();
                        co_return;
                    }
                    got.push_back(std::move(*frame));
                }
            },
            [](std::exception_ptr e) { check(!e); });
        io.run();
        check(got == expected);
        check(end == asio::error::eof);
    }
    return 0;
}
