/*
 * Turns batches of encrypted motion datagrams into input messages and gives each datagram a
 * verdict. Lengths are judged before the state lock is taken, and the lock covers just the search
 * that maps sids to streams. The sender check, decryption and replay check then run unlocked, in
 * batch order, on a cipher context that belongs to the calling thread. What passes is queued in a
 * single call, whose results are mapped back to the datagrams. A single datagram takes the same
 * path as a batch of one.
 */
#include "core/server/motion_datagram.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/input/input_channel.hpp"
#include "core/input/report_decoding.hpp"
#include "core/server/server.hpp"

namespace mirevo {
namespace {

constexpr std::array<std::uint8_t, 4> magic{'M', 'V', 'M', '1'};
constexpr std::size_t sid_offset = 4;
constexpr std::size_t counter_offset = 12;
constexpr std::size_t header_size = 20;  // magic, sid, counter: the associated data
constexpr std::size_t tag_size = 16;
constexpr std::size_t sample_size = 5;
constexpr std::size_t max_samples = 8;
constexpr std::size_t fixed_size = header_size + 1 + tag_size;  // 37: all but the samples

// One cipher context per thread, given the cipher once; each datagram only sets its key
// and nonce, which also starts the tag and the lengths afresh.
class MotionOpener {
public:
    // A failure here does not throw: ready_ stays false and open() then refuses each datagram,
    // which the batch handler reports as BadTag.
    MotionOpener()
        : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {
        ready_ = cipher_ != nullptr && ctx_ != nullptr &&
                 EVP_DecryptInit_ex2(ctx_, cipher_, nullptr, nullptr, nullptr) == 1;
    }
    MotionOpener(const MotionOpener&) = delete;
    MotionOpener& operator=(const MotionOpener&) = delete;
    ~MotionOpener() {
        EVP_CIPHER_CTX_free(ctx_);
        EVP_CIPHER_free(cipher_);
    }

    // The plaintext's size when the tag checks out; `plain` is wiped otherwise.
    std::optional<std::size_t> open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> datagram,
                                    std::span<std::uint8_t> plain) {
        if (!ready_) return std::nullopt;
        std::array<std::uint8_t, 12> nonce{};
        std::copy_n(datagram.begin() + counter_offset, 8, nonce.begin() + 4);
        // The caller must have checked the length, since a datagram under 36 bytes would wrap this
        // subtraction. The smallest valid one gives 42 - 20 - 16 = 6 bytes: the count and one
        // sample.
        const std::size_t sealed_size = datagram.size() - header_size - tag_size;
        // The tag is handed to the library from a copy: it wants a writable buffer.
        std::array<std::uint8_t, tag_size> tag{};
        std::copy_n(datagram.end() - tag_size, tag_size, tag.begin());
        int written = 0;
        int final_written = 0;
        // The order matters: key and nonce first (the null cipher keeps the one set in the
        // constructor), then the header as associated data, which the null output marks, then the
        // sealed bytes, and the tag before the final call that checks it. The second update
        // overwrites `written`, so the header's 20 bytes are not counted as plaintext.
        const bool ok =
            EVP_DecryptInit_ex2(ctx_, nullptr, key.data(), nonce.data(), nullptr) == 1 &&
            EVP_DecryptUpdate(ctx_, nullptr, &written, datagram.data(), static_cast<int>(header_size)) == 1 &&
            EVP_DecryptUpdate(ctx_, plain.data(), &written, datagram.data() + header_size,
                              static_cast<int>(sealed_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
            // The library compares the tag in constant time.
            EVP_DecryptFinal_ex(ctx_, plain.data() + written, &final_written) == 1;
        // The update call has already put decrypted bytes into `plain` before the tag was checked,
        // so a failure must wipe them.
        if (!ok || static_cast<std::size_t>(written + final_written) != sealed_size) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return std::nullopt;
        }
        return sealed_size;
    }

private:
    EVP_CIPHER* cipher_ = nullptr;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    bool ready_ = false;
};

// A context carries the key and progress of the datagram in hand, so threads cannot share one.
// Each thread builds its own on first use and needs no lock for it.
MotionOpener& thread_opener() {
    thread_local MotionOpener opener;
    return opener;
}

// Room for the largest plaintext (1 + 5 * 8 = 41 bytes) and a block of spare room for the
// library's final call.
using PlainBuffer = std::array<std::uint8_t, 1 + sample_size * max_samples + 16>;

std::uint64_t read_counter(std::span<const std::uint8_t> datagram) {
    std::uint64_t value = 0;
    // Big-endian: six zero bytes followed by 1 and 2 give 1 * 256 + 2 = 258.
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | datagram[counter_offset + i];
    return value;
}

}  // namespace

bool is_motion_datagram(std::span<const std::uint8_t> datagram) noexcept {
    // The size test comes first because std::equal would read past the end of a datagram shorter
    // than the magic.
    return datagram.size() >= magic.size() && std::equal(magic.begin(), magic.end(), datagram.begin());
}

bool is_motion_datagram_size(std::size_t size) noexcept {
    // The range test also protects the subtraction from wrapping. For example, 52 - 37 = 15 is
    // three samples, while 50 leaves 13, which is no multiple of 5; 37 itself, with no sample, is
    // below the minimum.
    return size >= motion_datagram_min_size && size <= motion_datagram_max_size &&
           (size - fixed_size) % sample_size == 0;
}

std::optional<std::vector<std::uint8_t>> open_motion_datagram(std::span<const std::uint8_t, 32> key,
                                                              std::span<const std::uint8_t> datagram) {
    if (!is_motion_datagram_size(datagram.size())) return std::nullopt;
    PlainBuffer plain{};
    const auto size = thread_opener().open(key, datagram, plain);
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> out(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*size));
    // Only the stack copy is wiped here; the returned vector holds the plaintext from now on.
    OPENSSL_cleanse(plain.data(), plain.size());
    return out;
}

