// The phone side of the desktop program's end-to-end test.
//
//   e2e_phone register <app-data folder> <seal key file> <phone id> <token>
//       writes "phones.bin" holding one paired phone, sealed as the program seals it
//   e2e_phone session <app-data folder> <seal key file> <port> <phone id> <token>
//       reads the host certificate's fingerprint from "identity.bin", connects to
//       127.0.0.1:<port> as that phone, proves its token, prints "session" once the host
//       status arrived, then waits (at most 60 s) for the host to end the session and
//       prints how it ended ("host_closed:<reason>", "closed", ...)
//
// Only loopback is ever connected to.
#include <cstdio>
#include <iostream>
#include <string>

#include "core/store/identity.hpp"
#include "core/store/phone_store.hpp"
#include "platform/sealer.hpp"
#include "tests/support/phone_crypto.hpp"
#include "tests/support/test_phone.hpp"

namespace {

using namespace mirevo;

int register_phone(const std::string& folder, const std::string& key, const std::string& id, const std::string& token) {
    Phone phone;
    phone.id = id;
    phone.name = "E2E Phone";
    phone.model = "Pixel 9";
    phone.token = token;
    phone.paired_at = 1'700'000'000;
    phone.last_seen = 1'700'000'000;
    PhoneStore store{folder, {phone}, platform::system_sealer(key)};
    if (auto saved = save_phones(store); !saved) {
        std::cerr << "e2e_phone: " << saved.error() << "\n";
        return 1;
    }
    return 0;
}

int hold_session(const std::string& folder, const std::string& key, int port, const std::string& id,
                 const std::string& token) {
    PhoneStore store{folder, {}, platform::system_sealer(key)};
    auto identity = load_or_create_identity(store);
    if (!identity) {
        std::cerr << "e2e_phone: " << identity.error() << "\n";
        return 1;
    }
    test::PhoneOptions options;
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.pin = test::certificate_fingerprint(identity->cert_der);
    options.id = id;
    options.token = token;
    options.name = "E2E Phone";
    options.model = "Pixel 9";
    options.timeout = test::Millis(5000);
    test::TestPhone phone(options);
    auto session = phone.connect_paired();
    if (!session) {
        std::cout << "failed:" << session.error() << std::endl;
        return 1;
    }
    std::cout << "session" << std::endl;
    // Pings keep the session from idling out while the test does its part.
    for (int round = 0; round < 60; ++round) {
        auto frame = phone.read_frame(test::Millis(1000));
        if (frame) {
            if (frame->kind == 48) {
                auto message = frame->json();
                std::string reason = message && message->contains("reason") && (*message)["reason"].is_string()
                                         ? (*message)["reason"].get<std::string>()
                                         : "";
                std::cout << "host_closed:" << reason << std::endl;
                return 0;
            }
            continue;
        }
        if (frame.error() != "timeout") {
            std::cout << frame.error() << std::endl;
            return 0;
        }
        if (auto sent = phone.send_ping("keep"); !sent) {
            std::cout << sent.error() << std::endl;
            return 0;
        }
    }
    std::cout << "still_open" << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "register" && argc == 6) return register_phone(argv[2], argv[3], argv[4], argv[5]);
    if (command == "session" && argc == 7) return hold_session(argv[2], argv[3], std::stoi(argv[4]), argv[5], argv[6]);
    std::cerr << "usage: e2e_phone register <folder> <key> <id> <token> | session <folder> <key> <port> <id> <token>\n";
    return 2;
}
