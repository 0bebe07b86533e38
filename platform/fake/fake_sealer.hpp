#pragma once
// A sealer for tests: a reversible transform that marks its blobs with its key byte,
// so a blob sealed by a FakeSealer with another key (another user) does not open.
// Either operation can be told to fail. Thread-safe.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/sealer.hpp"

namespace mirevo::platform {

class FakeSealer final : public Sealer {
public:
    explicit FakeSealer(std::uint8_t key = 0x5a) : key_(key) {}

    [[nodiscard]] std::expected<std::string, std::string> seal(std::string_view plain) const override;
    [[nodiscard]] std::expected<std::string, std::string> open(std::string_view sealed) const override;

    void set_fail_seal(bool fail) { fail_seal_ = fail; }
    void set_fail_open(bool fail) { fail_open_ = fail; }
    // How many times seal and open were called (whether they failed or not).
    int seal_calls() const { return seal_calls_.load(); }
    int open_calls() const { return open_calls_.load(); }

    // What `seal` would produce, without counting a call.
    [[nodiscard]] std::string sealed_form(std::string_view plain) const;

private:
    std::uint8_t key_;
    std::atomic<bool> fail_seal_{false};
    std::atomic<bool> fail_open_{false};
    mutable std::atomic<int> seal_calls_{0};
    mutable std::atomic<int> open_calls_{0};
};

}  // namespace mirevo::platform
