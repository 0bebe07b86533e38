#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server/registry.hpp"
#include "core/server/registry_saver.hpp"
#include "core/server/session_bluetooth.hpp"
#include "core/server/session_table.hpp"
#include "tests/core/server/link_fixture.hpp"
#include "tests/core/server/server_fixture.hpp"
#include "tests/support/file_writers.hpp"
#include "tests/support/phone_reports.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

// A runner whose jobs the test runs by hand, each kept with the delay it was given.
class ManualRunner {
public:
    [[nodiscard]] RegistrySaver::Runner runner() {
        return [jobs = jobs_](std::chrono::milliseconds after, std::function<void()> job) {
            jobs->push_back({after, std::move(job)});
        };
    }
    // Runs the jobs whose delay is at most `due` and returns how many ran; later ones stay.
    std::size_t run(std::chrono::milliseconds due = 0ms) {
        std::vector<Job> now;
        std::erase_if(*jobs_, [&](Job& job) {
            if (job.after > due) return false;
            now.push_back(std::move(job));
            return true;
        });
        for (Job& job : now) job.job();
        return now.size();
    }
    [[nodiscard]] std::vector<std::chrono::milliseconds> delays() const {
        std::vector<std::chrono::milliseconds> out;
        for (const Job& job : *jobs_) out.push_back(job.after);
        return out;
    }

private:
    struct Job {
        std::chrono::milliseconds after;
        std::function<void()> job;
    };
    std::shared_ptr<std::vector<Job>> jobs_ = std::make_shared<std::vector<Job>>();
};

class RegistrySaverTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerConfig config = test_config();
        config.run_saves = runner_.runner();
        start({make_phone(1), make_phone(2)}, std::move(config));
        save_registry();
        clock_->set_unix(1'700'000'900);
    }

    // Both phones' sessions start and end as a session task ends them.
    void end_both_sessions() {
        for (int n : {1, 2}) {
            (void)insert_session(make_phone(n).id, /*announced=*/true);
            close_session_by_number(*server_, session_number(make_phone(n).id), "phone_closed");
        }
    }
    std::vector<std::uint64_t> disk_times() {
        std::vector<std::uint64_t> out;
        if (auto disk = saved_phones()) {
            for (const Phone& phone : *disk) out.push_back(phone.last_seen);
        }
        return out;
    }
    std::vector<std::uint64_t> memory_times() {
        std::vector<std::uint64_t> out;
        for (const Phone& phone : memory_phones()) out.push_back(phone.last_seen);
        return out;
    }
    void rename(int n, std::string bt_name) {
        {
            auto state = server_->state.lock();
            ASSERT_TRUE(set_phone_bluetooth(state->store, make_phone(n).id, std::move(bt_name), true));
        }
        save_registry_soon(*server_);
    }

    ManualRunner runner_;
    const std::vector<std::uint64_t> before_{make_phone(1).last_seen, make_phone(2).last_seen};
    const std::vector<std::uint64_t> stamped_{1'700'000'900, 1'700'000'900};
};

