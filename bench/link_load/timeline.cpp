/*
 * Packs a phone's number and a report's sequence into a keyboard report, unpacks them again, and
 * reduces lists of nanosecond times to percentiles in microseconds. The packing and unpacking
 * functions must keep the same byte layout, low byte first.
 */
#include "bench/link_load/timeline.hpp"

#include <thread>

namespace mirevo::link_load {

std::array<std::uint8_t, keyboard_report_bytes> stamped_report(std::uint16_t phone, std::uint32_t sequence) {
    // Phone 0x0102 with sequence 0x00010203 gives the bytes 02 01 03 02 01 00 after the kind.
    return {keyboard_report_kind,
            static_cast<std::uint8_t>(phone & 0xFF),
            static_cast<std::uint8_t>(phone >> 8),
            static_cast<std::uint8_t>(sequence & 0xFF),
            static_cast<std::uint8_t>((sequence >> 8) & 0xFF),
            static_cast<std::uint8_t>((sequence >> 16) & 0xFF),
            static_cast<std::uint8_t>(sequence >> 24),
            0,
            0};
}

std::optional<Stamp> read_stamp(std::span<const std::uint8_t> report) {
    if (report.size() != keyboard_report_bytes || report[0] != keyboard_report_kind) return std::nullopt;
    // The sequence bytes are widened to unsigned before shifting, since a high byte of 0x80 or
    // more would otherwise reach the sign bit of an int.
    return Stamp{static_cast<std::uint16_t>(report[1] | report[2] << 8),
                 static_cast<std::uint32_t>(report[3]) | static_cast<std::uint32_t>(report[4]) << 8 |
                     static_cast<std::uint32_t>(report[5]) << 16 | static_cast<std::uint32_t>(report[6]) << 24};
}

Percentiles percentiles(std::vector<std::int64_t> values) {
    Percentiles out;
    out.count = values.size();
    // Must come before the lambda runs, as size() - 1 would wrap round on an empty list.
    if (values.empty()) return out;
    std::ranges::sort(values);
    auto at = [&](double q) {
        // Rounds to the nearest rank: with 10 values, p50 gives 4.5 + 0.5 = 5, the sixth smallest,
        // and p99 gives 9.41, cut to 9, the largest.
        const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return static_cast<double>(values[std::min(index, values.size() - 1)]) / 1000.0;
    };
    out.p50_us = at(0.50);
    out.p99_us = at(0.99);
    out.p999_us = at(0.999);
    out.max_us = static_cast<double>(values.back()) / 1000.0;
    return out;
}

Percentiles merged_percentiles(const std::vector<std::vector<std::int64_t>>& lists) {
    std::vector<std::int64_t> all;
    for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
    return percentiles(std::move(all));
}

// Waits, at most `limit`, until every report sent has arrived.
void wait_arrivals(const Timeline& timeline, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    // A lost report keeps the counts apart for good, so the deadline is what ends the wait then.
    while (timeline.arrived_count() < timeline.sent_count() && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace mirevo::link_load
