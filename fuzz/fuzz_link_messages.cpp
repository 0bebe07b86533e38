// What a phone says to the connection task and its session before anything is trusted:
// the hello (any bytes as its payload) and the Bluetooth report (kind 69) applied to a
// registered session. The first input byte picks the message. A hello that is taken must
// carry a 32-digit lower-case hex id and identifier-alphabet texts; a report must leave
// the registry in memory as it is in the file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/crypto/digest.hpp"
#include "core/input/input_channel.hpp"
#include "core/server/hello.hpp"
#include "core/server/server.hpp"
#include "core/server/session_bluetooth.hpp"
#include "core/server/session_run.hpp"
#include "core/server/session_table.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_sealer.hpp"

namespace {

using namespace mirevo;

const std::string phone_id(32, 'a');

bool identifier(const std::string& text) {
    for (unsigned char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

struct World {
    std::shared_ptr<platform::FakeSealer> sealer = std::make_shared<platform::FakeSealer>();
    std::shared_ptr<Server> server;
    InputReceiver input;
    ControlReceiver control;
    std::uint64_t number = 0;
};

World& world() {
    static World* w = [] {
        auto* made = new World;
        std::string folder = (std::filesystem::temp_directory_path() / "mirevo-fuzz-link-XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) std::abort();
        auto channel = make_input_channel();
        made->input = std::move(channel.receiver);
        Phone phone;
        phone.id = phone_id;
        phone.token = std::string(64, 'b');
        auto created = create_server(ServerConfig{}, PhoneStore{folder, {phone}, made->sealer},
                                     std::move(channel.sender), std::make_shared<platform::FakeClock>());
        if (!created) std::abort();
        made->server = std::move(*created);
        // From here saves fail: the registry must then stay as it was, and nothing is written.
        made->sealer->set_fail_seal(true);
        auto [sender, receiver] = make_control_slot();
        made->control = std::move(receiver);
        auto state = made->server->state.lock();
        Session entry;
        entry.phone_id = phone_id;
        entry.control = std::move(sender);
        entry.number = made->number = ++state->sas_requests;
        entry.input = new_session_input(entry.number);
        entry.announced = true;
        state->sessions.emplace(phone_id, std::move(entry));
        return made;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        auto hello = read_hello(payload);
        if (hello) {
            if (!is_lower_hex(hello->id, 32) || hello->name.empty()) std::abort();
            if (!identifier(hello->details.os) || !identifier(hello->details.app) || !identifier(hello->details.aid)) {
                std::abort();
            }
        }
        return 0;
    }
    World& w = world();
    apply_bluetooth_status(*w.server, w.number, phone_id, payload);
    auto state = w.server->state.lock();
    // Every save failed, so the record must be the one the server started with.
    if (state->store.phones.size() != 1 || !state->store.phones[0].bt_name.empty() ||
        state->store.phones[0].bt_bonded.has_value() || state->store.phones[0].bt_tells_link) {
        std::abort();
    }
    return 0;
}
