// The Bluetooth scan against python3-dbusmock's bluez5 template on a private system bus,
// with 50 paired phones: the time of one scan (the BlueZ read and the rules apart), and
// the adapter hook's answer time while scans run and while bluetoothd is stalled, which
// is what a session's attach sees on a runtime thread, what starting the cache costs
// setup's thread while bluetoothd is stalled, and 20 unpairs of a connected phone with
// bluetoothd's timing (its answer once the link is down), then 20 of a phone connected on
// two adapters. Prints figures only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/bluetooth/bt_scan.hpp"
#include "app/bluetooth/bt_unpair.hpp"
#include "bench/measure.hpp"
#include "tests/app/bluetooth/bluez_mock.hpp"

namespace {

using namespace mirevo;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void print(const char* what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    std::printf("%-44s n=%-7zu p50 %10.1f us  p99 %10.1f us  max %10.1f us\n", what, samples.size(), at(0.5), at(0.99),
                samples.back());
}

// Calls the hook as a session's attach would, as fast as it can, until told to stop: each
// answer's time, and how many answers had no address.
struct HookSamples {
    std::vector<double> micros;
    std::size_t none = 0;
};

HookSamples hammer_hook(const AdapterAddressCache& cache, const std::atomic<bool>& stop) {
    HookSamples samples;
    while (!stop.load()) {
        const auto began = Clock::now();
        const auto address = cache.address();
        samples.micros.push_back(micros(Clock::now() - began));
        if (!address) ++samples.none;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return samples;
}

}  // namespace

int main() {
    auto& bus = test::PrivateSystemBus::get();
    if (!bus.skip_reason.empty()) {
        std::printf("nothing measured: %s\n", bus.skip_reason.c_str());
        return 0;
    }
    test::BluezMock mock;
    if (!mock.start()) {
        std::printf("nothing measured: the bluez5 mock did not come up\n");
        return 0;
    }
    mock.add_adapter("hci0");
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
        char address[18];
        std::snprintf(address, sizeof address, "AA:BB:CC:00:%02X:%02X", i / 256, i % 256);
        const std::string name = "Phone " + std::to_string(i);
        const std::string path = mock.add_paired(address, name);
        // Half offer the app's service; the other half are found by the names phones told.
        if (i % 2 == 0) {
            mock.set_uuids(path, {"00001812-0000-1000-8000-00805f9b34fb", "a51c7e00-2b8d-4e19-8f36-5d0c9a7b1e42"});
        } else {
            names.push_back(name);
        }
        if (i % 3 == 0) mock.connect(address);
    }

    auto devices = platform::create_bluez_devices();
    auto cache = std::make_shared<AdapterAddressCache>(devices);
    BtScanner scanner(devices, cache);

    std::vector<double> scans, reads, rules;
    std::size_t entries = 0;
    for (int round = 0; round < 200; ++round) {
        const auto began = Clock::now();
        const auto list = scanner.scan(names);
        scans.push_back(micros(Clock::now() - began));
        if (!list) {
            std::printf("a scan failed\n");
            return 1;
        }
        entries = list->size();
    }
    for (int round = 0; round < 200; ++round) {
        const auto began = Clock::now();
        const auto objects = devices->managed_objects(platform::bluez_scan_bound);
        const auto read = Clock::now();
        (void)scanner.phones_of(*objects, names);
        reads.push_back(micros(read - began));
        rules.push_back(micros(Clock::now() - read));
    }
    std::printf("50 paired devices, %zu phone entries (load average %s)\n", entries, load_average().c_str());
    print("scan (read + rules)", scans);
    print("  GetManagedObjects alone", reads);
    print("  the rules alone (HID folder read included)", rules);

