/*
 * Checks the network watcher as single passes, as a running loop and as a bare reading.
 * NetworkFixture supplies the interfaces and the route, and RecordingHost writes host calls down
 * as text, so an expected outcome is an ordered list of lines. The pass tests call
 * network_watch_pass directly and keep one memory across the passes of a case. Tests with a
 * running NetworkWatcher pace it with ManualPassTimer: a wait that has begun means that the pass
 * before it is finished, so the test can then read the events, change the layout and move the
 * clock.
 */
#include "app/network/network_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_network_changes.hpp"
#include "tests/app/network/network_fixture.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using platform::Ipv4Address;
using test::Nic;
using Events = std::vector<std::string>;

// Writes every call down as one line, in order. Thread-safe: the watcher thread calls it
// while the test reads.
class RecordingHost final : public NetworkWatchHost {
public:
    // The question is noted whatever the answer is, so a refused toast still leaves "may_notify
    // public" in the events.
    bool may_notify(std::string_view kind) override {
        note("may_notify " + std::string(kind));
        return allow_toasts_;
    }
    void forget_notice_time(std::string_view kind) override { note("forget " + std::string(kind)); }
    // All the values go into a single line, so a wrong title, label or address fails the same
    // comparison as a missing toast. toast_for builds the matching text.
    void show_toast(const NetworkToast& t) override {
        note("toast " + t.tag + (t.sticky ? " sticky" : "") + " title=" + t.title + " body=" + t.body +
             " action=" + t.action_label + " uri=" + t.action_uri);
    }
    void remove_toast(std::string_view tag) override { note("remove " + std::string(tag)); }
    void emit_changed() override { note("changed"); }
    // dump() without arguments writes compact JSON with the keys in sorted order, so the text is
    // stable and report() can spell it out.
    void capture(std::string_view event, const nlohmann::json& properties) override {
        note("capture " + std::string(event) + " " + properties.dump());
    }
    // The throw comes before the note, so a failing log call leaves no "log" line behind.
    void log_event(std::string_view line) override {
        if (throw_on_log_) throw std::logic_error("broken invariant");
        note("log " + std::string(line));
    }
    // The prefix proves that a toast's text went through translation. The call itself leaves no
    // line in the events.
    std::string translate(std::string_view key) const override { return "T:" + std::string(key); }
    void report_panic(std::exception_ptr) override { note("panic"); }

    void allow_toasts(bool allow) { allow_toasts_ = allow; }
    void throw_on_log() { throw_on_log_ = true; }

    // The calls since the last take.
    Events take() {
        // Reading and emptying happen under one lock, so a line noted by the watcher thread
        // meanwhile lands either in this take or in the next, and is never lost.
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    void note(std::string line) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(line));
    }

    std::mutex mutex_;
    Events events_;
    // The two switches are read outside the mutex, possibly on the watcher thread, hence atomics.
    std::atomic<bool> allow_toasts_{true};
    std::atomic<bool> throw_on_log_{false};
};

constexpr Ipv4Address wifi_address{192, 168, 1, 20};
constexpr Ipv4Address ethernet_address{10, 0, 0, 5};
constexpr Ipv4Address wsl_address{172, 20, 0, 1};

// In the three builders below, category 0 comes out as the profile "public", 1 as "private" and an
// empty one as "unknown". The non-zero index matters: the fixture stores no facts for index 0, and
// an adapter without facts counts as no network.
Nic wifi(std::optional<std::int32_t> category) {
    return {.name = "Wi-Fi", .index = 3, .address = wifi_address, .type = platform::if_type_ieee80211, .category = category};
}
Nic ethernet(std::optional<std::int32_t> category) {
    return {.name = "Ethernet", .index = 4, .address = ethernet_address, .category = category};
}
// Neither Ethernet nor Wi-Fi by type, so its toast must open the general status page.
Nic cellular(std::optional<std::int32_t> category) {
    return {.name = "Mobile", .index = 5, .address = {10, 64, 0, 2}, .type = platform::if_type_ppp, .category = category};
}
// Has facts, but they say that it is not hardware. When it holds the route address, the reading
// counts as VPN; its mere presence does not.
const Nic wsl{.name = "vEthernet (WSL)", .index = 9, .address = wsl_address, .hardware = Hardware::no};

