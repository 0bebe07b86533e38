/*
 * Records what the sink is asked and answers from settings kept in the shared log. The sink has no
 * state beyond its pointer to the log and takes the log's own mutex, so a test can change settings
 * or read results while another thread is sending. Operations are recorded and waiters notified
 * before the outcome is decided, which makes refused calls visible too. A woken waiter still needs
 * the mutex, so it sees the call's full effect.
 */
#include "platform/fake/fake_input_sink.hpp"

#include <algorithm>

namespace mirevo::platform {

std::vector<SinkCall> FakeInputLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::vector<InputRecord>> FakeInputLog::sends() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<InputRecord>> out;
    // Holds the records as they were offered, including those a limit cut off or a retry turned
    // away.
    for (const auto& call : calls_)
        if (const auto* send = std::get_if<SendCall>(&call)) out.push_back(send->records);
    return out;
}

std::vector<PadCall> FakeInputLog::pad_calls() const {
    std::lock_guard lock(mutex_);
    std::vector<PadCall> out;
    for (const auto& call : calls_)
        if (const auto* pad = std::get_if<PadCall>(&call)) out.push_back(*pad);
    return out;
}

std::set<std::uint64_t> FakeInputLog::plugged_pads() const {
    std::lock_guard lock(mutex_);
    std::set<std::uint64_t> out;
    for (const auto& [owner, report] : pads_) out.insert(owner);
    return out;
}

std::optional<PadReport> FakeInputLog::pad_report(std::uint64_t owner) const {
    std::lock_guard lock(mutex_);
    for (const auto& [o, report] : pads_)
        if (o == owner) return report;
    return std::nullopt;
}

bool FakeInputLog::sink_destroyed() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
}

bool FakeInputLog::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Sends and pad calls count together, from the last clear_calls(). The condition is tested
    // before waiting, so calls already made are not missed.
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

void FakeInputLog::clear_calls() {
    std::lock_guard lock(mutex_);
    // Plugged pads and arranged failures stay; only the history goes.
    calls_.clear();
}

void FakeInputLog::set_accept_limit(std::optional<std::size_t> limit) {
    std::lock_guard lock(mutex_);
    accept_limit_ = limit;
}

void FakeInputLog::set_send_failure(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    send_failure_ = std::move(reason);
}

void FakeInputLog::set_retry(std::size_t sends, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    retries_left_ = sends;
    retry_wait_ = wait;
}

void FakeInputLog::set_pad_driver_present(bool present) {
    std::lock_guard lock(mutex_);
    pad_driver_present_ = present;
}

void FakeInputLog::set_submit_failure(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    submit_failure_ = std::move(reason);
}

FakeInputSink::FakeInputSink(std::shared_ptr<FakeInputLog> log) : log_(std::move(log)) {}

// Pads vanish here without unplug entries in the history. The guard is released at the end of the
// body, before log_ is destroyed, so the mutex is still alive even if this sink held the last
// reference.
FakeInputSink::~FakeInputSink() {
    std::lock_guard lock(log_->mutex_);
    log_->destroyed_ = true;
    log_->pads_.clear();
    log_->changed_.notify_all();
}

SendResult FakeInputSink::send_inputs(std::span<const InputRecord> records) {
    std::lock_guard lock(log_->mutex_);
    log_->calls_.push_back(SendCall{{records.begin(), records.end()}});
    log_->changed_.notify_all();
    // A retry comes before the limit and the failure. After set_retry(2, wait), two sends are
    // turned away and the third is handled normally, leaving three entries.
    if (log_->retries_left_ > 0) {
        --log_->retries_left_;
        SendResult later;
        later.retry_after = log_->retry_wait_;
        return later;
    }
    // With a limit of 2, five records give 2 accepted; with a limit of 8, all five are. The
    // failure reason is attached only when some records were left over.
    const auto limit = log_->accept_limit_.value_or(records.size());
    SendResult result(std::min(limit, records.size()));
    if (log_->send_failure_ && result.accepted < records.size()) result.error = *log_->send_failure_;
    return result;
}

std::expected<void, std::string> FakeInputSink::plug_in_pad(std::uint64_t owner) {
    std::lock_guard lock(log_->mutex_);
    log_->calls_.push_back(PadCall{PadOperation::plug_in, owner, {}});
    log_->changed_.notify_all();
    if (!log_->pad_driver_present_) return std::unexpected("no pad driver");
    auto& pads = log_->pads_;
    // Plugging in an owner twice succeeds and keeps the current report, so an owner has at most
    // one pad, which the lookups rely on.
    if (std::none_of(pads.begin(), pads.end(), [owner](const auto& p) { return p.first == owner; }))
        pads.emplace_back(owner, PadReport{});
    return {};
}

std::expected<void, std::string> FakeInputSink::submit_pad(std::uint64_t owner, const PadReport& report) {
    std::lock_guard lock(log_->mutex_);
    log_->calls_.push_back(PadCall{PadOperation::submit, owner, report});
    log_->changed_.notify_all();
    auto& pads = log_->pads_;
    const auto it = std::find_if(pads.begin(), pads.end(), [owner](const auto& p) { return p.first == owner; });
    // A missing pad is reported ahead of an arranged failure; either way no stored report changes.
    if (it == pads.end()) return std::unexpected("no pad");
    if (log_->submit_failure_) return std::unexpected(*log_->submit_failure_);
    it->second = report;
    return {};
}

void FakeInputSink::unplug_pad(std::uint64_t owner) {
    std::lock_guard lock(log_->mutex_);
    log_->calls_.push_back(PadCall{PadOperation::unplug, owner, {}});
    log_->changed_.notify_all();
    // An unknown owner is recorded above but removes nothing.
    std::erase_if(log_->pads_, [owner](const auto& p) { return p.first == owner; });
}

}  // namespace mirevo::platform
