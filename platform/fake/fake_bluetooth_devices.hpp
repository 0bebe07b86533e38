#pragma once
// BlueZ as a test sets it: the objects every read gives, a read that fails, a service that
// stalls, the devices that connect when asked, pairings removed or refused, and the HID
// devices up. It records every call. Thread-safe.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform/bluetooth_devices.hpp"

namespace mirevo::platform {

class FakeBluetoothDevices final : public BluetoothDevices {
public:
    std::expected<BluezObjects, BluetoothError> managed_objects(std::chrono::milliseconds bound) override {
        std::unique_lock lock(mutex_);
        ++reads_;
        note_caller();
        if (stalled(lock, bound)) return std::unexpected(stalled_error());
        if (read_error_) return std::unexpected(*read_error_);
        return objects_;
    }

    std::expected<bool, BluetoothError> device_connected(std::string_view path, std::chrono::milliseconds bound) override {
        std::unique_lock lock(mutex_);
        ++connected_reads_;
        note_caller();
        if (stalled(lock, bound)) return std::unexpected(stalled_error());
        for (BluezDevice& device : objects_.devices) {
            if (device.path != path) continue;
            // A device told to connect does so at its n-th read after the Connect.
            if (const auto found = connect_after_.find(device.path);
                found != connect_after_.end() &&
                std::count(live_connects_.begin(), live_connects_.end(), device.path) > 0) {
                if (found->second == 0) {
                    device.connected = true;
                } else {
                    --found->second;
                }
            }
            return device.connected;
        }
        return std::unexpected(BluetoothError{"org.freedesktop.DBus.Error.UnknownObject", "no such object"});
    }

    std::unique_ptr<PendingConnect> connect_device(std::string_view path) override {
        std::lock_guard lock(mutex_);
        connects_.emplace_back(path);
        // A failing Connect ends at once and leaves the link down.
        const bool fails = failing_connects_ > 0;
        if (fails) {
            --failing_connects_;
        } else {
            live_connects_.emplace_back(path);
        }
        return std::make_unique<Pending>(*this, fails);
    }

    std::vector<std::expected<void, BluetoothError>> remove_devices(const std::vector<DeviceRemoval>& devices,
                                                                    std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        std::vector<std::expected<void, BluetoothError>> results;
        for (const DeviceRemoval& target : devices) {
            removals_.push_back(target.adapter + " " + target.device);
            if (remove_error_) {
                results.emplace_back(std::unexpected(*remove_error_));
                continue;
            }
            const auto before = objects_.devices.size();
            std::erase_if(objects_.devices, [&](const BluezDevice& entry) { return entry.path == target.device; });
            if (objects_.devices.size() == before) {
                results.emplace_back(std::unexpected(BluetoothError{"org.bluez.Error.DoesNotExist", "Does Not Exist"}));
            } else {
                results.emplace_back();
            }
        }
        return results;
    }

    void watch_adapters(std::function<void()> changed) override {
        std::unique_lock lock(mutex_);
        note_caller();
        const bool watching = static_cast<bool>(changed);
        watcher_ = std::move(changed);
        // Setting a watcher subscribes, which a stalled service holds up; here until resume()
        // (5 s at most), longer than the real bound, so that a test sees who waits.
        if (watching) (void)stalled(lock, std::chrono::seconds(5));
    }

    void watch_devices(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        device_watcher_ = std::move(changed);
    }

    std::vector<std::string> bluetooth_hid_uniqs() override {
        std::lock_guard lock(mutex_);
        return hid_uniqs_;
    }

