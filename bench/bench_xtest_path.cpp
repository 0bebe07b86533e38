// The whole input path under a private Xvfb: a key report written by the test phone over TLS
// on loopback, through the server's session, the input channel, the input pump and the
// injector, to the XTest backend, until an X client (a window of this program) reads the key
// event. Beside it, in the same run and interleaved with it, the floor: a bare XTest key event
// sent by another client of the same display to the same window. And, to show where the time
// goes, the same key report put straight on the input channel. Prints p50 and p99 of each and
// their ratios to the floor. Figures only; nothing passes or fails.
//
//   bench_xtest_path [samples]   (default 2000 key presses per path)
#include <cstdio>

#if defined(MIREVO_HAVE_XTEST)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "core/input/injector.hpp"
#include "core/input/input_channel.hpp"
#include "core/input/pump.hpp"
#include "core/server/run_task.hpp"
#include "core/server/server.hpp"
#include "core/store/phone.hpp"
#include "core/store/phone_store.hpp"
#include "platform/clock.hpp"
#include "platform/fake/fake_sealer.hpp"
#include "platform/foreground.hpp"
#include "platform/linux/input_backends.hpp"
#include "tests/integration/xvfb_server.hpp"
#include "tests/support/test_phone.hpp"

// Last: Xlib's macros (None, Bool, Status, ...) would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "tests/integration/x_test_window.hpp"

namespace mirevo {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Seen;
using testing::TestWindow;

// The A key: usage 0x04, scan code 0x1E, evdev KEY_A (30) + 8 on the X server.
constexpr unsigned kKeycodeA = 38;
const std::vector<std::uint8_t> kPressA{1, 0, 0, 0x04, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kReleaseAll{1, 0, 0, 0, 0, 0, 0, 0, 0};

class NoHost final : public PumpHost {
public:
    bool app_registered() const override { return false; }
    bool input_monitor_enabled() const override { return false; }
    bool exchange_pad_seen() override { return true; }
    void emit_changed() override {}
    bool emit_to_main(std::string_view, const nlohmann::json&) override { return true; }
};

class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

std::uint16_t free_tcp_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}
std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    auto at = [&](double p) { return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))]; };
    return {at(0.50), at(0.99)};
}

// One way of making the A key go down and up again.
struct Path {
    const char* name;
    std::function<bool(bool press)> send;
    std::vector<double> press_us{};
    int lost = 0;  // presses whose event never came, or came as something else
};

// Sends the press, times it until the window reads the KeyPress, then lets the key go (the
// release is not timed).
void sample(Path& path, TestWindow& window, bool keep) {
    const auto start = Clock::now();
    if (!path.send(true)) {
        ++path.lost;
        return;
    }
    const auto seen = window.take(1, std::chrono::seconds(2));
    const auto end = Clock::now();
    if (seen.size() != 1 || seen[0] != Seen{KeyPress, kKeycodeA, seen[0].keysym}) {
        ++path.lost;
    } else if (keep) {
        path.press_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    (void)path.send(false);
    (void)window.take(1, std::chrono::seconds(2));
}

// A typed character: the text message is put on the input channel, timed until the window
// reads the KeyPress with the character's keysym, then the release is read and the pump's
// typing pause let run out, so that the next character is not held back behind it.
struct TextPath {
    const char* name;
    std::function<char32_t(int)> character;  // the character of sample i
    std::vector<double> press_us{};
    int lost = 0;
};

std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

void sample_text(TextPath& path, int i, TestWindow& window, InputSender& direct,
                 const std::shared_ptr<SessionInput>& gate, bool keep) {
    const char32_t c = path.character(i);
    const auto start = Clock::now();
    if (!direct.try_send({InputMessage::Text{utf8_of(c), gate}}, session_input_limit)) {
        ++path.lost;
        return;
    }
    const auto seen = window.take(1, std::chrono::seconds(2));
    const auto end = Clock::now();
    const KeySym expected = c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 | c);
    if (seen.size() != 1 || seen[0].type != KeyPress || seen[0].keysym != expected) {
        ++path.lost;
    } else if (keep) {
        path.press_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    (void)window.take(1, std::chrono::seconds(2));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(40));
}