// What one call of lay_out and one of route need. The route is the local address that traffic
// leaves by, matched against the adapters' addresses; without a value there is no route.
struct Layout {
    std::vector<Nic> nics;
    std::optional<Ipv4Address> route;
};

const Layout private_wifi{{wifi(1)}, wifi_address};
const Layout public_wifi{{wifi(0)}, wifi_address};
const Layout private_ethernet{{ethernet(1)}, ethernet_address};
const Layout public_ethernet{{ethernet(0)}, ethernet_address};
const Layout unknown_ethernet{{ethernet(std::nullopt)}, ethernet_address};
const Layout no_network{{}, std::nullopt};

// Must match RecordingHost::capture character for character, including the key order and the
// absence of spaces.
std::string report(std::string_view profile, bool vpn) {
    return "capture desktop_network_profile {\"profile\":\"" + std::string(profile) + "\",\"vpn\":" + (vpn ? "true" : "false") + "}";
}
std::string toast_for(std::string_view uri) {
    return "toast public sticky title=T:notify.public.title body=T:notify.public.body action=T:notify.public.action uri=" +
           std::string(uri);
}
// What a pass does on entering a public network, between its report and the toast: it asks the
// limit first.
const Events public_edge = {"may_notify public"};
Events concat(std::initializer_list<Events> parts) {
    Events all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One step of a sequence. `expected` holds all the events of this pass, so an empty list demands
// silence.
struct Pass {
    Layout layout;
    Events expected;
};

// toasts_allowed comes last and has a default, so only the case with a refusing limit has to give
// it.
struct WatchCase {
    std::string label;
    std::vector<Pass> passes;
    bool toasts_allowed = true;
};

class NetworkWatchPasses : public ::testing::TestWithParam<WatchCase> {};

// Runs without a thread or a timer. The memory must outlive the loop's passes, because a pass can
// recognise a change only by comparing with what the earlier one left there; each case starts with
// a fresh one.
TEST_P(NetworkWatchPasses, ReportsAndToastsOnlyOnChanges) {
    test::NetworkFixture fixture;
    RecordingHost host;
    host.allow_toasts(GetParam().toasts_allowed);
    NetworkWatchMemory memory;
    int number = 0;
    for (const auto& pass : GetParam().passes) {
        fixture.lay_out(pass.layout.nics).route(pass.layout.route);
        network_watch_pass(fixture.status(), host, memory);
        EXPECT_EQ(host.take(), pass.expected) << "pass " << ++number;
    }
}

// Telemetry and the log get a line when the profile or the VPN flag changes, and "changed" is
// emitted only on entering or leaving public. Leaving also forgets the notice time and removes the
// toast, so coming back asks and toasts again. In route_through_a_virtual_adapter_is_vpn the three
// passes read private with VPN, private, and private again: the third still has the virtual
// adapter but no route through it, so nothing differs and nothing is noted.
INSTANTIATE_TEST_SUITE_P(
    Sequences, NetworkWatchPasses,
    ::testing::Values(
        WatchCase{"first_pass_reports_once",
                  {{private_wifi, {report("private", false), "log network:private"}}, {private_wifi, {}}}},
        WatchCase{"no_network_reports_none_once_and_no_toast",
                  {{no_network, {report("none", false), "log network:none"}}, {no_network, {}}}},
        // The first adapter has no facts: no network either.
        WatchCase{"adapter_without_network_is_none",
                  {{{{{.name = "Ethernet", .index = 0, .address = ethernet_address}}, ethernet_address},
                    {report("none", false), "log network:none"}}}},
        WatchCase{"staying_public_toasts_once",
                  {{public_wifi, concat({{report("public", false), "log network:public"}, public_edge,
                                         {toast_for("ms-settings:network-wifi"), "changed"}})},
                   {public_wifi, {}},
                   {public_wifi, {}}}},
        WatchCase{"leaving_and_coming_back_toasts_again",
                  {{public_ethernet, concat({{report("public", false), "log network:public"}, public_edge,
                                             {toast_for("ms-settings:network-ethernet"), "changed"}})},
                   {private_ethernet,
                    {report("private", false), "log network:private", "forget public", "remove public", "changed"}},
                   {public_ethernet, concat({{report("public", false), "log network:public"}, public_edge,
                                             {toast_for("ms-settings:network-ethernet"), "changed"}})}}},
        WatchCase{"public_network_gone_withdraws_the_toast",
                  {{public_wifi, concat({{report("public", false), "log network:public"}, public_edge,
                                         {toast_for("ms-settings:network-wifi"), "changed"}})},
                   {no_network, {report("none", false), "log network:none", "forget public", "remove public", "changed"}}}},
        WatchCase{"other_medium_opens_the_status_page",
                  {{{{cellular(0)}, std::nullopt},
                    concat({{report("public", false), "log network:public"}, public_edge,
                            {toast_for("ms-settings:network-status"), "changed"}})}}},
        // The limit says no: no toast, but the windows still learn of the public network.
        WatchCase{"limit_refuses_the_toast",
                  {{public_wifi, concat({{report("public", false), "log network:public"}, public_edge, {"changed"}})}},
                  false},
        // Changes between profiles that are not public reach only telemetry and the log.
        WatchCase{"private_to_unknown_emits_nothing",
                  {{private_ethernet, {report("private", false), "log network:private"}},
                   {unknown_ethernet, {report("unknown", false), "log network:unknown"}}}},
        WatchCase{"route_through_a_virtual_adapter_is_vpn",
                  {{{{wifi(1), wsl}, wsl_address}, {report("private", true), "log network:private+vpn"}},
                   {private_wifi, {report("private", false), "log network:private"}},
                   {{{wifi(1), wsl}, std::nullopt}, {}}}},
        // A real adapter holding the route address does not end the search for a virtual one.
        WatchCase{"real_and_virtual_share_the_route_address",
                  {{{{wifi(1), {.name = "Uplink", .index = 7, .address = {203, 0, 113, 7}},
                      {.name = "Hub", .index = 2, .address = wifi_address, .hardware = Hardware::no}},
                     wifi_address},
                    {report("private", true), "log network:private+vpn"}}}},
        WatchCase{"public_with_vpn",
                  {{{{wifi(0), wsl}, wsl_address},
                    concat({{report("public", true), "log network:public+vpn"}, public_edge,
                            {toast_for("ms-settings:network-wifi"), "changed"}})}}}),
    [](const auto& info) { return info.param.label; });

// A timer that moves only when the test says so; the watcher blocks in wait_until until then.
class ManualPassTimer final : public PassTimer {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // The deadline is stored and announced under the same lock that the wait then releases. A test
    // that sees the new deadline can therefore not advance the clock before this thread is really
    // waiting. A stop request also ends the wait, and gives false even if the deadline has been
    // reached.
    bool wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) override {
        std::unique_lock lock(mutex_);
        deadlines_.push_back(deadline);
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return now_ >= deadline; });
        return !stop.stop_requested();
    }

    // One condition variable serves both sides, the watcher waiting for the time and the test
    // waiting for deadlines, so all waiters are woken and each checks its own condition.
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        changed_.notify_all();
    }
    // Blocks until the watcher has begun its `count`th wait; false after 10 s of real time,
    // which only a broken watcher takes.
    bool await_waits(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The condition is checked before blocking too, so a wait that began before this call is
        // counted and not missed.
        return changed_.wait_for(lock, 10s, [&] { return deadlines_.size() >= count; });
    }
    std::vector<std::chrono::steady_clock::time_point> deadlines() const {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }
    std::chrono::steady_clock::time_point start() const { return start_; }

