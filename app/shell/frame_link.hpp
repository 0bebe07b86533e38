#pragma once
// The link between the program and its windows' process: one stream socket (a socketpair
// that the program makes before it starts the process), carrying frames of a 4-byte length
// (big-endian, the JSON text's bytes) and one JSON value. A frame longer than frame_limit,
// a text that is not JSON, or a peer that ends inside a frame ends the link with an error
// that says so; nothing after it is read.
//
// Writes never block: what the socket does not take at once waits in a queue, written as the
// socket drains. Both ends are watched from the GLib loop of the default main context.
//
// Threads: the event-loop thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.hpp"

namespace mirevo {

// A frame's bound: far above what the windows ever send (a reply with the text table is a
// few hundred kilobytes), far below what would hurt either process.
inline constexpr std::size_t frame_limit = std::size_t{16} << 20;

// The bytes of one frame; an error for a value whose text is longer than frame_limit.
[[nodiscard]] std::expected<std::string, std::string> encode_frame(const nlohmann::json& value);

// Cuts a byte stream into frames. Once it has failed it stays failed.
class FrameDecoder {
public:
    // The frames completed by `bytes`, in order; or what is wrong with the stream.
    [[nodiscard]] std::expected<std::vector<nlohmann::json>, std::string> feed(std::span<const char> bytes);
    // Whether the bytes so far end inside a frame.
    [[nodiscard]] bool mid_frame() const noexcept { return !buffer_.empty(); }

private:
    std::string buffer_;
    std::string error_;
};

class FrameLink {
public:
    struct Handlers {
        // Each frame, in order. It may destroy the link.
        std::function<void(nlohmann::json frame)> frame;
        // Once, when the link ends of itself: the peer closed it, or it failed (`reason`). It
        // may destroy the link. Not called for the link's own destruction.
        std::function<void(const std::string& reason)> ended;
    };

    // Takes the socket (made non-blocking here) and watches it from now on.
    FrameLink(platform::UniqueFd socket, Handlers handlers);
    FrameLink(const FrameLink&) = delete;
    FrameLink& operator=(const FrameLink&) = delete;
    // Closes the socket: whatever is still queued is dropped.
    ~FrameLink();

    // Queues the frame; false when the link has ended (the frame is dropped) or the value is
    // too long (the link ends with that error, reported from the loop).
    bool send(const nlohmann::json& value);
    [[nodiscard]] bool open() const noexcept { return socket_.get() >= 0 && !ended_; }
    // Bytes waiting to be written.
    [[nodiscard]] std::size_t queued() const noexcept { return out_.size() - written_; }

    // For a handshake: waits up to `timeout` for the next frame, without the loop, and hands it
    // back instead of to the handler; frames that come with it in the same read go to the
    // handler from the loop, as usual. Writes what is queued meanwhile. An error here is the
    // link's end, and the handler is not told of it.
    [[nodiscard]] std::expected<nlohmann::json, std::string> wait_frame(std::chrono::milliseconds timeout);
    // Writes what is queued, waiting up to `timeout` (a process about to end).
    void flush(std::chrono::milliseconds timeout);

private:
    static int on_ready(int fd, unsigned condition, void* data);
    // Reads what the socket holds: the frames, or the end. False once the link has ended.
    bool read_some();
    bool write_some();
    void watch_writes(bool wanted);
    void end(const std::string& reason);
    void end_later(const std::string& reason);
    void run_later();

    platform::UniqueFd socket_;
    Handlers handlers_;
    FrameDecoder decoder_;
    std::vector<nlohmann::json> waiting_;  // read but not yet handed out (wait_frame)
    std::string out_;
    std::size_t written_ = 0;
    unsigned watch_ = 0;      // GLib source of the socket's reads
    unsigned out_watch_ = 0;  // and of its writes, while a frame waits
    unsigned later_ = 0;      // idle source: frames read by wait_frame, then a deferred end
    std::string later_reason_;
    bool end_told_later_ = false;  // the end came with frames that wait_frame read
    bool ended_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mirevo