int run(int samples) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) {
        std::printf("bench_xtest_path: no X server (%s); nothing measured\n", xvfb.error().c_str());
        return 0;
    }
    const std::string display_name = (*xvfb)->display();
    TestWindow window(display_name);
    if (!window.ok()) {
        std::printf("bench_xtest_path: cannot open %s\n", display_name.c_str());
        return 0;
    }

    // The server, with one registered phone, serving on loopback.
    const auto folder = std::filesystem::temp_directory_path() / ("mirevo-bench-xtest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Phone phone_record;
    phone_record.id = std::string(32, 'a');
    phone_record.name = "Bench Phone";
    phone_record.model = "Bench";
    phone_record.token = std::string(64, 'b');
    phone_record.paired_at = 1'700'000'000;
    auto clock = platform::system_clock();
    auto channel = make_input_channel();
    InputSender direct = channel.sender;  // the channel-only path
    ServerConfig config;
    config.pc_name = "Bench";
    config.version = "0.1.0";
    config.bt_name = "bench";
    config.tcp_port = free_tcp_port();
    config.udp_port = free_udp_port();
    auto created = create_server(config, PhoneStore{folder, {phone_record}, std::make_shared<platform::FakeSealer>()},
                                 std::move(channel.sender), clock);
    if (!created) {
        std::printf("bench_xtest_path: no server: %s\n", created.error().c_str());
        return 1;
    }
    std::shared_ptr<Server> server = std::move(*created);

    // The input thread with the XTest backend, as the program has it without uinput.
    auto sink = platform::create_xtest_sink(display_name, nullptr);
    if (!sink) {
        std::printf("bench_xtest_path: no XTest sink: %s\n", sink.error().c_str());
        return 1;
    }
    NullBuffer null_buffer;
    std::ostream no_motion_lines(&null_buffer);
    auto pump = std::make_unique<InputPump>(channel_source(std::move(channel.receiver), clock),
                                            Injector(std::move(*sink), platform::create_foreground(), clock),
                                            std::make_shared<NoHost>(), clock, no_motion_lines);
    std::thread input_thread([&pump] { pump->run(); });

    auto io = std::make_unique<asio::io_context>(2);
    auto work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io->get_executor());
    RunTaskOptions options;
    options.bind_address = "127.0.0.1";
    asio::co_spawn(io->get_executor(), run_server_task(server, std::move(options)), asio::detached);
    std::vector<std::thread> runtime;
    for (int i = 0; i < 2; ++i) runtime.emplace_back([&io] { io->run(); });
    for (int i = 0; i < 500 && !server->listening.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    test::PhoneOptions phone_options;
    phone_options.port = config.tcp_port;
    phone_options.pin = server->fingerprint_hex;
    phone_options.id = phone_record.id;
    phone_options.token = phone_record.token;
    test::TestPhone phone(phone_options);
    const auto session = phone.connect_paired();
    int status = 0;
    if (!session) {
        std::printf("bench_xtest_path: the test phone has no session: %s\n", session.error().c_str());
        status = 1;
    }

    std::shared_ptr<SessionInput> gate;
    if (status == 0) {
        auto state = server->state.lock();
        if (!state->sessions.empty()) gate = state->sessions.begin()->second.input;
    }

    Display* floor_client = XOpenDisplay(display_name.c_str());
    if (status == 0 && (floor_client == nullptr || gate == nullptr)) status = 1;

    if (status == 0) {
        std::vector<Path> paths;
        paths.push_back({"floor: bare XTest key event, another client to the window", [&](bool press) {
                             XTestFakeKeyEvent(floor_client, kKeycodeA, press ? True : False, CurrentTime);
                             XFlush(floor_client);
                             return true;
                         }});
        paths.push_back({"input channel -> pump -> injector -> XTest -> window", [&](bool press) {
                             return direct
                                 .try_send({InputMessage::Report{press ? kPressA : kReleaseAll, gate}},
                                           session_input_limit)
                                 .has_value();
                         }});
        paths.push_back({"test phone write -> TLS -> session -> pump -> XTest -> window", [&](bool press) {
                             return phone.send_report(press ? kPressA : kReleaseAll).has_value();
                         }});

        const int warm_up = std::max(50, samples / 10);
        for (int i = 0; i < warm_up + samples; ++i) {
            for (auto& path : paths) sample(path, window, i >= warm_up);
            // The session's idle deadline is 4 s; every report moves it, and a ping now and
            // then drains what the host sent (status ticks), as a phone does.
            if (i % 200 == 0) (void)phone.ping();
        }

        const auto floor = percentiles(paths[0].press_us);
        std::printf("whole input path under Xvfb (%s): key press until an X client reads it, %d samples per path\n",
                    display_name.c_str(), samples);
        for (const auto& path : paths) {
            const auto p = percentiles(path.press_us);
            std::printf("  %-64s p50 %8.1f us  p99 %8.1f us", path.name, p.p50, p.p99);
            if (&path != &paths[0] && floor.p50 > 0 && floor.p99 > 0) {
                std::printf("   ratio to floor: p50 %.2fx  p99 %.2fx", p.p50 / floor.p50, p.p99 / floor.p99);
            }
            if (path.lost > 0) std::printf("   (%d lost)", path.lost);
            std::printf("\n");
        }
        std::printf("  goal: the test phone's path within 1.5x of the floor at p50\n");

        // Typed text: each character is its own text message; the bound one is typed on the
        // key it got the first time, the others each need a key bound first (200 CJK
        // characters in turn, so a key comes back to the same one only after it was lent
        // to others; each iteration takes 120 ms, so 16 keys in turn pass the 1 s hold).
        std::vector<Path> floor_again;
        floor_again.push_back({paths[0].name, paths[0].send});
        std::vector<TextPath> text_paths;
        text_paths.push_back({"typed character already bound: channel -> pump -> XTest -> window",
                              [](int) { return U'\u00e9'; }});
        text_paths.push_back({"typed character bound first: channel -> pump -> bind + XTest -> window",
                              [](int i) { return static_cast<char32_t>(0x4E00 + i % 200); }});
        const int text_samples = std::max(1, samples / 4);
        const int text_warm_up = std::max(20, text_samples / 10);
        // Every sample starts 40 ms after the one before it began (a typed character is
        // followed by the pump's typing pause), so that each finds the X server, the window
        // and the input thread as idle as the others do; the three take turns at going first.
        for (int i = 0; i < text_warm_up + text_samples; ++i) {
            const bool keep = i >= text_warm_up;
            const std::function<void()> samples_of_this_round[] = {
                [&] {
                    const auto start = Clock::now();
                    sample(floor_again[0], window, keep);
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(40));
                },
                [&] { sample_text(text_paths[0], i, window, direct, gate, keep); },
                [&] { sample_text(text_paths[1], i, window, direct, gate, keep); },
            };
            for (int k = 0; k < 3; ++k) samples_of_this_round[(i + k) % 3]();
            if (i % 20 == 0) (void)phone.ping();  // the session's idle deadline is 4 s
        }
        const auto text_floor = percentiles(floor_again[0].press_us);
        std::printf("typed text, %d characters per path\n", text_samples);
        std::printf("  %-64s p50 %8.1f us  p99 %8.1f us\n", floor_again[0].name, text_floor.p50, text_floor.p99);
        for (const auto& path : text_paths) {
            const auto p = percentiles(path.press_us);
            std::printf("  %-64s p50 %8.1f us  p99 %8.1f us", path.name, p.p50, p.p99);
            if (text_floor.p50 > 0 && text_floor.p99 > 0)
                std::printf("   ratio to floor: p50 %.2fx  p99 %.2fx", p.p50 / text_floor.p50, p.p99 / text_floor.p99);
            if (path.lost > 0) std::printf("   (%d lost)", path.lost);
            std::printf("\n");
        }
        std::printf("  goal: within 2x of the floor at p50 when bound, within 4x when bound first\n");
    }

    if (floor_client != nullptr) XCloseDisplay(floor_client);
    phone.drop();
    work.reset();
    io->stop();
    for (auto& thread : runtime) thread.join();
    io.reset();  // destroys the server's tasks, and with them their hold on the server
    server.reset();
    direct = InputSender();
    input_thread.join();  // the channel closed with its last sender
    pump.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}

}  // namespace
}  // namespace mirevo

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    return mirevo::run(samples);
}

#else

int main() {
    std::printf("bench_xtest_path: this build has no X11/XTest; nothing measured\n");
    return 0;
}

#endif
