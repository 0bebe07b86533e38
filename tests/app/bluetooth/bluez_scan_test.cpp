// The BlueZ side against python3-dbusmock's bluez5 template on a private system bus: the
// scan of paired phones, the HID devices of a fake sysfs folder, a stalled bluetoothd, and
// the adapter address that reaches the host status of a test phone.
#include "tests/app/bluetooth/bluez_mock.hpp"

#if defined(MIREVO_TEST_HAVE_GIO)

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/bluetooth/bt_scan.hpp"
#include "platform/bluetooth_devices.hpp"
#include "platform/named_thread.hpp"
#include "platform/unique_fd.hpp"
#include "tests/core/server/link_fixture.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

constexpr const char* app_uuid_lower = "a51c7e00-2b8d-4e19-8f36-5d0c9a7b1e42";
constexpr const char* app_uuid_upper = "A51C7E00-2B8D-4E19-8F36-5D0C9A7B1E42";

class BluezScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& bus = test::PrivateSystemBus::get();
        if (!bus.skip_reason.empty()) GTEST_SKIP() << bus.skip_reason;
        ASSERT_TRUE(mock_.start()) << "the bluez5 mock did not come up";
        // The kernel's uevents come from a socket pair of the test's, never from the machine.
        int pair[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        uevents_ = platform::UniqueFd(pair[0]);
        auto watched = std::make_shared<platform::UniqueFd>(pair[1]);
        devices_ = platform::create_bluez_devices(platform::BluezOptions{
            .hid_devices_root = hid_.root(),
            .hid_uevents = [watched]() -> std::expected<platform::UniqueFd, std::string> {
                return platform::UniqueFd(::fcntl(watched->get(), F_DUPFD_CLOEXEC, 0));
            }});
        cache_ = std::make_shared<AdapterAddressCache>(devices_);
        scanner_ = std::make_shared<BtScanner>(devices_, cache_);
    }
    void TearDown() override {
        scanner_.reset();
        cache_.reset();
        devices_.reset();
    }

    // A uevent message as the kernel sends it.
    void kernel_says(const std::string& action, const std::string& subsystem) {
        const std::string message = action + "@/devices/virtual/misc/uhid/0005:0000:0000.0001" + '\0' +
                                    "ACTION=" + action + '\0' + "SUBSYSTEM=" + subsystem + '\0' + "SEQNUM=7" + '\0';
        ASSERT_EQ(::send(uevents_.get(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }

    test::BluezMock mock_;
    test::FakeHidDevices hid_;
    platform::UniqueFd uevents_;
    std::shared_ptr<platform::BluetoothDevices> devices_;
    std::shared_ptr<AdapterAddressCache> cache_;
    std::shared_ptr<BtScanner> scanner_;
};

TEST_F(BluezScanTest, ListsPairedPhonesByTheirAppServiceInEitherCaseAndSkipsABadAddress) {
    mock_.add_adapter("hci0");
    const std::string pixel = mock_.add_paired("AA:BB:CC:00:00:01", "Pixel");
    mock_.set_uuids(pixel, {"00001800-0000-1000-8000-00805f9b34fb", app_uuid_lower});
    mock_.set_random_address(pixel);
    mock_.connect("AA:BB:CC:00:00:01");
    const std::string galaxy = mock_.add_paired("AA:BB:CC:00:00:02", "Galaxy");
    mock_.set_uuids(galaxy, {app_uuid_upper});
    mock_.connect("AA:BB:CC:00:00:02");
    // A HID device of another bus with Galaxy's address is not its input.
    hid_.add("0003", "aa:bb:cc:00:00:02");
    hid_.add("0005", "aa:bb:cc:00:00:01");
    // Connected with an input interface: its input runs although sysfs has no device for it.
    const std::string nokia = mock_.add_paired("AA:BB:CC:00:00:03", "Nokia");
    mock_.add_input_interface(nokia);
    mock_.connect("AA:BB:CC:00:00:03");
    // An address BlueZ would never give: that device alone is left out.
    (void)mock_.add_paired("AA:BB:CC:00:00", "Odd");
    (void)mock_.add_paired("AA:BB:CC:00:00:04", "Headphones");

    const auto phones = scanner_->scan({"Nokia", "Odd"});
    ASSERT_TRUE(phones.has_value());
    ASSERT_EQ(phones->size(), 3u);
    const BtPhone& galaxy_entry = (*phones)[0];
    EXPECT_EQ(galaxy_entry.name, "Galaxy");
    EXPECT_EQ(galaxy_entry.le, "AABBCC000002");
    EXPECT_TRUE(galaxy_entry.can_unpair);
    EXPECT_TRUE(galaxy_entry.connected);
    EXPECT_FALSE(galaxy_entry.input);
    const BtPhone& nokia_entry = (*phones)[1];
    EXPECT_EQ(nokia_entry.id, "AABBCC000003");
    EXPECT_EQ(nokia_entry.classic, "AABBCC000003");
    EXPECT_EQ(nokia_entry.le, std::nullopt);
    EXPECT_FALSE(nokia_entry.can_unpair);
    EXPECT_TRUE(nokia_entry.input);
    const BtPhone& pixel_entry = (*phones)[2];
    EXPECT_EQ(pixel_entry.name, "Pixel");
    EXPECT_EQ(pixel_entry.id, "AABBCC000001");
    EXPECT_TRUE(pixel_entry.can_unpair);
    EXPECT_TRUE(pixel_entry.input);
    EXPECT_EQ(cache_->address(), "000102030405");
}

TEST_F(BluezScanTest, AStalledServiceAnswersWithinTheBound) {
    mock_.add_adapter("hci0");
    ASSERT_TRUE(scanner_->scan({}).has_value());
    mock_.pause();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(scanner_->scan({"Pixel"}), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - began;
    // The upper bounds tell the scan's own bound from D-Bus's 25 s call timeout, with room for
    // a loaded machine, which may be seconds late.
    EXPECT_LT(took, platform::bluez_scan_bound + 8s);
    EXPECT_GE(took, platform::bluez_scan_bound - 100ms);
    // A stalled service has no adapter as far as phones can tell.
    EXPECT_EQ(cache_->address(), std::nullopt);
    // The cache's own read has the adapter bound.
    const auto refreshing = std::chrono::steady_clock::now();
    cache_->refresh();
    const auto refresh_took = std::chrono::steady_clock::now() - refreshing;
    EXPECT_LT(refresh_took, platform::bluez_adapter_bound + 8s);
    EXPECT_GE(refresh_took, platform::bluez_adapter_bound - 100ms);
    mock_.resume();
    EXPECT_TRUE(scanner_->scan({}).has_value());
    EXPECT_EQ(cache_->address(), "000102030405");
}

TEST_F(BluezScanTest, NoServiceIsAFailedScan) {
    mock_.stop();
    EXPECT_EQ(scanner_->scan({"Pixel"}), std::nullopt);
    ASSERT_TRUE(mock_.start());
    mock_.add_adapter("hci0");
    EXPECT_EQ(scanner_->scan({"Pixel"}), std::vector<BtPhone>{});
}

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A computer without a system bus: each read says so at once, without an attempt to connect
// (which would take a thread of GLib's pool every time), and a bus that comes later is used.
TEST(BluezWithoutABus, AMissingSocketIsNotRunningAtOnceAndALaterBusIsUsed) {
    auto& bus = test::PrivateSystemBus::get();
    if (!bus.skip_reason.empty()) GTEST_SKIP() << bus.skip_reason;
    const std::string real = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The private bus's address comes back however the test ends, for the tests after it.
    struct Restore {
        const std::string& address;
        ~Restore() { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    } restore{real};
    const test::TempFolder folder("mirevo-no-bus");
    const std::string missing = "unix:path=" + (folder.path() / "bus").string();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1);
    const auto devices = platform::create_bluez_devices();
    const std::size_t threads = thread_count();
    for (int read = 0; read < 2; ++read) {
        const auto objects = devices->managed_objects(platform::bluez_scan_bound);
        ASSERT_FALSE(objects.has_value());
        EXPECT_TRUE(objects.error().not_running) << objects.error().message;
        EXPECT_EQ(objects.error().name, "");
    }
    EXPECT_EQ(thread_count(), threads);

    // A socket at the path is a bus to try, even one that refuses: the attempt tells.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", real.c_str(), 1);
    const auto objects = devices->managed_objects(platform::bluez_scan_bound);
    ASSERT_FALSE(objects.has_value());
    // The bus itself answers that nobody owns the name.
    EXPECT_EQ(objects.error().name, "org.freedesktop.DBus.Error.NameHasNoOwner") << objects.error().message;
    EXPECT_TRUE(objects.error().not_running);
}

TEST_F(BluezScanTest, ItsThreadIsNamedAndHasAnAlternateSignalStackOfItsOwn) {
    struct Seen {
        std::atomic<bool> once{false};
        std::promise<std::pair<std::string, stack_t>> thread;
    };
    // The watcher runs on BlueZ's own thread; it may run again after it is dropped.
    auto seen = std::make_shared<Seen>();
    devices_->watch_adapters([seen] {
        if (seen->once.exchange(true)) return;
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        stack_t stack{};
        ::sigaltstack(nullptr, &stack);
        seen->thread.set_value({name, stack});
    });
    mock_.add_adapter("hci0");
    auto thread = seen->thread.get_future();
    ASSERT_EQ(thread.wait_for(10s), std::future_status::ready);
    devices_->watch_adapters({});
    const auto [name, stack] = thread.get();
    EXPECT_EQ(name, "mv-bluez");
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(stack.ss_size, platform::alternate_signal_stack_bytes);
}

// Waits up to 5 s for the cache to hold `wanted`.
bool cache_reaches(const AdapterAddressCache& cache, const std::optional<std::string>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cache.address() == wanted) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cache.address() == wanted;
}

TEST_F(BluezScanTest, TheCacheFollowsAdaptersWithoutAnyScan) {
    cache_->start_watching();
    mock_.add_adapter("hci0");
    EXPECT_TRUE(cache_reaches(*cache_, "000102030405"));
    mock_.remove_adapter("hci0");
    EXPECT_TRUE(cache_reaches(*cache_, std::nullopt));
    mock_.add_adapter("hci1");
    EXPECT_TRUE(cache_reaches(*cache_, "010203040506"));
    // The service goes and comes back with an adapter.
    mock_.stop();
    EXPECT_TRUE(cache_reaches(*cache_, std::nullopt));
    ASSERT_TRUE(mock_.start());
    mock_.add_adapter("hci0");
    EXPECT_TRUE(cache_reaches(*cache_, "000102030405"));
}

// The monitor's hints: whatever a read would show changed, and not the signal strength,
// which changes many times a second while anything discovers.
TEST_F(BluezScanTest, DeviceHintsFollowWhatAReadShowsAndNotTheSignalStrength) {
    mock_.add_adapter("hci0");
    auto hints = std::make_shared<std::atomic<int>>(0);
    devices_->watch_devices([hints] { ++*hints; });
    const auto hinted_after = [&](int before) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (hints->load() <= before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return hints->load() > before;
    };
    const std::string path = mock_.device_path("A0:00:00:00:00:01");
    const struct {
        const char* title;
        std::function<void()> change;
        bool hinted;
    } changes[] = {
        {"a paired device appears", [&] { (void)mock_.add_paired("A0:00:00:00:00:01", "Pixel"); }, true},
        {"its services", [&] { mock_.set_uuids(path, {app_uuid_lower}); }, true},
        {"its connection", [&] { mock_.update(path, "org.bluez.Device1", "{'Connected': <true>}"); }, true},
        {"its input interface",
         [&] {
             // The mock adds the interface without a word; BlueZ tells of it.
             mock_.add_input_interface(path);
             mock_.call("/", "org.freedesktop.DBus.Mock", "EmitSignal",
                        "('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', [<objectpath '" + path +
                            "'>, <@a{sa{sv}} {'org.bluez.Input1': {'ReconnectMode': <'any'>}}>])");
         },
         true},
        {"its signal strength", [&] { mock_.update(path, "org.bluez.Device1", "{'RSSI': <@n -60>}"); }, false},
        {"its alias", [&] { mock_.update(path, "org.bluez.Device1", "{'Alias': <'My phone'>}"); }, true},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.title);
        const int before = hints->load();
        change.change();
        if (change.hinted) {
            EXPECT_TRUE(hinted_after(before));
            continue;
        }
        // Signals come in order: once a later hinted change is seen, this one's hint would
        // have come before it.
        mock_.update(path, "org.bluez.Device1", "{'Name': <'Pixel " + std::to_string(before) + "'>}");
        ASSERT_TRUE(hinted_after(before));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(hints->load(), before + 1);
    }
    devices_->watch_devices({});
}

// An LE phone's keyboard and mouse are a HID device that the kernel adds after the link,
// with no word from BlueZ: the kernel's HID devices coming and going are hints as well.
TEST_F(BluezScanTest, AHidDeviceThatComesOrGoesIsADeviceHint) {
    mock_.add_adapter("hci0");
    auto hints = std::make_shared<std::atomic<int>>(0);
    devices_->watch_devices([hints] { ++*hints; });
    const auto hinted = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (hints->load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return hints->load();
    };
    // The adapter's own signals may still be on their way as hints: start once they have come.
    for (int seen = -1; seen != hints->load();) {
        seen = hints->load();
        std::this_thread::sleep_for(300ms);
    }
    const int start = hints->load();
    kernel_says("add", "hid");
    EXPECT_EQ(hinted(start + 1), start + 1);
    // Other devices and other actions are no hint: the next HID removal is the only one.
    kernel_says("add", "input");
    kernel_says("change", "hid");
    kernel_says("remove", "hid");
    EXPECT_EQ(hinted(start + 2), start + 2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hints->load(), start + 2);
    // Once the watching ends, the kernel's word is not read.
    devices_->watch_devices({});
    kernel_says("add", "hid");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hints->load(), start + 2);
}

