// The input path's cost: raw reports decoded into events and turned into input records per
// second, and the input pump's latency from the input channel to the sink with eight phone
// sessions sending at once (p50 and p99, printed). Figures only; nothing passes or fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/input/injector.hpp"
#include "core/input/input_channel.hpp"
#include "core/input/pump.hpp"
#include "core/input/report_decoding.hpp"
#include "platform/clock.hpp"
#include "platform/foreground.hpp"
#include "platform/input_sink.hpp"

namespace mirevo {
namespace {

using Clock = std::chrono::steady_clock;

// Takes every record; optionally stamps each call with the time it arrived.
class StampingSink final : public platform::InputSink {
public:
    // The stamp list is borrowed and must outlive the sink. It is written without a lock, so it
    // may be read only once the thread that calls the sink has ended.
    explicit StampingSink(std::vector<Clock::time_point>* stamps = nullptr) : stamps_(stamps) {}
    platform::SendResult send_inputs(std::span<const platform::InputRecord> records) override {
        if (stamps_) stamps_->push_back(Clock::now());
        records_ += records.size();
        // Keeps the compiler from dropping the work of building records that nobody reads.
        benchmark::DoNotOptimize(records.data());
        return platform::SendResult(records.size());
    }
    // Pad calls succeed at once and are not added to records_, so gamepad reports cost only the
    // work done before the sink.
    std::expected<void, std::string> plug_in_pad(std::uint64_t) override { return {}; }
    std::expected<void, std::string> submit_pad(std::uint64_t, const platform::PadReport&) override { return {}; }
    void unplug_pad(std::uint64_t) override {}
    std::string_view backend() const override { return "bench"; }
    std::size_t records() const { return records_; }

private:
    std::vector<Clock::time_point>* stamps_;
    std::size_t records_ = 0;
};

// Returns at once, so that waits asked for while typing do not count as decoding or injection
// time.
class NoPause final : public TypingPause {
public:
    void pause(std::chrono::milliseconds) override {}
};

class NoHost final : public PumpHost {
public:
    bool app_registered() const override { return false; }
    bool input_monitor_enabled() const override { return false; }
    bool exchange_pad_seen() override { return true; }
    void emit_changed() override {}
    bool emit_to_main(std::string_view, const nlohmann::json&) override { return true; }
};

class NullBuffer final : public std::streambuf {
protected:
    // The buffer has no storage, so each character written lands here; returning it counts as
    // success and keeps the stream usable.
    int overflow(int c) override { return c; }
};

// A phone at work: typing with Shift, moving and clicking, scrolling, media, a gamepad.
std::vector<std::vector<std::uint8_t>> phone_reports() {
    std::vector<std::vector<std::uint8_t>> reports;
    // 26 keys, each pressed and then released by an all-zero report, make 52 reports. Usages
    // divisible by 3 are sent with Shift, the first being 0x06.
    for (std::uint8_t usage = 0x04; usage <= 0x1D; ++usage) {
        reports.push_back({1, static_cast<std::uint8_t>(usage % 3 == 0 ? 0x02 : 0), 0, usage, 0, 0, 0, 0, 0});
        reports.push_back({1, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    // The casts wrap negative steps into a byte: at i = 0 the first movement byte is -3, stored as
    // 253.
    for (int i = 0; i < 40; ++i)
        reports.push_back({2, static_cast<std::uint8_t>(i % 10 == 0), static_cast<std::uint8_t>(i % 7 - 3),
                           static_cast<std::uint8_t>(3 - i % 5), static_cast<std::uint8_t>(i % 13 == 0), 0});
    reports.push_back({3, 0xE9, 0x00});
    reports.push_back({3, 0x00, 0x00});
    // The ranges are chosen to stay within a byte: at i = 19 the rising values reach 242 and 228,
    // and the falling one 109.
    for (int i = 0; i < 20; ++i)
        reports.push_back({4, static_cast<std::uint8_t>(128 + i * 6), 128, 128, static_cast<std::uint8_t>(128 - i),
                           static_cast<std::uint8_t>(i * 12), 0, static_cast<std::uint8_t>(i % 9),
                           static_cast<std::uint8_t>(i & 1), 0});
    return reports;
}

void BM_DecodeAndBuildRecords(benchmark::State& state) {
    const auto reports = phone_reports();
    auto sink = std::make_unique<StampingSink>();
    // The injector takes ownership of the sink; this plain pointer stays valid for reading the
    // count because the injector lives until the function returns.
    StampingSink* counting = sink.get();
    Injector injector(std::move(sink), platform::create_foreground(), platform::system_clock());
    NoPause pause;
    // One state serves all iterations, so the list is replayed as one continuous session and not
    // as a fresh phone each time.
    ReportState report_state(1);
    std::int64_t events = 0;
    for (auto _ : state) {
        for (const auto& report : reports) {
            const auto decoded = decode_report(report_state, report);
            events += static_cast<std::int64_t>(decoded.size());
            injector.inject_events(decoded, nullptr, pause);
        }
    }
    // Items are decoded events, not reports, so the items-per-second figure depends on how many
    // events each report yields. The records counter is a rate too, divided by the elapsed time by
    // the library.
    state.SetItemsProcessed(events);
    state.counters["records"] = benchmark::Counter(static_cast<double>(counting->records()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndBuildRecords);

// Eight sessions, each sending a move report every `interval`; the sink stamps each call.
// Sends are serialised with their time stamps, so the k-th stamp taken before a send
// belongs to the k-th call that the sink sees (one call per report, in channel order).
void BM_PumpLatencyEightSessions(benchmark::State& state) {
    constexpr int sessions = 8;
    constexpr int per_session = 1000;
    const auto interval = std::chrono::microseconds(state.range(0));
    std::vector<double> latencies_us;
    for (auto _ : state) {
        auto channel = make_input_channel();
        auto clock = platform::system_clock();
        std::vector<Clock::time_point> sent, arrived;
        // Room for all 8,000 stamps is set aside up front, so that no reallocation falls inside a
        // measured latency.
        sent.reserve(sessions * per_session);
        arrived.reserve(sessions * per_session);
        NullBuffer null_buffer;
        std::ostream null_stream(&null_buffer);
        InputPump pump(channel_source(std::move(channel.receiver), clock),
                       Injector(std::make_unique<StampingSink>(&arrived), platform::create_foreground(), clock),
                       std::make_shared<NoHost>(), clock, null_stream);
        std::thread input_thread([&pump] { pump.run(); });

        std::mutex send_order;
        std::vector<std::thread> phones;
        for (int s = 0; s < sessions; ++s) {
            // The session number is captured by value because the loop changes it while threads
            // start. The rest is captured by reference, which holds because the phones are joined
            // before those objects go away.
            phones.emplace_back([&, s] {
                const auto input = std::make_shared<SessionInput>(static_cast<std::uint64_t>(s + 1));
                auto next = Clock::now();
                for (int i = 0; i < per_session; ++i) {
                    {
                        // Without the lock, one phone could stamp first but send second, and the
                        // two latencies would be paired with each other's arrivals. The stamp is
                        // taken once the lock is held, so waiting for it is not counted.
                        std::lock_guard lock(send_order);
                        // Stamped before the send, since the pump may deliver the report before
                        // try_send returns. On a refusal the lock is still held, so the last entry
                        // is this thread's own and can be taken back.
                        sent.push_back(Clock::now());
                        // A session past its limit is refused; that report never reaches the sink.
                        if (!channel.sender.try_send({InputMessage::Report{{2, 0, 1, 0, 0, 0}, input}},
                                                     session_input_limit))
                            sent.pop_back();
                    }
                    // The next due time follows from the previous one, not from now, so a late
                    // send does not lower the rate. With an interval of 0 the due time is already
                    // past and the sleep returns at once.
                    next += interval;
                    std::this_thread::sleep_until(next);
                }
            });
        }
        for (auto& phone : phones) phone.join();
        // The phones have been joined, so this Sync is queued behind each report they sent. The
        // wait for its reply is bounded, so a stuck pump cannot hold the benchmark here for more
        // than 30 s.
        auto [reply, replied] = make_reply_channel();
        (void)channel.sender.send({InputMessage::Sync{std::move(reply)}});
        (void)replied.wait_for(std::chrono::seconds(30));
        // The sender is dropped before the join so that the channel can close and the pump's run
        // can end. After the join, the arrival stamps can be read without a lock.
        channel.sender = InputSender();
        input_thread.join();

        // Pairs by position and stops at the shorter list, so unequal counts cannot index past the
        // end.
        const std::size_t n = std::min(sent.size(), arrived.size());
        for (std::size_t k = 0; k < n; ++k)
            latencies_us.push_back(std::chrono::duration<double, std::micro>(arrived[k] - sent[k]).count());
    }
    // Both the percentiles and the maximum below, which is the last element, need sorted values.
    std::sort(latencies_us.begin(), latencies_us.end());
    auto percentile = [&](double p) {
        if (latencies_us.empty()) return 0.0;
        // Takes the sample at the truncated rank without interpolating: with 8,000 samples, p99 is
        // 0.99 * 7999 = 7919.01, so index 7919.
        return latencies_us[static_cast<std::size_t>(p * static_cast<double>(latencies_us.size() - 1))];
    };
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["max_us"] = latencies_us.empty() ? 0.0 : latencies_us.back();
    std::printf("pump latency, 8 sessions, one report per %lld us each (0: as fast as they can): p50 %.1f us, "
                "p99 %.1f us (%zu reports)\n",
                static_cast<long long>(state.range(0)), percentile(0.50), percentile(0.99), latencies_us.size());
}
// The arguments are microseconds between one phone's reports: 4000 offers 2,000 reports a second
// over the eight phones, 1000 offers 8,000, and 0 does not pace them. One iteration already holds
// a full run of 1,000 reports per phone. Real time is used because the work happens on other
// threads than the benchmark's own.
BENCHMARK(BM_PumpLatencyEightSessions)->Arg(4000)->Arg(1000)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirevo

BENCHMARK_MAIN();
