// The phone side of the desktop program's end-to-end test.
//
//   e2e_phone register <app-data folder> <seal key file> <phone id> <token> [<bt name>]
//       writes "phones.bin" holding one paired phone, sealed as the program seals it; with
//       a Bluetooth name, the phone has told that name and that it is bonded
//   e2e_phone session <app-data folder> <seal key file> <port> <phone id> <token>
//       reads the host certificate's fingerprint from "identity.bin", connects to
//       127.0.0.1:<port> as that phone, proves its token, prints "session" once the host
//       status arrived, then waits (at most 60 s) for the host to end the session and
//       prints how it ended ("host_closed:<reason>", "host_error:<error>", "closed", ...)
//   e2e_phone pair_qr <port> <pin> <secret>
//       pairs by the QR proof with the pairing window's secret (32 hex digits), pinning
//       the host certificate to <pin> (64 hex digits, from the QR code), prints
//       "paired <phone id> <token>" and "status <kind 5 as JSON>", then holds the session
//       as `session` does
//   e2e_phone pair_code <port> <pin>
//       pairs by code, pinning the host certificate to <pin>: prints "code <the code>"
//       ("012 345") once the host shows it, waits (at most 60 s) for the user's answer,
//       then prints "paired <phone id> <token>" and "status <kind 5 as JSON>" and holds
//       the session as `session` does; a refusal prints "failed:<why>"
//   e2e_phone status <app-data folder> <seal key file> <port> <phone id> <token>
//       connects as a paired phone, prints "status <kind 5 as JSON>" and leaves
//
// Only loopback is ever connected to.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/store/identity.hpp"
#include "core/store/phone_store.hpp"
#include "platform/sealer.hpp"
#include "tests/support/phone_crypto.hpp"
#include "tests/support/test_phone.hpp"

