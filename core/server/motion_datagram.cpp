#include "core/server/motion_datagram.hpp"

#include <algorithm>
#include <memory>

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

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

std::uint64_t read_counter(std::span<const std::uint8_t> datagram) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | datagram[counter_offset + i];
    return value;
}

}  // namespace

bool is_motion_datagram(std::span<const std::uint8_t> datagram) noexcept {
    return datagram.size() >= magic.size() && std::equal(magic.begin(), magic.end(), datagram.begin());
}

bool is_motion_datagram_size(std::size_t size) noexcept {
    return size >= motion_datagram_min_size && size <= motion_datagram_max_size &&
           (size - fixed_size) % sample_size == 0;
}

std::optional<std::vector<std::uint8_t>> open_motion_datagram(std::span<const std::uint8_t, 32> key,
                                                              std::span<const std::uint8_t> datagram) {
    if (!is_motion_datagram_size(datagram.size())) return std::nullopt;
    std::array<std::uint8_t, 12> nonce{};
    std::copy_n(datagram.begin() + counter_offset, 8, nonce.begin() + 4);

    const std::size_t sealed_size = datagram.size() - header_size - tag_size;
    // The tag is handed to the library from a copy: it wants a writable buffer.
    std::array<std::uint8_t, tag_size> tag{};
    std::copy_n(datagram.end() - tag_size, tag_size, tag.begin());

    // At most 1 + 5 * 8 = 41 bytes; a block of spare room for the library's final call.
    std::array<std::uint8_t, 1 + sample_size * max_samples + 16> plain{};
    CipherContext cipher;
    if (cipher.ctx == nullptr) return std::nullopt;
    int written = 0;
    int final_written = 0;
    const bool ok =
        EVP_DecryptInit_ex(cipher.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
        EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, nullptr, &written, datagram.data(), static_cast<int>(header_size)) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, plain.data(), &written, datagram.data() + header_size,
                          static_cast<int>(sealed_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
        // The library compares the tag in constant time.
        EVP_DecryptFinal_ex(cipher.ctx, plain.data() + written, &final_written) == 1;
    if (!ok || static_cast<std::size_t>(written + final_written) != sealed_size) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(sealed_size));
}

std::string_view motion_verdict_text(MotionVerdict verdict) noexcept {
    switch (verdict) {
        case MotionVerdict::Forwarded: return "forwarded";
        case MotionVerdict::BadLength: return "bad_length";
        case MotionVerdict::UnknownStream: return "unknown_stream";
        case MotionVerdict::ForeignSender: return "foreign_sender";
        case MotionVerdict::BadTag: return "bad_tag";
        case MotionVerdict::BadCount: return "bad_count";
        case MotionVerdict::NoSamples: return "no_samples";
        case MotionVerdict::Busy: return "busy";
        case MotionVerdict::ChannelClosed: return "channel_closed";
    }
    return "unknown";
}

MotionVerdict handle_motion_datagram(Server& server, std::span<const std::uint8_t> datagram,
                                     const IpAddress& sender) {
    if (!is_motion_datagram_size(datagram.size())) return MotionVerdict::BadLength;

    // References, so that a datagram handled while its session ends is still delivered.
    std::shared_ptr<const MotionChannel> motion;
    std::shared_ptr<SessionInput> input;
    {
        const auto sid = datagram.subspan(sid_offset, 8);
        auto state = server.state.lock();
        for (const auto& [id, session] : state->sessions) {
            if (session.motion && std::equal(sid.begin(), sid.end(), session.motion->sid.begin())) {
                motion = session.motion;
                input = session.input;
                break;
            }
        }
    }
    if (!motion || !input) return MotionVerdict::UnknownStream;
    if (sender.canonical() != motion->peer) return MotionVerdict::ForeignSender;

    const auto plain = open_motion_datagram(motion->key, datagram);
    if (!plain) return MotionVerdict::BadTag;
    const std::size_t count = (*plain)[0];
    if (count < 1 || count > max_samples || datagram.size() != fixed_size + sample_size * count) {
        return MotionVerdict::BadCount;
    }

    std::vector<MotionSample> samples = collect_motion_samples(read_counter(datagram), *plain);
    if (samples.empty()) return MotionVerdict::NoSamples;

    InputMessage message;
    message.value = InputMessage::Motion{std::move(samples), MotionTransport::Udp, input};
    const auto sent = server.input.try_send(std::move(message), motion_datagram_input_limit);
    if (sent) return MotionVerdict::Forwarded;
    return sent.error() == SendError::Full ? MotionVerdict::Busy : MotionVerdict::ChannelClosed;
}

}  // namespace mirevo