private:
    // Must stay above now_, which is initialised from it: members are initialised in the order of
    // their declaration.
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point(1000h);
    mutable std::mutex mutex_;
    // The `_any` variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed_;
    std::chrono::steady_clock::time_point now_ = start_;
    std::vector<std::chrono::steady_clock::time_point> deadlines_;
};

TEST(NetworkWatcher, FirstPassAtOnceThenOneEveryInterval) {
    test::NetworkFixture fixture;
    // Laid out before the watcher exists, since its first pass runs without waiting.
    fixture.lay_out(public_wifi.nics).route(public_wifi.route);
    auto host = std::make_shared<RecordingHost>();
    auto timer = std::make_shared<ManualPassTimer>();
    auto changes = std::make_shared<platform::FakeNetworkChanges>();
    {
        const NetworkWatcher watcher(fixture.status(), host, changes, timer);
        // The first wait starts only after the first pass, so its events are complete from here
        // on.
        ASSERT_TRUE(timer->await_waits(1));
        EXPECT_EQ(timer->deadlines().back(), timer->start() + 20s);
        EXPECT_EQ(host->take(), concat({{report("public", false), "log network:public"}, public_edge,
                                        {toast_for("ms-settings:network-wifi"), "changed"}}));

        fixture.lay_out(private_wifi.nics).route(private_wifi.route);
        // Without this word the next pass would reuse the settled reading and miss the new layout.
        changes->tell();
        // The deadline is 20 s after the start: at 19 s the watcher must still be in its first
        // wait, and the one further second releases it. The next deadline is then 40 s after the
        // start.
        timer->advance(19s);
        EXPECT_EQ(timer->deadlines().size(), 1u);  // no pass is due yet
        timer->advance(1s);
        ASSERT_TRUE(timer->await_waits(2));
        EXPECT_EQ(timer->deadlines().back(), timer->start() + 40s);
        EXPECT_EQ(host->take(), (Events{report("private", false), "log network:private", "forget public",
                                        "remove public", "changed"}));
    }
    // The watcher's destructor stopped its wait and joined it: nothing more happens.
    EXPECT_EQ(host->take(), Events{});
}

