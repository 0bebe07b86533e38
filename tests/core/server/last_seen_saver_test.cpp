#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/server/last_seen_saver.hpp"
#include "core/server/registry.hpp"
#include "core/server/session_table.hpp"
#include "tests/core/server/server_fixture.hpp"

namespace mirevo::test {
namespace {

// The saves of sessions that end by themselves (the io threads' path), handed to a runner
// that the test runs by hand: nothing is written in the session's task, one write takes a
// burst, and nothing queued is lost to a runner that never runs its job.
class LastSeenSaverTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerConfig config = test_config();
        config.run_saves = [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
        start({make_phone(1), make_phone(2)}, std::move(config));
        save_registry();
        sealer_->set_seal_hook([this](std::string_view) { ++seals_; });
        clock_->set_unix(1'700'000'900);
    }
    void TearDown() override { sealer_->set_seal_hook({}); }

    // Both phones' sessions start and end as a session task ends them.
    void end_both_sessions() {
        for (int n : {1, 2}) {
            (void)insert_session(make_phone(n).id, /*announced=*/true);
            close_session_by_number(*server_, session_number(make_phone(n).id), "phone_closed");
        }
    }
    void run_jobs() {
        auto jobs = std::exchange(jobs_, {});
        for (auto& job : jobs) job();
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

    std::vector<std::function<void()>> jobs_;
    int seals_ = 0;
    const std::vector<std::uint64_t> before_{make_phone(1).last_seen, make_phone(2).last_seen};
    const std::vector<std::uint64_t> stamped_{1'700'000'900, 1'700'000'900};
};

TEST_F(LastSeenSaverTest, SessionEndsAreWrittenByTheRunnersJobAsOneWriteNotInTheSessionsTask) {
    end_both_sessions();
    EXPECT_EQ(memory_times(), stamped_);
    EXPECT_EQ(seals_, 0);
    EXPECT_EQ(disk_times(), before_);
    ASSERT_EQ(jobs_.size(), 1u);  // the second save joined the job that was waiting

    run_jobs();
    EXPECT_EQ(seals_, 1);
    EXPECT_EQ(disk_times(), stamped_);
    EXPECT_EQ(memory_times(), stamped_);

    // The next save starts a job of its own.
    clock_->set_unix(1'700'001'000);
    end_both_sessions();
    EXPECT_EQ(jobs_.size(), 1u);
}

TEST_F(LastSeenSaverTest, AFlushWritesWhatNoJobHasTakenAndTheLateJobFindsNothingLeft) {
    end_both_sessions();
    server_->last_seen_saver->flush();
    EXPECT_EQ(seals_, 1);
    EXPECT_EQ(disk_times(), stamped_);
    run_jobs();
    EXPECT_EQ(seals_, 1);
}

TEST_F(LastSeenSaverTest, AFailedWritePutsBackEveryStampOfTheBatch) {
    end_both_sessions();
    sealer_->set_fail_seal(true);
    run_jobs();
    sealer_->set_fail_seal(false);
    EXPECT_EQ(memory_times(), before_);
    EXPECT_EQ(disk_times(), before_);
}

TEST_F(LastSeenSaverTest, TheServerGoingAwayWritesWhatIsQueuedAndAJobAfterItDoesNothing) {
    end_both_sessions();
    server_.reset();
    EXPECT_EQ(disk_times(), stamped_);
    run_jobs();  // the runner ran it only now: the saver and its server are gone
    EXPECT_EQ(seals_, 1);
}

}  // namespace
}  // namespace mirevo::test
