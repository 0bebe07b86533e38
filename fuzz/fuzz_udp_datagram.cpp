// What the server's UDP socket takes from anyone on the network: motion datagrams (as
// they come, and sealed under the session's key so that the count and samples behind the
// tag are reached too), discovery probes, and the discovery reply built around any PC
// name. The reply must stay valid UTF-8 JSON, and under 128 bytes whenever it has a name.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/frame/message.hpp"
#include "core/input/input_channel.hpp"
#include "core/server/discovery.hpp"
#include "core/server/motion_datagram.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/server.hpp"
#include "core/server/session_table.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_sealer.hpp"

namespace {

using namespace mirevo;

// seal() encrypts under this key and world() gives the same key to the session, so the two must
// stay in step for mode 1 to get past the tag.
constexpr std::array<std::uint8_t, 32> key{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                           0xcc, 0xdd, 0xee, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                           0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
constexpr std::array<std::uint8_t, 8> sid{'M', 'V', 'S', 'I', 'D', '0', '0', '1'};
const IpAddress peer = IpAddress::v4({127, 0, 0, 1});

struct World {
    std::shared_ptr<Server> server;
    InputReceiver input;
    ControlReceiver control;
};

// Built on the first input and never freed, so server state carries over between inputs and a
// failure may depend on those that ran before it.
World& world() {
    static World* w = [] {
        auto* made = new World;
        std::string folder = (std::filesystem::temp_directory_path() / "mirevo-fuzz-udp-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it has to run before the folder is given to
        // PhoneStore.
        if (mkdtemp(folder.data()) == nullptr) std::abort();
        auto channel = make_input_channel();
        made->input = std::move(channel.receiver);
        ServerConfig config;
        config.pc_name = "Desk";
        auto created = create_server(config, PhoneStore{folder, {}, std::make_shared<platform::FakeSealer>()},
                                     std::move(channel.sender), std::make_shared<platform::FakeClock>());
        if (!created) std::abort();
        made->server = std::move(*created);
        auto [sender, receiver] = make_control_slot();
        made->control = std::move(receiver);
        {
            // The guard lives only for this inner block, so the state is unlocked again before the
            // pairing window is opened.
            auto state = made->server->state.lock();
            Session entry;
            entry.phone_id = std::string(32, 'a');
            entry.control = std::move(sender);
            // The counter is raised first and its new value used, and the session's input takes
            // the same number.
            entry.number = ++state->sas_requests;
            entry.input = new_session_input(entry.number);
            entry.motion = std::make_shared<const MotionChannel>(MotionChannel{key, sid, peer});
            state->sessions.emplace(entry.phone_id, std::move(entry));
        }
        open_pairing_window(*made->server, WindowOpener::User);
        return made;
    }();
    return *w;
}

// Builds 4 bytes of prefix, 8 of sid, 8 of counter, the ciphertext and a 16-byte tag: 36 bytes
// plus the plaintext's size.
std::vector<std::uint8_t> seal(std::uint64_t counter, const std::uint8_t* plain, std::size_t size) {
    std::vector<std::uint8_t> out{'M', 'V', 'M', '1'};
    out.insert(out.end(), sid.begin(), sid.end());
    // Most significant byte first: a counter of 0x0102 is written as six zero bytes, then 01 02.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
    std::array<std::uint8_t, 12> nonce{};
    // The nonce is four zero bytes followed by the counter, copied from offset 12 of the header.
    std::copy_n(out.begin() + 12, 8, nonce.begin() + 4);
    std::vector<std::uint8_t> sealed(size + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    // With no output buffer the 20 header bytes are only authenticated, so a change to the sid or
    // counter breaks the tag too.
    EVP_EncryptUpdate(ctx, nullptr, &n, out.data(), 20);
    if (size > 0) EVP_EncryptUpdate(ctx, sealed.data(), &n, plain, static_cast<int>(size));
    // The tag can be read only after this call, which adds no bytes of its own for this cipher.
    EVP_EncryptFinal_ex(ctx, sealed.data() + size, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + size);
    EVP_CIPHER_CTX_free(ctx);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// Empties the input queue after a run, so that events don't pile up over many inputs.
void drain(World& w) {
    while (w.input.try_receive()) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World& w = world();
    // The first byte picks the mode and must exist, hence the return on empty input above.
    const std::uint8_t mode = data[0] % 3;
    const std::uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    switch (mode) {
        case 0: {  // a datagram as it came, from the peer or from elsewhere
            const std::span<const std::uint8_t> datagram(body, length);
            (void)is_discovery_probe(datagram);
            // The byte that chose the mode also chooses the sender: 0x03 gives mode 0 from the
            // peer, 0x81 (129, divisible by 3) mode 0 from the other address.
            const IpAddress from = (data[0] & 0x80) ? IpAddress::v4({127, 0, 0, 2}) : peer;
            (void)handle_motion_datagram(*w.server, datagram, from);
            break;
        }
        case 1: {  // a plaintext behind a good tag: 8 bytes of counter, then count and samples
            // Exactly 8 bytes are enough: they seal an empty plaintext.
            if (length < 8) return 0;
            std::uint64_t counter = 0;
            for (int i = 0; i < 8; ++i) counter = (counter << 8) | body[i];
            const auto datagram = seal(counter, body + 8, length - 8);
            (void)handle_motion_datagram(*w.server, datagram, peer);
            break;
        }
        default: {  // any PC name in the discovery reply
            *w.server->pc_name.write() = std::string(reinterpret_cast<const char*>(body), length);
            // The write guard on pc_name was a temporary and is gone by now, so the reply is built
            // without it held.
            const std::string reply = build_discovery_reply(*w.server);
            const auto parsed = parse_message(reply);
            if (!parsed || !parsed->is_object()) __builtin_trap();
            // A reply exactly at the limit already traps; one without a name may have any length.
            if (parsed->contains("name") && reply.size() >= discovery_reply_limit) __builtin_trap();
            break;
        }
    }
    drain(w);
    return 0;
}