// A test phone reads the host status of a server whose hook answers from the cache.
class AdapterHookTest : public test::LinkFixture {
protected:
    void SetUp() override {
        auto& bus = test::PrivateSystemBus::get();
        if (!bus.skip_reason.empty()) GTEST_SKIP() << bus.skip_reason;
        ASSERT_TRUE(mock_.start());
        devices_ = platform::create_bluez_devices();
        cache_ = std::make_shared<AdapterAddressCache>(devices_);
        ServerConfig config = test::link_config();
        config.hooks.bluetooth_adapter_address = [cache = cache_] { return cache->address(); };
        start_link({test::make_phone(1)}, std::move(config));
    }

    std::optional<nlohmann::json> status() {
        test::TestPhone phone = paired_phone(1);
        auto session = phone.connect_paired();
        if (!session) {
            ADD_FAILURE() << session.error();
            return std::nullopt;
        }
        phone.close();
        // The session's end is seen before the next phone of the same id attaches.
        (void)next_event<ServerEvent::SessionEnded>();
        return session->status;
    }

    test::BluezMock mock_;
    std::shared_ptr<platform::BluetoothDevices> devices_;
    std::shared_ptr<AdapterAddressCache> cache_;
};

TEST_F(AdapterHookTest, TheHostStatusCarriesTheCachedAddressOnlyWithAnAdapter) {
    cache_->refresh();
    auto without = status();
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->contains("bt")) << without->dump();

    mock_.add_adapter("hci0");
    cache_->refresh();
    auto with = status();
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->value("bt", ""), "000102030405");

    // A stalled bluetoothd does not reach the session: the hook answers from its copy (a
    // call would have failed after its bound and left the key out).
    mock_.pause();
    auto stalled = status();
    mock_.resume();
    ASSERT_TRUE(stalled.has_value());
    EXPECT_EQ(stalled->value("bt", ""), "000102030405");
}

}  // namespace
}  // namespace mirevo

#endif