TEST_F(RegistrySaverTest, SessionEndsAreWrittenByTheRunnersJobAsOneWriteNotInTheSessionsTask) {
    const int seals = sealer_->seal_calls();
    end_both_sessions();
    EXPECT_EQ(memory_times(), stamped_);
    EXPECT_EQ(sealer_->seal_calls(), seals);
    EXPECT_EQ(disk_times(), before_);
    EXPECT_EQ(runner_.delays(), std::vector<std::chrono::milliseconds>{0ms});  // the second joined the first

    EXPECT_EQ(runner_.run(), 1u);
    EXPECT_EQ(sealer_->seal_calls(), seals + 1);
    EXPECT_EQ(disk_times(), stamped_);
    EXPECT_EQ(memory_times(), stamped_);

    // The next change starts a job of its own.
    clock_->set_unix(1'700'001'000);
    end_both_sessions();
    EXPECT_EQ(runner_.delays().size(), 1u);
}

TEST_F(RegistrySaverTest, AFlushWritesWhatNoJobHasTakenAndTheLateJobFindsNothingLeft) {
    const int seals = sealer_->seal_calls();
    end_both_sessions();
    server_->registry_saver->flush();
    EXPECT_EQ(sealer_->seal_calls(), seals + 1);
    EXPECT_EQ(disk_times(), stamped_);
    EXPECT_EQ(runner_.run(), 1u);
    EXPECT_EQ(sealer_->seal_calls(), seals + 1);
}

TEST_F(RegistrySaverTest, AFailedWritePutsBackEveryChangeItCoveredAndMemoryMatchesTheFile) {
    end_both_sessions();
    rename(1, "Pixel");
    sealer_->set_fail_seal(true);
    runner_.run();
    sealer_->set_fail_seal(false);
    EXPECT_EQ(memory_times(), before_);
    EXPECT_EQ(memory_phones(), saved_phones());
    EXPECT_EQ(memory_phones()[0].bt_name, "");
}

TEST_F(RegistrySaverTest, AChangeMadeWhileAWriteFailsStaysAndTheNextWriteBringsIt) {
    auto gate = std::make_shared<GatedFileWriter>();
    server_->state.lock()->store.writer = gate;
    end_both_sessions();
    gate->shut();
    gate->fail_with("cannot flush phones.tmp: Input/output error (os error 5)", 1);
    std::thread writer([this] { runner_.run(); });
    ASSERT_TRUE(gate->wait_for_waiting(1, 5s));

    // Made after the failing write took its copy: not that write's to undo.
    rename(2, "Galaxy");
    gate->open();
    writer.join();
    // The job went on with the change that came meanwhile, and wrote it.
    EXPECT_EQ(memory_times(), before_);
    EXPECT_EQ(memory_phones(), saved_phones());
    EXPECT_EQ(saved_phones()->at(1).bt_name, "Galaxy");
}

TEST_F(RegistrySaverTest, TheServerGoingAwayWritesWhatIsLeftAndAJobAfterItDoesNothing) {
    const int seals = sealer_->seal_calls();
    end_both_sessions();
    server_.reset();
    EXPECT_EQ(disk_times(), stamped_);
    runner_.run();  // the runner ran it only now: the saver and its server are gone
    EXPECT_EQ(sealer_->seal_calls(), seals + 1);
}

TEST_F(RegistrySaverTest, APhonesBluetoothReportsWriteAtMostOncePerSecondAndTheNewestWins) {
    const std::string first = make_phone(1).id;
    const std::string second = make_phone(2).id;
    (void)insert_session(first, /*announced=*/true);
    (void)insert_session(second, /*announced=*/true);
    const auto report = [&](const std::string& id, const std::string& name) {
        const std::string payload = nlohmann::json{{"name", name}, {"bonded", true}}.dump();
        apply_bluetooth_status(*server_, session_number(id), id,
                               {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    };
    const auto disk_name = [&](int index) { return saved_phones()->at(index).bt_name; };
    const int seals = sealer_->seal_calls();

    // A flood within one second: one write soon, which copies the registry as it is when
    // it runs (the newest name), and one when the second is over for what came after it.
    for (int i = 0; i < 50; ++i) report(first, "Pixel " + std::to_string(i));
    EXPECT_EQ(memory_phones()[0].bt_name, "Pixel 49");
    EXPECT_EQ(runner_.delays(), (std::vector<std::chrono::milliseconds>{0ms, 1000ms}));
    runner_.run();
    EXPECT_EQ(sealer_->seal_calls(), seals + 1);
    EXPECT_EQ(disk_name(0), "Pixel 49");
    for (int i = 50; i < 60; ++i) report(first, "Pixel " + std::to_string(i));
    EXPECT_EQ(runner_.delays(), std::vector<std::chrono::milliseconds>{1000ms});  // they joined it
    clock_->advance(1000ms);
    EXPECT_EQ(runner_.run(1000ms), 1u);
    EXPECT_EQ(sealer_->seal_calls(), seals + 2);
    EXPECT_EQ(disk_name(0), "Pixel 59");

    // Another phone keeps a second of its own.
    report(second, "Galaxy");
    EXPECT_EQ(runner_.delays(), std::vector<std::chrono::milliseconds>{0ms});
    runner_.run();
    EXPECT_EQ(disk_name(1), "Galaxy");
    EXPECT_EQ(sealer_->seal_calls(), seals + 3);

    // The same value again changes nothing and writes nothing.
    report(first, "Pixel 59");
    EXPECT_TRUE(runner_.delays().empty());

    // Within the next second, then the quit: its flush writes the newest at once.
    clock_->advance(200ms);
    report(first, "Pixel 60");
    EXPECT_EQ(runner_.delays(), std::vector<std::chrono::milliseconds>{800ms});
    server_->registry_saver->flush();
    EXPECT_EQ(disk_name(0), "Pixel 60");
    EXPECT_EQ(sealer_->seal_calls(), seals + 4);
    runner_.run(1000ms);
    EXPECT_EQ(sealer_->seal_calls(), seals + 4);
}

TEST_F(RegistrySaverTest, AForgetWhoseWriteIsStuckDoesNotHoldTheStateLock) {
    const std::string id = make_phone(1).id;
    ControlReceiver task = insert_session(id, /*announced=*/true);
    auto gate = std::make_shared<GatedFileWriter>();
    server_->state.lock()->store.writer = gate;
    gate->shut();

    auto forgotten = std::async(std::launch::async, [&] { return forget_phone(*server_, id); });
    ASSERT_TRUE(gate->wait_for_waiting(1, 5s));
    auto other = std::async(std::launch::async, [&] { return server_->state.lock()->sessions.size(); });
    const bool lock_free = other.wait_for(2s) == std::future_status::ready;
    gate->open();
    EXPECT_TRUE(lock_free) << "the state lock was held across the write";
    // The session stays until the phone's removal is on disk.
    EXPECT_EQ(other.get(), 1u);

    ASSERT_TRUE(forgotten.get().has_value());
    EXPECT_EQ(task.poll(), CloseCode::Revoked);
    EXPECT_FALSE(connected_phone_ids(*server_).size() > 0);
    EXPECT_EQ(saved_phones(), (std::vector<Phone>{make_phone(2)}));
}

// The link as the program runs it: every connection on one thread, the registry written
// on a thread of its own, through a writer that the test can hold or fail.
class SlowDiskLink : public LinkFixture {
protected:
    void SetUp() override {
        io_threads_ = 1;
        ServerConfig config = link_config();
        config.run_saves = saves_runner(saves_.get_executor());
        start_link({make_phone(1)}, std::move(config));
        server_->state.lock()->store.writer = gate_;
    }
    void TearDown() override {
        gate_->fail_with(std::nullopt);
        gate_->open();
        stop_link();
    }

    // The next report of the input channel within `limit`, past other messages.
    std::optional<std::vector<std::uint8_t>> next_report(Millis limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto message = next_input(left);
            if (!message) return std::nullopt;
            if (auto* report = std::get_if<InputMessage::Report>(&message->value)) return report->bytes;
        }
    }

    asio::thread_pool saves_{1};
    const std::shared_ptr<GatedFileWriter> gate_ = std::make_shared<GatedFileWriter>();
};

TEST_F(SlowDiskLink, APairingWhoseWriteIsStuckHoldsUpNoOtherPhonesReports) {
    TestPhone typing = paired_phone(1);
    ASSERT_TRUE(typing.connect_paired().has_value());
    ASSERT_TRUE(gate_->wait_for_ended(1, 4s));  // its last_seen stamp
    const auto secret = open_window();
    gate_->shut();
    TestPhone pairing(phone_options(std::string(32, 'e')));
    ASSERT_TRUE(pairing.connect().has_value());
    ASSERT_TRUE(pairing.hello().has_value());
    ASSERT_TRUE(pairing.pair_qr(secret).has_value());
    ASSERT_TRUE(gate_->wait_for_waiting(1, 4s));

    for (std::uint8_t i = 0; i < 20; ++i) {
        const auto sent = keyboard_report(0, {static_cast<std::uint8_t>(4 + i)});
        ASSERT_TRUE(typing.send_report(sent).has_value());
        EXPECT_EQ(next_report(2000ms), sent) << "report " << int(i) << " waited for the registry's write";
    }
    // Told nothing until its record is on disk.
    EXPECT_FALSE(pairing.read_frame(100ms).has_value());

    gate_->open();
    ASSERT_TRUE(pairing.read_token().has_value());
    EXPECT_TRUE(memory_phone(pairing.id()).has_value());
    const auto disk = saved_phones();
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(disk->size(), 2u);
}

TEST_F(SlowDiskLink, APairingWhoseWriteFailsIsRefusedAndLeavesTheRegistryAsItWas) {
    const std::vector<Phone> before = memory_phones();
    const auto secret = open_window();
    gate_->fail_with("cannot flush phones.tmp: No space left on device (os error 28)");
    TestPhone pairing(phone_options(std::string(32, 'e')));
    ASSERT_TRUE(pairing.connect().has_value());
    ASSERT_TRUE(pairing.hello().has_value());
    ASSERT_TRUE(pairing.pair_qr(secret).has_value());
    EXPECT_EQ(pairing.read_refusal(), "protocol");

    auto result = next_event<ServerEvent::PairingResult>([](const auto& e) { return e.method.has_value(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (ServerEvent::PairingResult{"refused", "qr"}));
    EXPECT_EQ(memory_phones(), before);
    EXPECT_EQ(saved_phones(), before);
}

}  // namespace
}  // namespace mirevo::test
