/*
 * Carries JSON values over a socket as frames, each a four-byte length followed by the JSON text.
 * On the GLib loop a watch calls read_some, which feeds the decoder and hands the finished frames
 * to the handler; send writes what the socket takes and leaves the rest to a write watch.
 * wait_frame and flush do this work outside the loop, polling up to a deadline. An end found while
 * reading is told at once, one found while writing from a later loop turn. Handlers may destroy
 * the link, which a weak copy of alive_ reveals.
 */
#include "app/shell/frame_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <glib-unix.h>
#include <glib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mirevo {
namespace {

constexpr std::size_t header_size = 4;

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Bytes that are not valid UTF-8 are replaced in the text instead of making dump throw. The bound
// is checked before the size is narrowed to 32 bits.
std::expected<std::string, std::string> encode_frame(const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > frame_limit) {
        return std::unexpected("a frame of " + std::to_string(text.size()) + " bytes is over the bound of " +
                               std::to_string(frame_limit));
    }
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string frame;
    frame.reserve(header_size + text.size());
    // Highest byte first: a text of 300 bytes gets the header 0, 0, 1, 44, which the decoder reads
    // back as 1 * 256 + 44.
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
    frame += text;
    return frame;
}

// Takes bytes cut at any point: an unfinished frame stays in buffer_ until a later call completes
// it. An error is final, since the start of the next frame is no longer known; each later call
// returns the same text.
std::expected<std::vector<nlohmann::json>, std::string> FrameDecoder::feed(std::span<const char> bytes) {
    if (!error_.empty()) return std::unexpected(error_);
    buffer_.append(bytes.data(), bytes.size());
    std::vector<nlohmann::json> frames;
    std::size_t at = 0;
    while (buffer_.size() - at >= header_size) {
        std::uint32_t size = 0;
        for (std::size_t i = 0; i < header_size; ++i) {
            size = (size << 8) | static_cast<unsigned char>(buffer_[at + i]);
        }
        if (size > frame_limit) {
            error_ = "a frame of " + std::to_string(size) + " bytes is over the bound of " + std::to_string(frame_limit);
            buffer_.clear();
            return std::unexpected(error_);
        }
        // The header is not consumed here, so the next call reads it again together with the new
        // bytes.
        if (buffer_.size() - at - header_size < size) break;
        const std::string_view text(buffer_.data() + at + header_size, size);
        // Parsing without exceptions gives a discarded value on bad text. A frame of length 0 ends
        // here too, as empty text is not JSON.
        nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded()) {
            error_ = "a frame is not JSON";
            buffer_.clear();
            return std::unexpected(error_);
        }
        frames.push_back(std::move(value));
        at += header_size + size;
    }
    buffer_.erase(0, at);
    return frames;
}

FrameLink::FrameLink(platform::UniqueFd socket, Handlers handlers)
    : socket_(std::move(socket)), handlers_(std::move(handlers)) {
    if (socket_.get() < 0) {
        ended_ = true;
        return;
    }
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    // With a blocking socket, a send to a slow reader would hold up the whole loop.
    if (flags >= 0) (void)::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
    watch_ = g_unix_fd_add(socket_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           reinterpret_cast<GUnixFDSourceFunc>(&FrameLink::on_ready), this);
}

// The sources hold a bare pointer to this object, so each one still registered has to go before
// the object does.
FrameLink::~FrameLink() {
    *alive_ = false;
    if (watch_ != 0) g_source_remove(watch_);
    watch_ = 0;
    if (out_watch_ != 0) g_source_remove(out_watch_);
    out_watch_ = 0;
    if (later_ != 0) g_source_remove(later_);
    later_ = 0;
}

int FrameLink::on_ready(int, unsigned, void* data) {
    // The watch is removed by end(), which read_some may call; kept otherwise.
    (void)static_cast<FrameLink*>(data)->read_some();
    return G_SOURCE_CONTINUE;
}

// Reads one chunk at most; the watch fires again while more is waiting. After false the link has
// ended or may be destroyed, so a caller whose handlers can destroy it must not touch it.
bool FrameLink::read_some() {
    if (!open()) return false;
    std::array<char, 65536> chunk{};
    const ssize_t got = ::recv(socket_.get(), chunk.data(), chunk.size(), 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        end(os_error("the link failed"));
        return false;
    }
    if (got == 0) {
        end(decoder_.mid_frame() ? "the other end closed the link inside a frame" : "the other end closed the link");
        return false;
    }
    auto frames = decoder_.feed(std::span<const char>(chunk.data(), static_cast<std::size_t>(got)));
    if (!frames) {
        end(frames.error());
        return false;
    }
    const std::weak_ptr<bool> alive = alive_;
    for (nlohmann::json& frame : *frames) {
        // alive is tested first because ended_ is a member and cannot be read once a handler has
        // destroyed the link. The frames are in a local, which outlives it.
        if (alive.expired() || ended_) return false;
        if (handlers_.frame) handlers_.frame(std::move(frame));
    }
    return !alive.expired() && !ended_;
}