namespace {

using namespace mirevo;

int register_phone(const std::string& folder, const std::string& key, const std::string& id, const std::string& token,
                   const std::string& bt_name = {}) {
    Phone phone;
    phone.id = id;
    phone.name = "E2E Phone";
    phone.model = "Pixel 9";
    phone.token = token;
    phone.paired_at = 1'700'000'000;
    phone.last_seen = 1'700'000'000;
    if (!bt_name.empty()) {
        phone.bt_name = bt_name;
        phone.bt_bonded = true;
    }
    PhoneStore store{folder, {phone}, platform::system_sealer(key)};
    if (auto saved = save_phones(store); !saved) {
        std::cerr << "e2e_phone: " << saved.error() << "\n";
        return 1;
    }
    return 0;
}

std::optional<std::vector<std::uint8_t>> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

std::optional<std::string> host_pin(const std::string& folder, const std::string& key) {
    PhoneStore store{folder, {}, platform::system_sealer(key)};
    auto identity = load_or_create_identity(store);
    if (!identity) {
        std::cerr << "e2e_phone: " << identity.error() << "\n";
        return std::nullopt;
    }
    return test::certificate_fingerprint(identity->cert_der);
}

test::PhoneOptions phone_options(int port, std::string pin, std::string id, std::string token) {
    test::PhoneOptions options;
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.pin = std::move(pin);
    options.id = std::move(id);
    options.token = std::move(token);
    options.name = "E2E Phone";
    options.model = "Pixel 9";
    options.timeout = test::Millis(5000);
    return options;
}

// Waits (at most 60 s) for the host to end the session and prints how it ended.
int hold(test::TestPhone& phone) {
    // Pings keep the session from idling out while the test does its part.
    for (int round = 0; round < 60; ++round) {
        auto frame = phone.read_frame(test::Millis(1000));
        if (frame) {
            // Kind 48 closes the session with a reason, kind 6 refuses it with an error.
            if (frame->kind == 48 || frame->kind == 6) {
                const char* key = frame->kind == 48 ? "reason" : "error";
                auto message = frame->json();
                std::string why = message && message->contains(key) && (*message)[key].is_string()
                                      ? (*message)[key].get<std::string>()
                                      : "";
                std::cout << (frame->kind == 48 ? "host_closed:" : "host_error:") << why << std::endl;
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

int hold_session(const std::string& folder, const std::string& key, int port, const std::string& id,
                 const std::string& token) {
    auto pin = host_pin(folder, key);
    if (!pin) return 1;
    test::TestPhone phone(phone_options(port, *pin, id, token));
    auto session = phone.connect_paired();
    if (!session) {
        std::cout << "failed:" << session.error() << std::endl;
        return 1;
    }
    std::cout << "session" << std::endl;
    return hold(phone);
}

int pair_by_qr(int port, const std::string& pin, const std::string& secret_hex) {
    auto secret = from_hex(secret_hex);
    if (!secret || secret->size() != 16) {
        std::cerr << "e2e_phone: the secret is not 32 hex digits\n";
        return 2;
    }
    test::TestPhone phone(phone_options(port, pin, "", ""));
    auto session = phone.connect_and_pair_qr(*secret);
    if (!session) {
        std::cout << "failed:" << session.error() << std::endl;
        return 1;
    }
    std::cout << "paired " << phone.id() << " " << phone.token() << std::endl;
    std::cout << "status " << session->status.dump() << std::endl;
    return hold(phone);
}

int pair_by_code(int port, const std::string& pin) {
    test::TestPhone phone(phone_options(port, pin, "", ""));
    if (auto connected = phone.connect(); !connected) {
        std::cout << "failed:" << connected.error() << std::endl;
        return 1;
    }
    if (auto hello = phone.hello(); !hello) {
        std::cout << "failed:" << hello.error() << std::endl;
        return 1;
    }
    auto code = phone.pair_code();
    if (!code) {
        std::cout << "failed:" << code.error() << std::endl;
        return 1;
    }
    // The test answers the prompt on the host while this waits for the token.
    std::cout << "code " << code->code << std::endl;
    if (auto token = phone.read_token(test::Millis(60'000)); !token) {
        std::cout << "failed:" << token.error() << std::endl;
        return 1;
    }
    auto session = phone.await_session();
    if (!session) {
        std::cout << "failed:" << session.error() << std::endl;
        return 1;
    }
    std::cout << "paired " << phone.id() << " " << phone.token() << std::endl;
    std::cout << "status " << session->status.dump() << std::endl;
    return hold(phone);
}

int print_status(const std::string& folder, const std::string& key, int port, const std::string& id,
                 const std::string& token) {
    auto pin = host_pin(folder, key);
    if (!pin) return 1;
    test::TestPhone phone(phone_options(port, *pin, id, token));
    auto session = phone.connect_paired();
    if (!session) {
        std::cout << "failed:" << session.error() << std::endl;
        return 1;
    }
    std::cout << "status " << session->status.dump() << std::endl;
    (void)phone.send_close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "register" && argc == 6) return register_phone(argv[2], argv[3], argv[4], argv[5]);
    if (command == "register" && argc == 7) return register_phone(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (command == "session" && argc == 7) return hold_session(argv[2], argv[3], std::stoi(argv[4]), argv[5], argv[6]);
    if (command == "pair_qr" && argc == 5) return pair_by_qr(std::stoi(argv[2]), argv[3], argv[4]);
    if (command == "pair_code" && argc == 4) return pair_by_code(std::stoi(argv[2]), argv[3]);
    if (command == "status" && argc == 7) return print_status(argv[2], argv[3], std::stoi(argv[4]), argv[5], argv[6]);
    std::cerr << "usage: e2e_phone register <folder> <key> <id> <token> | session <folder> <key> <port> <id> <token>"
                 " | pair_qr <port> <pin> <secret> | pair_code <port> <pin> | status <folder> <key> <port> <id> <token>\n";
    return 2;
}
