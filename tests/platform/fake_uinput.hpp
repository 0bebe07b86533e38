#pragma once
// A stand-in for /dev/uinput under the uinput mappers: it keeps what each device was made
// from and every frame written to it, and can be told to fail.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/uinput_device.hpp"

namespace mirevo::platform::testing {

struct FakeDeviceRecord {
    uinput::DeviceDescription description;
    std::vector<std::vector<uinput::Event>> writes;  // one entry per write call
    bool destroyed = false;
    std::optional<std::size_t> fail_write;  // the write with this index (from 0) fails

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
        devices.push_back(record);
        return std::make_unique<Device>(record);
    }

    std::optional<std::string> fail_create;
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

    private:
        std::shared_ptr<FakeDeviceRecord> record_;
        std::size_t attempts_ = 0;
    };
};

}  // namespace mirevo::platform::testing