std::string_view motion_verdict_text(MotionVerdict verdict) noexcept {
    // With no default case, compilers can warn about an enumerator that lacks a text.
    switch (verdict) {
        case MotionVerdict::Forwarded: return "forwarded";
        case MotionVerdict::BadLength: return "bad_length";
        case MotionVerdict::UnknownStream: return "unknown_stream";
        case MotionVerdict::ForeignSender: return "foreign_sender";
        case MotionVerdict::BadTag: return "bad_tag";
        case MotionVerdict::BadCount: return "bad_count";
        case MotionVerdict::NoSamples: return "no_samples";
        case MotionVerdict::Replayed: return "replayed";
        case MotionVerdict::Busy: return "busy";
        case MotionVerdict::ChannelClosed: return "channel_closed";
    }
    return "unknown";
}

MotionVerdict handle_motion_datagram(Server& server, std::span<const std::uint8_t> datagram,
                                     const IpAddress& sender) {
    const ReceivedMotionDatagram one{datagram, sender};
    MotionVerdict verdict = MotionVerdict::BadLength;
    handle_motion_datagrams(server, std::span(&one, 1), std::span(&verdict, 1));
    return verdict;
}

void handle_motion_datagrams(Server& server, std::span<const ReceivedMotionDatagram> datagrams,
                             std::span<MotionVerdict> verdicts) {
    // The arrays below have motion_batch_max entries and are indexed without further checks, so a
    // larger batch must stop here, before any verdict is written.
    if (datagrams.size() > motion_batch_max || verdicts.size() < datagrams.size()) {
        throw std::invalid_argument("motion datagram batch too large or without room for its verdicts");
    }
    const std::size_t n = datagrams.size();

    // The streams this batch names, found under one lock. References are kept, so that a
    // datagram handled while its session ends is still delivered.
    struct Stream {
        std::shared_ptr<const MotionChannel> motion;
        std::shared_ptr<SessionInput> input;
    };
    // One past the highest stream index (0 to 63), so it cannot be mistaken for a real entry.
    constexpr std::size_t none = motion_batch_max;
    std::array<Stream, motion_batch_max> streams;
    std::size_t stream_count = 0;
    std::array<std::size_t, motion_batch_max> stream_of{};
    stream_of.fill(none);

    bool any_sized = false;
    for (std::size_t i = 0; i < n; ++i) {
        const bool sized = is_motion_datagram_size(datagrams[i].bytes.size());
        // UnknownStream is provisional: it marks the datagrams that the search below has to look
        // up, and it stays as the verdict of those it finds no stream for.
        verdicts[i] = sized ? MotionVerdict::UnknownStream : MotionVerdict::BadLength;
        any_sized = any_sized || sized;
    }
    if (!any_sized) return;
    {
        auto state = server.state.lock();
        for (std::size_t i = 0; i < n; ++i) {
            if (verdicts[i] != MotionVerdict::UnknownStream) continue;
            const auto sid = datagrams[i].bytes.subspan(sid_offset, 8);
            // A stream already found for an earlier datagram of the batch.
            for (std::size_t s = 0; s < stream_count; ++s) {
                // `motion` is never null here, as entries are added only for sessions that have
                // it. A full batch from one known stream thus walks the sessions once.
                if (std::equal(sid.begin(), sid.end(), streams[s].motion->sid.begin())) {
                    stream_of[i] = s;
                    break;
                }
            }
            if (stream_of[i] != none) continue;
            for (const auto& [id, session] : state->sessions) {
                if (session.motion && std::equal(sid.begin(), sid.end(), session.motion->sid.begin())) {
                    // A session without an input ends the search too, and the datagram keeps
                    // UnknownStream.
                    if (session.input) {
                        streams[stream_count] = Stream{session.motion, session.input};
                        stream_of[i] = stream_count++;
                    }
                    break;
                }
            }
        }
    }

    std::array<InputMessage, motion_batch_max> messages;
    std::array<std::size_t, motion_batch_max> message_of{};  // the datagram of each message
    std::size_t message_count = 0;
    MotionOpener& opener = thread_opener();
    PlainBuffer plain{};
    for (std::size_t i = 0; i < n; ++i) {
        if (stream_of[i] == none) continue;
        const Stream& stream = streams[stream_of[i]];
        const auto datagram = datagrams[i].bytes;
        // Only the sender is converted, so an IPv4 peer must be stored in its plain form to match.
        // Comparing first spares a foreign datagram the decryption.
        if (datagrams[i].sender.canonical() != stream.motion->peer) {
            verdicts[i] = MotionVerdict::ForeignSender;
            continue;
        }
        const auto size = opener.open(stream.motion->key, datagram, plain);
        if (!size) {
            verdicts[i] = MotionVerdict::BadTag;
            continue;
        }
        const std::size_t count = plain[0];
        // The count must also agree with the length: 3 samples need 37 + 5 * 3 = 52 bytes. Reading
        // plain[0] is fine because a valid length leaves at least six plaintext bytes.
        if (count < 1 || count > max_samples || datagram.size() != fixed_size + sample_size * count) {
            verdicts[i] = MotionVerdict::BadCount;
            continue;
        }
        const std::uint64_t counter = read_counter(datagram);
        // The buffer is reused across the loop and may still hold the tail of a longer datagram,
        // so the span ends at this one's size.
        std::vector<MotionSample> samples =
            collect_motion_samples(counter, std::span<const std::uint8_t>(plain.data(), *size));
        if (samples.empty()) {
            verdicts[i] = MotionVerdict::NoSamples;
            continue;
        }
        // Only an authentic datagram moves the counter on, so a forged one cannot push the
        // stream's real datagrams out.
        std::atomic<std::uint64_t>& highest = stream.motion->seen.highest;
        // Datagrams that arrive out of order are dropped as well: after counter 7, an authentic 5
        // counts as replayed.
        if (counter <= highest.load(std::memory_order_relaxed)) {
            verdicts[i] = MotionVerdict::Replayed;
            continue;
        }
        // The counter is used up before the send, so a datagram that ends as Busy would be
        // Replayed if it came again.
        highest.store(counter, std::memory_order_relaxed);
        messages[message_count].value = InputMessage::Motion{std::move(samples), MotionTransport::Udp, stream.input};
        // Messages are packed without gaps: if datagrams 0 and 2 pass, message_of starts with 0, 2
        // and the result sent[1] belongs to verdicts[2].
        message_of[message_count++] = i;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (message_count == 0) return;

    // A default std::expected<void, ...> holds success, so an entry that try_send_all left
    // untouched would read as Forwarded.
    std::array<std::expected<void, SendError>, motion_batch_max> sent;
    server.input.try_send_all(std::span(messages.data(), message_count), motion_datagram_input_limit,
                              std::span(sent.data(), message_count));
    for (std::size_t m = 0; m < message_count; ++m) {
        verdicts[message_of[m]] = sent[m]                          ? MotionVerdict::Forwarded
                                  : sent[m].error() == SendError::Full ? MotionVerdict::Busy
                                                                       : MotionVerdict::ChannelClosed;
    }
}

}  // namespace mirevo
