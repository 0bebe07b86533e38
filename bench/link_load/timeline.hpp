#pragma once

// The stamped report, a keyboard report whose key bytes carry who sent it and its number
// (the server forwards reports without looking inside; nothing decodes them here), and the
// timeline of when each was written and when it arrived.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <variant>
#include <vector>

#include "bench/link_load/common.hpp"
#include "core/input/input_channel.hpp"

namespace mirevo::link_load {

std::array<std::uint8_t, keyboard_report_bytes> stamped_report(std::uint16_t phone, std::uint32_t sequence);

struct Stamp {
    std::uint16_t phone = 0;
    std::uint32_t sequence = 0;
};

std::optional<Stamp> read_stamp(std::span<const std::uint8_t> report);

// What drain_stamps does with a message that is not a stamped report unless told otherwise.
struct IgnoreMessage {
    void operator()(const InputMessage&) const {}
};

// Takes the channel's messages until `stop` or until it closes: each stamped report goes to
// `on_stamp` with the time it was taken, every other message to `on_other`. The link's drainer,
// the floor's hand-off and the hand-off's own measure all read their channel this one way.
template <class OnStamp, class OnOther = IgnoreMessage>
void drain_stamps(InputReceiver& receiver, std::stop_token stop, OnStamp on_stamp, OnOther on_other = {}) {
    while (!stop.stop_requested()) {
        auto message = receiver.receive_for(std::chrono::milliseconds(20));
        if (!message) {
            if (message.error() == ReceiveError::Closed) return;
            continue;
        }
        const std::int64_t at = now_ns();
        if (auto* report = std::get_if<InputMessage::Report>(&message->value)) {
            if (auto stamp = read_stamp(report->bytes)) on_stamp(*stamp, at);
        } else {
            on_other(*message);
        }
    }
}

// When each report was written and when it arrived (steady-clock nanoseconds, 0 for
// never). A phone's send times are written by its thread only; its arrival times by
// one writer at a time (the drainer, or the floor connection of that phone). The counts
// are read by the main thread while the phase runs; the times only after it.
class Timeline {
public:
    Timeline(int phones, std::size_t per_phone)
        : sent_(static_cast<std::size_t>(phones), std::vector<std::int64_t>(per_phone, 0)),
          arrived_(static_cast<std::size_t>(phones), std::vector<std::int64_t>(per_phone, 0)),
          read_(static_cast<std::size_t>(phones), std::vector<std::int64_t>(per_phone, 0)),
          next_(static_cast<std::size_t>(phones), 0) {}

    // The floor's other stamp: where its echo server read the report, before the hand-off.
    // Written by the floor connection of that phone only; not counted.
    void read_at(const Stamp& stamp, std::int64_t at) {
        if (stamp.phone >= read_.size() || stamp.sequence >= read_[stamp.phone].size()) return;
        read_[stamp.phone][stamp.sequence] = at;
    }

    void sent(int phone, std::uint32_t sequence, std::int64_t at) {
        sent_[static_cast<std::size_t>(phone)][sequence] = at;
        sent_count_.fetch_add(1, std::memory_order_release);
    }

    void arrived(const Stamp& stamp, std::int64_t at) {
        if (stamp.phone >= arrived_.size() || stamp.sequence >= arrived_[stamp.phone].size()) {
            foreign_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::int64_t& slot = arrived_[stamp.phone][stamp.sequence];
        if (slot != 0) {
            duplicates_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        slot = at;
        if (stamp.sequence != next_[stamp.phone]) out_of_order_.fetch_add(1, std::memory_order_relaxed);
        next_[stamp.phone] = stamp.sequence + 1;
        arrived_count_.fetch_add(1, std::memory_order_release);
        last_arrival_.store(at, std::memory_order_release);
    }

    [[nodiscard]] std::uint64_t sent_count() const { return sent_count_.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t arrived_count() const { return arrived_count_.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t duplicates() const { return duplicates_.load(); }
    [[nodiscard]] std::uint64_t out_of_order() const { return out_of_order_.load(); }
    [[nodiscard]] std::uint64_t foreign() const { return foreign_.load(); }
    [[nodiscard]] std::int64_t last_arrival() const { return last_arrival_.load(std::memory_order_acquire); }

    // The longest time between two reports of one phone arriving, in nanoseconds.
    [[nodiscard]] std::int64_t longest_arrival_gap() const { return longest_gap_of(arrived_); }
    // The longest time between two reports of one phone being written: how late the
    // sending threads themselves ran.
    [[nodiscard]] std::int64_t longest_send_gap() const { return longest_gap_of(sent_); }
    // The longest arrival gap the link made: as if each report had been written on time,
    // `period` after the one before, and taken its own write-to-arrival time. A sending
    // thread that ran late then widens no gap.
    [[nodiscard]] std::int64_t longest_link_gap(std::int64_t period) const {
        std::int64_t longest = 0;
        for (std::size_t p = 0; p < sent_.size(); ++p) {
            for (std::size_t s = 1; s < sent_[p].size(); ++s) {
                if (sent_[p][s] == 0 || sent_[p][s - 1] == 0 || arrived_[p][s] == 0 || arrived_[p][s - 1] == 0) {
                    continue;
                }
                const std::int64_t rise = (arrived_[p][s] - sent_[p][s]) - (arrived_[p][s - 1] - sent_[p][s - 1]);
                longest = std::max(longest, period + rise);
            }
        }
        return longest;
    }

    // Write-to-arrival times of every report that arrived, in nanoseconds.
    [[nodiscard]] std::vector<std::int64_t> latencies() const { return latencies_to(arrived_); }
    // Write-to-read times of the floor (read_at), in nanoseconds.
    [[nodiscard]] std::vector<std::int64_t> read_latencies() const { return latencies_to(read_); }

private:
    [[nodiscard]] static std::int64_t longest_gap_of(const std::vector<std::vector<std::int64_t>>& at) {
        std::int64_t longest = 0;
        for (const auto& phone : at) {
            for (std::size_t s = 1; s < phone.size(); ++s) {
                if (phone[s] != 0 && phone[s - 1] != 0) longest = std::max(longest, phone[s] - phone[s - 1]);
            }
        }
        return longest;
    }

    [[nodiscard]] std::vector<std::int64_t> latencies_to(const std::vector<std::vector<std::int64_t>>& at) const {
        std::vector<std::int64_t> out;
        for (std::size_t p = 0; p < sent_.size(); ++p) {
            for (std::size_t s = 0; s < sent_[p].size(); ++s) {
                if (sent_[p][s] != 0 && at[p][s] != 0) out.push_back(at[p][s] - sent_[p][s]);
            }
        }
        return out;
    }

    std::vector<std::vector<std::int64_t>> sent_;
    std::vector<std::vector<std::int64_t>> arrived_;
    std::vector<std::vector<std::int64_t>> read_;
    std::vector<std::uint32_t> next_;
    std::atomic<std::uint64_t> sent_count_{0}, arrived_count_{0}, duplicates_{0}, out_of_order_{0}, foreign_{0};
    std::atomic<std::int64_t> last_arrival_{0};
};

struct Percentiles {
    std::size_t count = 0;
    double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
};

Percentiles percentiles(std::vector<std::int64_t> values);
// The percentiles of every list's values together.
Percentiles merged_percentiles(const std::vector<std::vector<std::int64_t>>& lists);

// Waits, at most `limit`, until every report sent has arrived.
void wait_arrivals(const Timeline& timeline, std::chrono::milliseconds limit);

}  // namespace mirevo::link_load
