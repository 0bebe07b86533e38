#pragma once
// A recording input sink for tests. Everything the sink is asked lands, in order, in a
// `FakeInputLog` that the test keeps, so the log outlives the sink that the code under test
// owns. The log is thread-safe: the input thread writes while the test thread reads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/input_sink.hpp"

namespace mirevo::platform {

struct SendCall {
    std::vector<InputRecord> records;
    bool operator==(const SendCall&) const = default;
};

enum class PadOperation { plug_in, submit, unplug };

struct PadCall {
    PadOperation operation = PadOperation::plug_in;
    std::uint64_t owner = 0;
    PadReport report;  // for submit; neutral otherwise
    bool operator==(const PadCall&) const = default;
};

using SinkCall = std::variant<SendCall, PadCall>;

class FakeInputLog {
public:
    // Every call, in the order made; failed pad calls included.
    [[nodiscard]] std::vector<SinkCall> calls() const;
    // Only the send calls, one entry per call (call boundaries kept).
    [[nodiscard]] std::vector<std::vector<InputRecord>> sends() const;
    [[nodiscard]] std::vector<PadCall> pad_calls() const;
    // Owners with a pad plugged in now.
    [[nodiscard]] std::set<std::uint64_t> plugged_pads() const;
    // The report each plugged pad shows now.
    [[nodiscard]] std::optional<PadReport> pad_report(std::uint64_t owner) const;
    // Whether the sink has been destroyed.
    [[nodiscard]] bool sink_destroyed() const;
    // Waits until at least `count` calls were made; false on timeout.
    [[nodiscard]] bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_calls();

    // Each send accepts at most this many records; the rest are lost, as when the system
    // refuses them. None: all are accepted.
    void set_accept_limit(std::optional<std::size_t> limit);
    // While set, each send fails with this reason after the records it accepts (a device
    // write error).
    void set_send_failure(std::optional<std::string> reason);
    // The next `sends` sends take nothing and ask to be sent again after `wait`, as a
    // backend with no key free for a typed character does.
    void set_retry(std::size_t sends, std::chrono::milliseconds wait);
    // While false, plugging in fails with "no pad driver".
    void set_pad_driver_present(bool present);
    // While set, every submit fails with this reason (the pad stays plugged in).
    void set_submit_failure(std::optional<std::string> reason);

private:
    friend class FakeInputSink;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SinkCall> calls_;
    std::vector<std::pair<std::uint64_t, PadReport>> pads_;
    std::optional<std::size_t> accept_limit_;
    std::optional<std::string> send_failure_;
    std::size_t retries_left_ = 0;
    std::chrono::milliseconds retry_wait_{0};
    bool pad_driver_present_ = true;
    std::optional<std::string> submit_failure_;
    bool destroyed_ = false;
};

class FakeInputSink final : public InputSink {
public:
    explicit FakeInputSink(std::shared_ptr<FakeInputLog> log = std::make_shared<FakeInputLog>());
    ~FakeInputSink() override;

    [[nodiscard]] std::shared_ptr<FakeInputLog> log() const { return log_; }

    SendResult send_inputs(std::span<const InputRecord> records) override;
    std::expected<void, std::string> plug_in_pad(std::uint64_t owner) override;
    std::expected<void, std::string> submit_pad(std::uint64_t owner, const PadReport& report) override;
    void unplug_pad(std::uint64_t owner) override;
    std::string_view backend() const override { return "fake"; }

private:
    std::shared_ptr<FakeInputLog> log_;
};

}  // namespace mirevo::platform
