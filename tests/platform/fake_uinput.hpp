#pragma once
// A stand-in for /dev/uinput under the uinput mappers: it keeps what each device was made
// from and every frame written to it, and can be told to fail.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/uinput_device.hpp"

namespace mirevo::platform::testing {

struct FakeDeviceRecord {
    uinput::DeviceDescription description;
    std::vector<std::vector<uinput::Event>> writes;  // one entry per write call
    bool destroyed = false;
    std::optional<std::size_t> fail_write;  // the write with this index (from 0) fails
    // Each wait for the device's node: its limit, and how many writes came before it.
    struct Wait {
        std::chrono::milliseconds limit;
        std::size_t writes_before;
        bool operator==(const Wait&) const = default;
    };
    std::vector<Wait> waits;
    bool readable = true;  // what a wait for the node answers
    // What the system writes back to the device (the desktop's lock LEDs), taken by the
    // device's next take_written_back.
    std::vector<uinput::Event> written_back;

    // Every event written, in order, across the write calls.
    std::vector<uinput::Event> events() const {
        std::vector<uinput::Event> all;
        for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
        return all;
    }
};

class FakeDeviceFactory final : public uinput::DeviceFactory {
public:
    std::expected<std::unique_ptr<uinput::Device>, std::string> create(const uinput::DeviceDescription& description) override {
        if (fail_create) return std::unexpected(*fail_create);
        auto record = std::make_shared<FakeDeviceRecord>();
        record->description = description;
        record->readable = readable_nodes;
        devices.push_back(record);
        return std::make_unique<Device>(record);
    }

    std::optional<std::string> fail_create;
    bool readable_nodes = true;  // whether the devices made from now on get their node
    std::vector<std::shared_ptr<FakeDeviceRecord>> devices;  // in the order made

private:
    class Device final : public uinput::Device {
    public:
        explicit Device(std::shared_ptr<FakeDeviceRecord> record) : record_(std::move(record)) {}
        ~Device() override { record_->destroyed = true; }
        std::expected<void, std::string> write(std::span<const uinput::Event> events) override {
            const auto index = attempts_++;
            if (record_->fail_write && *record_->fail_write == index)
                return std::unexpected("uinput write: No such device (os error 19)");
            record_->writes.emplace_back(events.begin(), events.end());
            return {};
        }
        bool wait_until_readable(std::chrono::milliseconds limit) override {
            record_->waits.push_back({limit, record_->writes.size()});
            return record_->readable;
        }
        std::vector<uinput::Event> take_written_back() override { return std::exchange(record_->written_back, {}); }

    private:
        std::shared_ptr<FakeDeviceRecord> record_;
        std::size_t attempts_ = 0;
    };
};

}  // namespace mirevo::platform::testing