TEST(NetworkWatcher, ABrokenInvariantEndsOnlyTheThread) {
    test::NetworkFixture fixture;
    auto host = std::make_shared<RecordingHost>();
    host->throw_on_log();
    auto timer = std::make_shared<ManualPassTimer>();
    platform::FakeNetworkChanges changes;
    // Runs the loop function on a thread of the test's own, so that its return can be observed.
    // The objects captured by reference outlive the thread.
    std::jthread thread([&](std::stop_token stop) {
        watch_network_profile(stop, fixture.status(), *host, *timer, network_watch_interval, changes);
    });
    // Nobody has asked for a stop, so this returns only because the loop ended by itself. Had it
    // gone on to a wait, the clock that never moves would keep it there.
    thread.join();
    // With nothing laid out the profile is "none". The report is noted, the log call after it
    // throws, and the exception reaches report_panic before any wait has begun.
    EXPECT_EQ(host->take(), (Events{report("none", false), "panic"}));
    EXPECT_TRUE(timer->deadlines().empty());
}

// The network is read again only after the system told of a change: a change it did not tell
// of waits (the system always tells, so this stands for a pass over a quiet network), and the
// pass after the word reads and reports it.
TEST(NetworkWatcher, AQuietNetworkIsNotReadAgain) {
    test::NetworkFixture fixture;
    fixture.lay_out(public_wifi.nics).route(public_wifi.route);
    auto host = std::make_shared<RecordingHost>();
    auto timer = std::make_shared<ManualPassTimer>();
    auto changes = std::make_shared<platform::FakeNetworkChanges>();
    const NetworkWatcher watcher(fixture.status(), host, changes, timer);
    ASSERT_TRUE(timer->await_waits(1));
    (void)host->take();  // the first pass, as FirstPassAtOnceThenOneEveryInterval has it
    // The baseline after the first pass: an unchanged count later proves that the adapters were
    // not queried, which silence in the events alone would not.
    const int reads = fixture.adapters().entry_queries();

    fixture.lay_out(private_wifi.nics).route(private_wifi.route);
    // The second pass does run, as the second wait shows, but it works from the kept reading.
    timer->advance(20s);
    ASSERT_TRUE(timer->await_waits(2));
    EXPECT_EQ(host->take(), Events{});
    EXPECT_EQ(fixture.adapters().entry_queries(), reads);

    changes->tell();
    timer->advance(20s);
    ASSERT_TRUE(timer->await_waits(3));
    EXPECT_EQ(host->take(), (Events{report("private", false), "log network:private", "forget public",
                                    "remove public", "changed"}));
    EXPECT_GT(fixture.adapters().entry_queries(), reads);
    // Three passes, three questions: the quiet pass asked as well, which is how it knew that it
    // could reuse its reading.
    EXPECT_EQ(changes->questions(), 3);
}

