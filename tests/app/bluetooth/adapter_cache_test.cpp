// The adapter-address cache's own thread over faked BlueZ: the start never waits on BlueZ,
// the first read and every hint of BlueZ fill the copy, and the thread stops with the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/bluetooth/bt_scan.hpp"
#include "platform/fake/fake_bluetooth_devices.hpp"
#include "tests/support/thread_names.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

platform::BluezObjects adapter_at(const char* address) {
    platform::BluezObjects objects;
    objects.adapters = {{"/org/bluez/hci0", address, true}};
    return objects;
}

// Waits up to 5 s for the copy to hold `wanted`.
bool reaches(const AdapterAddressCache& cache, const std::optional<std::string>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (cache.address() != wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return cache.address() == wanted;
}

TEST(AdapterAddressCacheThread, FillsTheCopyWithoutAHintAndAgainAfterEachHint) {
    auto devices = std::make_shared<platform::FakeBluetoothDevices>();
    devices->set_objects(adapter_at("00:01:02:03:04:05"));
    AdapterAddressCache cache(devices);
    cache.start_watching();
    EXPECT_TRUE(reaches(cache, "000102030405"));
    devices->set_objects(adapter_at("0A:0B:0C:0D:0E:0F"));
    devices->adapters_changed();
    EXPECT_TRUE(reaches(cache, "0A0B0C0D0E0F"));
    devices->set_objects({});
    devices->adapters_changed();
    EXPECT_TRUE(reaches(cache, std::nullopt));
    for (const std::string& caller : devices->callers()) EXPECT_EQ(caller, "mv-bt-adapter");
}

TEST(AdapterAddressCacheThread, AStalledServiceDoesNotHoldUpTheStartAndTheHookAnswersNoneMeanwhile) {
    auto devices = std::make_shared<platform::FakeBluetoothDevices>();
    devices->set_objects(adapter_at("00:01:02:03:04:05"));
    devices->stall();
    auto cache = std::make_unique<AdapterAddressCache>(devices);
    const auto began = std::chrono::steady_clock::now();
    cache->start_watching();
    // The stalled subscription holds the refresher for 5 s; the caller not at all (a bound
    // under the stall, with room for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    EXPECT_TRUE(test::thread_runs("mv-bt-adapter"));
    EXPECT_EQ(cache->address(), std::nullopt);
    devices->resume();
    EXPECT_TRUE(reaches(*cache, "000102030405"));

    // Stopped while a stalled read waits out its bound: the cache goes within that bound.
    devices->stall();
    devices->adapters_changed();
    std::this_thread::sleep_for(50ms);
    const auto stopping = std::chrono::steady_clock::now();
    cache.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, platform::bluez_adapter_bound + 1s);
    devices->adapters_changed();  // the watcher is gone: nothing runs, nothing breaks
    devices->resume();
}

}  // namespace
}  // namespace mirevo
