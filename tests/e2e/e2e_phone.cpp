// The phone side of the desktop program's end-to-end test.
//
//   e2e_phone register <app-data folder> <seal key file> <phone id> <token> [<bt name>]
//       writes "phones.bin" holding one paired phone, sealed as the program seals it; with
//       a Bluetooth name, the phone has told that name and that it is bonded
//   e2e_phone register_many <app-data folder> <seal key file> <count>
//       writes "phones.bin" holding <count> paired phones (1 to 64), named "E2E Phone 1"
//       and so on, every second one an iPhone, last seen an hour apart; prints
//       "<phone id> <token>" for each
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
//   e2e_phone pin <app-data folder> <seal key file>
//       prints the host certificate's fingerprint from "identity.bin" (64 hex digits), the
//       pin that the pairing code shows a phone
//   e2e_phone status <app-data folder> <seal key file> <port> <phone id> <token>
//       connects as a paired phone, prints "status <kind 5 as JSON>" and leaves
//   e2e_phone presets <app-data folder> <seal key file> <port> <phone id> <token>
//       a paired phone that mirrors its presets (see PresetPhone below): connects, prints
//       "session 1", then prints what the host asks and reads its orders from stdin
//
// Only loopback is ever connected to.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store/identity.hpp"
#include "core/store/phone_store.hpp"
#include "platform/sealer.hpp"
#include "tests/support/phone_crypto.hpp"
#include "tests/support/preset_phone.hpp"
#include "tests/support/test_phone.hpp"

namespace {

using namespace mirevo;

int register_phones(const std::string& folder, const std::string& key, int count) {
    if (count < 1 || count > 64) {
        std::cerr << "e2e_phone: the count is not 1 to 64\n";
        return 2;
    }
    std::vector<Phone> phones;
    for (int n = 1; n <= count; ++n) {
        char id[33];
        char token[65];
        std::snprintf(id, sizeof id, "%032x", 0xe2e000 + n);
        std::snprintf(token, sizeof token, "%064x", 0x70c000 + n);
        Phone phone;
        phone.id = id;
        phone.name = "E2E Phone " + std::to_string(n);
        phone.model = n % 2 ? "Pixel 9" : "iPhone16,1";
        phone.token = token;
        phone.paired_at = 1'700'000'000;
        phone.last_seen = 1'700'000'000 - n * 3600;
        phones.push_back(std::move(phone));
    }
    PhoneStore store{folder, phones, platform::system_sealer(key)};
    if (auto saved = save_phones(store); !saved) {
        std::cerr << "e2e_phone: " << saved.error() << "\n";
        return 1;
    }
    for (const auto& phone : phones) std::cout << phone.id << " " << phone.token << "\n";
    return 0;
}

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

// The phone side of the preset editor. It keeps three presets, answers every watch with a
// snapshot of the watched one (the desk layout, painted for the desktop's appearance, sent
// in 4 KiB mirror frames under the watch's generation) and applies "transform" edits at
// the current revision, answering with the request as the response. It prints
//   "session <n>"               the n-th session of this run started
//   "watch <json>"              the host's watch message
//   "operation <json>"          an edit from the host
//   "sent <revision> <frames>"  a snapshot went out
//   "ended <why>"               a session ended ("host_closed:taken_over", "truncated", ...)
// and reads one order a line:
//   "revise"    the phone's own user changes the watched preset: a new revision, sent
//   "hold"      the next awaited edit gets no answer
//   "drop"      drops the connection without a close notification
//   "connect"   connects again, after a drop
//   "takeover"  a second connection of the same phone, which takes the session over
//   "quit"      ends the session and the program
class PresetPhone {
public:
    PresetPhone(test::PhoneOptions options) : options_(std::move(options)) {
        for (const char* id : {"p-desk", "p-media", "p-game"}) presets_[id] = Preset{12, test::desk_layout()};
    }