// The reading keeps the medium that the toast's settings page needs.
TEST(NetworkWatcher, AReadingHoldsTheFirstAdaptersNetwork) {
    test::NetworkFixture fixture;
    // Both adapters have a network; the first in the list decides, so the result is public over
    // ethernet although the Wi-Fi is private. The route runs through real hardware, hence no VPN.
    fixture.lay_out({ethernet(0), wifi(1)}).route(ethernet_address);
    EXPECT_EQ(read_network(fixture.status()),
              (NetworkReading{.profile = "public", .medium = "ethernet", .vpn = false, .route = true}));
    fixture.lay_out({}).route(std::nullopt);
    EXPECT_EQ(read_network(fixture.status()), (NetworkReading{.profile = "none", .medium = "", .vpn = false}));
}

struct UntoldCase {
    std::string label;
    Layout first;
    Layout second;     // laid out without a word from the system
    Events expected;   // of the second pass
};

// Each case runs two passes over different layouts and looks only at the events of the second.
class UntoldChanges : public ::testing::TestWithParam<UntoldCase> {};

// A failed query looks like no network or no route: a reading like that is read again at the
// next pass, as a failure is retried, while a settled one waits for the system's word.
TEST_P(UntoldChanges, OnlyASettledReadingIsReused) {
    test::NetworkFixture fixture;
    fixture.lay_out(GetParam().first.nics).route(GetParam().first.route);
    auto host = std::make_shared<RecordingHost>();
    auto timer = std::make_shared<ManualPassTimer>();
    // Nothing keeps a handle to this source of changes, so the test cannot announce the second
    // layout even by accident.
    const NetworkWatcher watcher(fixture.status(), host, std::make_shared<platform::FakeNetworkChanges>(), timer);
    ASSERT_TRUE(timer->await_waits(1));
    (void)host->take();
    fixture.lay_out(GetParam().second.nics).route(GetParam().second.route);
    timer->advance(20s);
    ASSERT_TRUE(timer->await_waits(2));
    EXPECT_EQ(host->take(), GetParam().expected);
}

// A reading is settled when it has both a network and a route. The first case has both, so even a
// switch to public goes unnoticed. The last starts with a private network but no route, so it is
// read again and finds the route on the virtual adapter: the profile stays private and only the
// VPN flag changes, which is enough for a report.
INSTANTIATE_TEST_SUITE_P(
    Readings, UntoldChanges,
    ::testing::Values(
        UntoldCase{"settled_waits", private_wifi, public_wifi, {}},
        UntoldCase{"no_network_is_read_again", no_network, private_wifi, {report("private", false), "log network:private"}},
        UntoldCase{"no_route_is_read_again",
                   {{wifi(1)}, std::nullopt},
                   {{wifi(1), wsl}, wsl_address},
                   {report("private", true), "log network:private+vpn"}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace mirevo