    // --- What the test sets. ---------------------------------------------------------------
    void set_objects(BluezObjects objects) {
        std::lock_guard lock(mutex_);
        objects_ = std::move(objects);
    }
    void fail_reads(std::optional<BluetoothError> error) {
        std::lock_guard lock(mutex_);
        read_error_ = std::move(error);
    }
    void fail_removals(std::optional<BluetoothError> error) {
        std::lock_guard lock(mutex_);
        remove_error_ = std::move(error);
    }
    // From now on every read, and setting a watcher, waits as a stalled service makes it
    // wait: the call's bound, then "Timeout was reached"; resume() ends the stall and lets
    // the waiting calls go on as usual.
    void stall() {
        std::lock_guard lock(mutex_);
        stalled_ = true;
    }
    void resume() {
        {
            std::lock_guard lock(mutex_);
            stalled_ = false;
        }
        resumed_.notify_all();
    }
    // After a Connect of this device, its Connected turns true at the (skipped + 1)-th read.
    void connect_on_request(std::string path, int skipped_reads) {
        std::lock_guard lock(mutex_);
        connect_after_[std::move(path)] = skipped_reads;
    }
    // The next `count` Connects fail (BlueZ answers them with an error at once).
    void fail_connects(int count) {
        std::lock_guard lock(mutex_);
        failing_connects_ = count;
    }
    void set_hid_uniqs(std::vector<std::string> uniqs) {
        std::lock_guard lock(mutex_);
        hid_uniqs_ = std::move(uniqs);
    }
    // Runs the watcher as the implementation's thread would.
    void adapters_changed() {
        std::function<void()> watcher;
        {
            std::lock_guard lock(mutex_);
            watcher = watcher_;
        }
        if (watcher) watcher();
    }

    // Runs the device watcher as the implementation's thread would.
    void devices_changed() {
        std::function<void()> watcher;
        {
            std::lock_guard lock(mutex_);
            watcher = device_watcher_;
        }
        if (watcher) watcher();
    }
    [[nodiscard]] bool watching_devices() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(device_watcher_);
    }

    // --- What the test reads back. -----------------------------------------------------------
    [[nodiscard]] int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    [[nodiscard]] std::vector<std::string> connects() const {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    [[nodiscard]] int pending_connects() const {
        std::lock_guard lock(mutex_);
        return pending_;
    }
    [[nodiscard]] std::vector<std::string> removals() const {
        std::lock_guard lock(mutex_);
        return removals_;
    }
    // The names of the threads that read, polled a connection or set a watcher, in order.
    [[nodiscard]] std::vector<std::string> callers() const {
        std::lock_guard lock(mutex_);
        return callers_;
    }

private:
    class Pending final : public PendingConnect {
    public:
        Pending(FakeBluetoothDevices& owner, bool failed) : owner_(owner), failed_(failed) { ++owner_.pending_; }
        ~Pending() override {
            std::lock_guard lock(owner_.mutex_);
            --owner_.pending_;
        }
        bool ended() const override { return failed_; }

    private:
        FakeBluetoothDevices& owner_;
        const bool failed_;
    };

    // With the lock held: whether the call stalls for its whole bound.
    bool stalled(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound) {
        return !resumed_.wait_for(lock, bound, [this] { return !stalled_; });
    }
    static BluetoothError stalled_error() { return BluetoothError{"", "Timeout was reached"}; }
    void note_caller() {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        callers_.emplace_back(name);
    }

    mutable std::mutex mutex_;
    std::condition_variable resumed_;
    bool stalled_ = false;
    std::vector<std::string> callers_;
    BluezObjects objects_;
    std::optional<BluetoothError> read_error_;
    std::optional<BluetoothError> remove_error_;
    std::map<std::string, int> connect_after_;
    std::vector<std::string> hid_uniqs_;
    std::function<void()> watcher_;
    std::function<void()> device_watcher_;
    int reads_ = 0;
    int connected_reads_ = 0;
    int pending_ = 0;  // changed under mutex_ (the constructor runs inside connect_device's lock)
    std::vector<std::string> connects_;
    std::vector<std::string> live_connects_;  // the Connects that did not fail
    int failing_connects_ = 0;
    std::vector<std::string> removals_;
};

}  // namespace mirevo::platform