    int run() {
        if (!connect()) return 1;
        std::string input;
        for (;;) {
            if (phone_) {
                auto frame = phone_->read_frame(test::Millis(50));
                if (frame) {
                    handle(*frame);
                } else if (frame.error() != "timeout") {
                    ended(frame.error());
                }
                // Pings keep the session from idling out while the test does its part. The
                // host counts what the phone sends, not what it receives, and not its mirror
                // frames either: a phone streaming snapshots is still idle to the host, so
                // the pings keep their beat whatever else goes out.
                if (phone_ && std::chrono::steady_clock::now() - last_ping_ > std::chrono::milliseconds(500)) {
                    if (auto sent = phone_->send_ping("keep"); !sent) ended(sent.error());
                    last_ping_ = std::chrono::steady_clock::now();
                }
            }
            pollfd in{STDIN_FILENO, POLLIN, 0};
            if (poll(&in, 1, phone_ ? 0 : 50) <= 0) continue;
            char buffer[256];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) return 0;  // the test went away
            input.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
                const std::string order = input.substr(0, end);
                input.erase(0, end + 1);
                if (order == "quit") {
                    if (phone_) (void)phone_->send_close();
                    return 0;
                }
                obey(order);
            }
        }
    }

private:
    struct Preset {
        std::uint64_t revision = 0;
        std::vector<test::PresetTile> tiles;
    };

    bool connect() {
        auto phone = std::make_unique<test::TestPhone>(options_);
        auto session = phone->connect_paired();
        if (!session) {
            std::cout << "failed:" << session.error() << std::endl;
            return false;
        }
        phone_ = std::move(phone);
        std::cout << "session " << ++sessions_ << std::endl;
        return true;
    }

    void ended(const std::string& why) {
        std::cout << "ended " << why << std::endl;
        phone_.reset();
    }

    void obey(const std::string& order) {
        if (order == "revise") {
            if (Preset* preset = watched()) {
                ++preset->revision;
                send_snapshot();
            }
        } else if (order == "hold") {
            hold_next_ = true;
        } else if (order == "drop") {
            if (phone_) phone_->drop();
            phone_.reset();
            std::cout << "dropped" << std::endl;
        } else if (order == "connect") {
            if (!phone_) (void)connect();
        } else if (order == "takeover") {
            // The old connection stays open until the host ends it for the new one.
            std::unique_ptr<test::TestPhone> old = std::move(phone_);
            if (!connect()) return;
            if (old) {
                auto frames = old->wait_closed(test::Millis(5000));
                std::string why = frames ? "closed" : frames.error();
                if (frames) {
                    for (const auto& frame : *frames) {
                        auto message = frame.json();
                        if (frame.kind == 48 && message && message->contains("reason") && (*message)["reason"].is_string()) {
                            why = "host_closed:" + (*message)["reason"].get<std::string>();
                        }
                    }
                }
                std::cout << "ended " << why << std::endl;
            }
        } else {
            std::cout << "unknown " << order << std::endl;
        }
    }

    Preset* watched() {
        if (!watch_.is_object() || !watch_.value("watching", false)) return nullptr;
        for (const char* key : {"preset_id", "preview_id"}) {
            if (watch_.contains(key) && watch_[key].is_string()) {
                auto found = presets_.find(watch_[key].get<std::string>());
                return found == presets_.end() ? nullptr : &found->second;
            }
        }
        return nullptr;
    }

    void handle(const test::PhoneFrame& frame) {
        if (frame.kind == 48 || frame.kind == 6) {
            auto message = frame.json();
            const char* key = frame.kind == 48 ? "reason" : "error";
            std::string why = message && message->contains(key) && (*message)[key].is_string()
                                  ? (*message)[key].get<std::string>()
                                  : "";
            ended((frame.kind == 48 ? "host_closed:" : "host_error:") + why);
            return;
        }
        if (frame.kind != 76) return;
        auto message = frame.json();
        if (!message || !message->is_object()) return;
        if (message->contains("watch")) {
            watch_ = (*message)["watch"];
            std::cout << "watch " << watch_.dump() << std::endl;
            if (watch_.value("watching", false)) send_snapshot();
        } else if (message->contains("operation")) {
            const nlohmann::json& op = (*message)["operation"];
            std::cout << "operation " << op.dump() << std::endl;
            const std::uint64_t request = op.value("request", std::uint64_t{0});
            if (request == 0) return;  // an interaction: nothing to answer
            if (hold_next_) {
                hold_next_ = false;
                return;
            }
            Preset* preset = watched();
            if (preset == nullptr) return;
            if (op.value("kind", "") == "transform" && op.value("revision", std::uint64_t{0}) == preset->revision) {
                for (auto& tile : preset->tiles) {
                    if (tile.id != op.value("widget_id", "")) continue;
                    tile.col = op.value("col", tile.col);
                    tile.row = op.value("row", tile.row);
                    tile.cols = op.value("cols", tile.cols);
                    tile.rows = op.value("rows", tile.rows);
                    ++preset->revision;
                }
            }
            response_ = request;
            send_snapshot();
        }
    }

    void send_snapshot() {
        if (!phone_) return;
        const std::string* preset_id = nullptr;
        for (const char* key : {"preset_id", "preview_id"}) {
            if (watch_.contains(key) && watch_[key].is_string()) preset_id = watch_[key].get_ptr<const std::string*>();
        }
        const bool dark = watch_.contains("dark") && watch_["dark"].is_boolean() && watch_["dark"].get<bool>();
        nlohmann::ordered_json document = nullptr;
        std::uint64_t revision = 0;
        if (Preset* preset = watched()) {
            revision = preset->revision;
            document = test::phone_document(*preset_id, revision, test::painted_frame(4, 7, preset->tiles, dark), 1,
                                            dark, preset->tiles);
        }
        nlohmann::ordered_json snapshot = test::phone_snapshot(document);
        snapshot["response"] = response_;
        if (watch_.contains("preset_id") && watch_["preset_id"].is_string()) snapshot["editing_id"] = watch_["preset_id"];
        const std::string text = snapshot.dump();
        const auto generation = watch_.value("generation", std::uint32_t{0});
        constexpr std::size_t chunk = 4096;
        std::size_t frames = 0;
        for (std::size_t at = 0; at < text.size() || at == 0; at += chunk) {
            const bool first = at == 0;
            const bool last = at + chunk >= text.size();
            const std::uint8_t type = first && last ? 3 : first ? 1 : last ? 2 : 0;
            std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(generation >> 24),
                                              static_cast<std::uint8_t>(generation >> 16),
                                              static_cast<std::uint8_t>(generation >> 8),
                                              static_cast<std::uint8_t>(generation), type};
            const std::string_view part = std::string_view(text).substr(at, chunk);
            payload.insert(payload.end(), part.begin(), part.end());
            if (auto sent = phone_->send_frame(76, payload); !sent) {
                ended(sent.error());
                return;
            }
            ++frames;
            if (last) break;
        }
        std::cout << "sent " << revision << " " << frames << std::endl;
    }

    test::PhoneOptions options_;
    std::unique_ptr<test::TestPhone> phone_;
    std::map<std::string, Preset> presets_;
    nlohmann::json watch_ = nlohmann::json::object();
    std::uint64_t response_ = 0;
    bool hold_next_ = false;
    int sessions_ = 0;
    std::chrono::steady_clock::time_point last_ping_ = std::chrono::steady_clock::now();
};

