#pragma once
// A sealer for tests: a reversible transform that marks its blobs with its key byte,
// so a blob sealed by a FakeSealer with another key (another user) does not open.
// Either operation can be told to fail, and a hook can watch the seals. Thread-safe.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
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

    // Called by every seal with the plain text, before it is sealed (on the caller's
    // thread, under whatever locks the caller holds); an empty function removes it.
    void set_seal_hook(std::function<void(std::string_view plain)> hook) {
        std::lock_guard lock(hook_mutex_);
        seal_hook_ = std::move(hook);
    }

    // What `seal` would produce, without counting a call.
    [[nodiscard]] std::string sealed_form(std::string_view plain) const;

private:
    std::uint8_t key_;
    std::atomic<bool> fail_seal_{false};
    std::atomic<bool> fail_open_{false};
    mutable std::atomic<int> seal_calls_{0};
    mutable std::atomic<int> open_calls_{0};
    mutable std::mutex hook_mutex_;
    std::function<void(std::string_view)> seal_hook_;
};

}  // namespace mirevo::platform