    // The hook while scans run back to back on another thread.
    std::atomic<bool> stop{false};
    std::thread scanning([&] {
        while (!stop.load()) (void)scanner.scan(names);
    });
    HookSamples during_scans;
    std::thread hook([&] { during_scans = hammer_hook(*cache, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    scanning.join();
    hook.join();
    print("adapter hook, scans running", during_scans.micros);
    std::printf("  answers without an address: %zu\n", during_scans.none);

    // The hook while bluetoothd is stalled and a scan waits out its 2 s bound.
    (void)scanner.scan(names);
    mock.pause();
    stop = false;
    HookSamples during_stall;
    std::thread stalled_hook([&] { during_stall = hammer_hook(*cache, stop); });
    const auto began = Clock::now();
    const bool failed = !scanner.scan(names).has_value();
    const double stalled_scan = micros(Clock::now() - began);
    stop = true;
    stalled_hook.join();
    mock.resume();
    // The hook answered the last address until the failed scan cleared it.
    std::printf("stalled scan %s after %.0f ms\n", failed ? "failed" : "succeeded", stalled_scan / 1000);
    print("adapter hook, bluetoothd stalled", during_stall.micros);
    std::printf("  answers without an address while the scan waited: %zu\n", during_stall.none);

    // What setup's start of the cache costs its thread while bluetoothd is stalled: the
    // first read is the refresher's.
    mock.pause();
    std::vector<double> starts;
    for (int round = 0; round < 5; ++round) {
        AdapterAddressCache fresh(devices);
        const auto starting = Clock::now();
        fresh.start_watching();
        starts.push_back(micros(Clock::now() - starting));
    }
    mock.resume();
    print("cache start, bluetoothd stalled", starts);

    // Unpairing a connected phone, 20 times, as the command does it: the scan, the
    // removal (bluetoothd answers once the link is down, 2 s on) and the rescan. The goal:
    // reported removed within 5 s, every time.
    std::vector<double> unpairs;
    int removed = 0;
    const std::vector<std::string> no_names;
    for (int round = 0; round < 20; ++round) {
        char address[18];
        std::snprintf(address, sizeof address, "AA:BB:CD:00:00:%02X", round);
        const std::string path = mock.add_paired(address, "Unpaired " + std::to_string(round));
        mock.set_uuids(path, {"a51c7e00-2b8d-4e19-8f36-5d0c9a7b1e42"});
        mock.connect(address);
        std::string id = address;
        std::erase(id, ':');
        const auto unpair_began = Clock::now();
        const auto result = unpair_bt_phone(scanner, no_names, id, {id});
        const BtListing after = scanner.listing(no_names);
        unpairs.push_back(micros(Clock::now() - unpair_began));
        const bool gone = after.list && std::none_of(after.list->begin(), after.list->end(),
                                                      [&](const BtPhone& entry) { return entry.id == id; });
        if (result && gone) ++removed;
        if (!result) std::printf("  round %d: %s\n", round, result.error().c_str());
    }
    print("unpair of a connected phone (scan, removal, rescan)", unpairs);
    const double worst = *std::max_element(unpairs.begin(), unpairs.end()) / 1e6;
    std::printf("  reported removed %d of 20, the longest %.2f s (goal: 20 of 20 within 5 s: %s)\n", removed, worst,
                removed == 20 && worst < 5.0 ? "met" : "missed");

    // The same phone connected on two adapters (two device objects): both links drop side
    // by side, so the unpair takes one link drop, not two.
    mock.add_adapter("hci1");
    std::vector<double> doubles;
    int both_removed = 0;
    for (int round = 0; round < 20; ++round) {
        char address[18];
        std::snprintf(address, sizeof address, "AA:BB:CE:00:00:%02X", round);
        for (const char* adapter : {"hci0", "hci1"}) {
            const std::string path = mock.add_paired(address, "Twice " + std::to_string(round), adapter);
            mock.set_uuids(path, {"a51c7e00-2b8d-4e19-8f36-5d0c9a7b1e42"});
            mock.connect(address, adapter);
        }
        std::string id = address;
        std::erase(id, ':');
        const auto unpair_began = Clock::now();
        const auto result = unpair_bt_phone(scanner, no_names, id, {id});
        const BtListing after = scanner.listing(no_names);
        doubles.push_back(micros(Clock::now() - unpair_began));
        const bool gone = after.list && std::none_of(after.list->begin(), after.list->end(),
                                                      [&](const BtPhone& entry) { return entry.id == id; });
        if (result && gone) ++both_removed;
        if (!result) std::printf("  round %d: %s\n", round, result.error().c_str());
    }
    print("unpair of a phone connected on two adapters", doubles);
    const double worst_double = *std::max_element(doubles.begin(), doubles.end()) / 1e6;
    std::printf("  reported removed %d of 20, the longest %.2f s (goal: 20 of 20 within 5 s: %s)\n", both_removed,
                worst_double, both_removed == 20 && worst_double < 5.0 ? "met" : "missed");
    return 0;
}