// True means written or queued, not received. New bytes go behind the unsent rest of earlier
// frames, so frames never mix on the wire.
bool FrameLink::send(const nlohmann::json& value) {
    if (!open()) return false;
    auto frame = encode_frame(value);
    if (!frame) {
        end_later(frame.error());
        return false;
    }
    if (written_ == out_.size()) {
        out_.clear();
        written_ = 0;
    }
    out_ += *frame;
    // Written at once where the socket takes it; an error is reported from the loop, as the
    // caller may be in the middle of its own work.
    return write_some();
}

bool FrameLink::write_some() {
    while (written_ < out_.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        const ssize_t put = ::send(socket_.get(), out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                watch_writes(true);
                return true;
            }
            end_later(os_error("the link failed"));
            return false;
        }
        // The socket may take only part: after 100 of 250 bytes, the next send starts at offset
        // 100 with 150 left.
        written_ += static_cast<std::size_t>(put);
    }
    out_.clear();
    written_ = 0;
    watch_writes(false);
    return true;
}

// The watch exists only while bytes are queued; a socket with room is always ready for writing,
// and a watch left on would keep the loop spinning.
void FrameLink::watch_writes(bool wanted) {
    if (wanted == (out_watch_ != 0)) return;
    if (!wanted) {
        g_source_remove(std::exchange(out_watch_, 0u));
        return;
    }
    out_watch_ = g_unix_fd_add(socket_.get(), G_IO_OUT,
                               +[](int, GIOCondition, gpointer data) -> gboolean {
                                   auto* link = static_cast<FrameLink*>(data);
                                   const unsigned self = link->out_watch_;
                                   (void)link->write_some();
                                   // Drained or ended: the watch was removed.
                                   return self == link->out_watch_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                               },
                               this);
}

// The state is settled and both watches are gone before the handler runs, since it may destroy the
// link; nothing may follow that call.
void FrameLink::end(const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    if (watch_ != 0) g_source_remove(watch_);
    watch_ = 0;
    watch_writes(false);
    if (handlers_.ended) handlers_.ended(reason);
}

// The first reason is kept; later failures before the idle source runs are dropped.
void FrameLink::end_later(const std::string& reason) {
    if (ended_ || !later_reason_.empty()) return;
    later_reason_ = reason;
    run_later();
}

void FrameLink::run_later() {
    if (later_ != 0) return;
    later_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* link = static_cast<FrameLink*>(data);
            // Cleared first, so that the destructor does not remove the running source and a
            // handler can cause a new one to be scheduled.
            link->later_ = 0;
            const std::weak_ptr<bool> alive = link->alive_;
            // Frames read with a handshake's, first; then an end that a write found.
            while (!link->waiting_.empty()) {
                // Taken out of the queue before the handler runs, which may use the link or
                // destroy it.
                nlohmann::json frame = std::move(link->waiting_.front());
                link->waiting_.erase(link->waiting_.begin());
                if (link->handlers_.frame) link->handlers_.frame(std::move(frame));
                if (alive.expired()) return G_SOURCE_REMOVE;
            }
            if (link->end_told_later_) {
                link->end_told_later_ = false;
                if (link->handlers_.ended) link->handlers_.ended(link->later_reason_);
            } else if (!link->later_reason_.empty()) {
                link->end(link->later_reason_);
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// Blocks the caller, not running the loop, until a frame, the end or the deadline. Frames already
// waiting are returned even after the link has ended.
std::expected<nlohmann::json, std::string> FrameLink::wait_frame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (open() || !waiting_.empty()) {
        if (!waiting_.empty()) {
            nlohmann::json first = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
            if (!waiting_.empty() || end_told_later_) run_later();
            return first;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("no answer came in time"));
        // Queued writes are served as well, because the answer may depend on a request that is not
        // fully sent.
        pollfd watched{socket_.get(), static_cast<short>(POLLIN | (queued() > 0 ? POLLOUT : 0)), 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::unexpected(os_error("the link failed"));
        if (ready <= 0) continue;
        if ((watched.revents & POLLOUT) != 0) (void)write_some();
        if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        // What comes with the frame waited for is handed to the handler later, from the loop.
        Handlers kept = std::move(handlers_);
        std::vector<nlohmann::json> read;
        handlers_.frame = [&read](nlohmann::json frame) { read.push_back(std::move(frame)); };
        std::string reason;
        handlers_.ended = [&reason](const std::string& why) { reason = why; };
        (void)read_some();
        handlers_ = std::move(kept);
        for (auto& frame : read) waiting_.push_back(std::move(frame));
        if (!reason.empty()) {
            // With no frame left to give, the end is told through the return value alone and the
            // ended handler is not called.
            if (waiting_.empty()) return std::unexpected(reason);
            // The frames read before the end come first, and then the end.
            later_reason_ = reason;
            end_told_later_ = true;
        }
    }
    return std::unexpected(std::string("the link has ended"));
}

// Returns at the deadline with the unsent bytes still queued, or as soon as a write fails; that
// failure is told later from the loop.
void FrameLink::flush(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (open() && queued() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd watched{socket_.get(), POLLOUT, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) > 0 && !write_some()) return;
    }
}

}  // namespace mirevo