int mirror_presets(const std::string& folder, const std::string& key, int port, const std::string& id,
                   const std::string& token) {
    auto pin = host_pin(folder, key);
    if (!pin) return 1;
    test::PhoneOptions options = phone_options(port, *pin, id, token);
    options.preset_mirror = true;
    return PresetPhone(std::move(options)).run();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "register" && argc == 6) return register_phone(argv[2], argv[3], argv[4], argv[5]);
    if (command == "register" && argc == 7) return register_phone(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (command == "register_many" && argc == 5) return register_phones(argv[2], argv[3], std::atoi(argv[4]));
    if (command == "session" && argc == 7) return hold_session(argv[2], argv[3], std::stoi(argv[4]), argv[5], argv[6]);
    if (command == "pair_qr" && argc == 5) return pair_by_qr(std::stoi(argv[2]), argv[3], argv[4]);
    if (command == "pair_code" && argc == 4) return pair_by_code(std::stoi(argv[2]), argv[3]);
    if (command == "presets" && argc == 7) return mirror_presets(argv[2], argv[3], std::stoi(argv[4]), argv[5], argv[6]);
    if (command == "pin" && argc == 4) {
        auto pin = host_pin(argv[2], argv[3]);
        if (!pin) return 1;
        std::cout << *pin << std::endl;
        return 0;
    }
    if (command == "status" && argc == 7) return print_status(argv[2], argv[3], std::stoi(argv[4]), argv[5], argv[6]);
    std::cerr << "usage: e2e_phone register <folder> <key> <id> <token> | register_many <folder> <key> <count> | session <folder> <key> <port> <id> <token>"
                 " | pair_qr <port> <pin> <secret> | pair_code <port> <pin> | status <folder> <key> <port> <id> <token>"
                 " | presets <folder> <key> <port> <id> <token>\n";
    return 2;
}
