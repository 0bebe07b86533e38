#include "app/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace mirevo {
namespace {

using namespace std::chrono_literals;

struct FolderCase {
    const char* name;
    std::optional<std::string_view> runtime;
    std::optional<std::string_view> cache;
    std::optional<std::string_view> home;
    std::optional<std::string> folder;
};

class RuntimeFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(RuntimeFolderTest, FollowsTheXdgFallbacks) {
    const auto folder = runtime_folder(GetParam().runtime, GetParam().cache, GetParam().home);
    if (GetParam().folder) {
        ASSERT_TRUE(folder.has_value());
        EXPECT_EQ(folder->string(), *GetParam().folder);
    } else {
        EXPECT_FALSE(folder.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, RuntimeFolderTest,
    ::testing::Values(FolderCase{"Runtime", "/run/user/1000", "/c", "/h", "/run/user/1000"},
                      FolderCase{"RelativeRuntimeIgnored", "run", "/c", "/h", "/c"},
                      FolderCase{"EmptyRuntimeIgnored", "", std::nullopt, "/h", "/h/.cache"},
                      FolderCase{"Home", std::nullopt, std::nullopt, "/h", "/h/.cache"},
                      FolderCase{"Nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handover, RoundTrips) {
    const Handover handover{{"/usr/bin/mirevo-desktop", "", "--hidden", std::string("a\0b", 3)}, "/home/u"};
    EXPECT_EQ(decode_handover(encode_handover(handover)), handover);
}

TEST(Handover, MalformedOrOversizedMessagesAreRefused) {
    const std::string good = encode_handover({{"a", "b"}, "/"});
    std::vector<std::string> bad = {
        "",
        good.substr(0, good.size() - 1),  // cut short
        good + "x",                        // trailing bytes
        std::string("\x01\x01\x00\x00", 4) + std::string(4, '\0'),  // 257 arguments announced
    };
    Handover big{{std::string(instance_max_argument_bytes + 1, 'x')}, "/"};
    bad.push_back(encode_handover(big));
    for (const std::string& message : bad) EXPECT_FALSE(decode_handover(message).has_value());
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("mirevo-si-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        paths = instance_paths(folder, "app.mirevo.desktop");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::unique_ptr<InstanceGuard> claim_first() {
        auto first = claim_instance(paths, {{"/p"}, "/"}, 200ms);
        EXPECT_TRUE(first.has_value()) << (first ? "" : first.error());
        if (!first) return nullptr;
        auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&*first);
        EXPECT_NE(guard, nullptr);
        return guard != nullptr ? std::move(*guard) : nullptr;
    }

    std::filesystem::path folder;
    InstancePaths paths;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsOver) {
    auto guard = claim_first();
    ASSERT_TRUE(guard);
    EXPECT_EQ(paths.lock.filename(), "app.mirevo.desktop.lock");
    EXPECT_EQ(std::filesystem::status(paths.socket).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Handover> received;
    guard->listen([&](Handover handover, std::stop_token) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(handover));
        arrived.notify_all();
        return true;
    });

    const Handover second{{"/usr/bin/mirevo-desktop", "--hidden"}, "/tmp"};
    auto outcome = claim_instance(paths, second, 2000ms);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
    // The running instance answers only after its callback has the hand-over.
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], second);
}

TEST_F(SingleInstanceTest, ReleasedLockLetsTheNextStartRun) {
    claim_first().reset();
    EXPECT_FALSE(std::filesystem::exists(paths.socket));
    EXPECT_TRUE(claim_first());
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadInstanceIsReplaced) {
    // A socket file left behind, no lock held.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths.socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_TRUE(claim_first());
}

TEST_F(SingleInstanceTest, InstanceThatNeverListensIsAnErrorAfterThePatience) {
    auto guard = claim_first();
    ASSERT_TRUE(guard);
    std::filesystem::remove(paths.socket);  // holds the lock, but nobody can reach it
    auto outcome = claim_instance(paths, {{"/p"}, "/"}, 100ms);
    EXPECT_FALSE(outcome.has_value());
}

TEST_F(SingleInstanceTest, GarbageFromAClientIsDroppedAndServingGoesOn) {
    auto guard = claim_first();
    ASSERT_TRUE(guard);
    int calls = 0;
    std::mutex mutex;
    guard->listen([&](Handover, std::stop_token) {
        std::lock_guard lock(mutex);
        ++calls;
        return true;
    });
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths.socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(fd, "garbage", 7), 7);
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    EXPECT_EQ(::read(fd, &answer, 1), 0);  // closed without the acknowledgement
    ::close(fd);

    auto outcome = claim_instance(paths, {{"/p"}, "/"}, 2000ms);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
}

// The running instance's loop does not take the hand-over (it hangs), or the instance does not
// answer at all (it is stopped): either way the later start says so instead of ending as if it
// had handed over.
TEST_F(SingleInstanceTest, RunningInstanceThatDoesNotTakeTheHandOverIsAnError) {
    auto guard = claim_first();
    ASSERT_TRUE(guard);
    std::atomic<int> calls{0};
    guard->listen([&](Handover, std::stop_token) {
        ++calls;
        return false;
    });
    auto outcome = claim_instance(paths, {{"/p"}, "/"}, 2000ms);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find("does not answer"), std::string::npos) << outcome.error();
    EXPECT_EQ(calls, 1);
}

TEST_F(SingleInstanceTest, RunningInstanceThatNeverAnswersIsAnErrorWithinTheBound) {
    auto guard = claim_first();
    ASSERT_TRUE(guard);
    // Listening (the backlog takes the connection) but never served, as a stopped process.
    auto outcome = claim_instance(paths, {{"/p"}, "/"}, 2000ms, 300ms);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find("does not answer"), std::string::npos) << outcome.error();
}

// A loop that takes its tasks when told, as the program's event loop does; one that has
// ended never runs them.
struct ManualLoop {
    std::mutex mutex;
    std::condition_variable posted;
    std::vector<std::function<void()>> tasks;
    std::vector<Handover> ran;

    HandoverCallback callback(std::chrono::milliseconds limit) {
        return handover_through_loop(
            [this](std::function<void()> task) {
                std::lock_guard lock(mutex);
                tasks.push_back(std::move(task));
                posted.notify_all();
            },
            [this](const Handover& handover) { ran.push_back(handover); }, limit);
    }
    bool wait_posted() {
        std::unique_lock lock(mutex);
        return posted.wait_for(lock, 10s, [&] { return !tasks.empty(); });
    }
    void run_all() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(tasks);
        }
        for (auto& task : now) task();
    }
};

TEST_F(SingleInstanceTest, AHandOverIsTakenOnceTheLoopRunsIt) {
    auto guard = claim_first();
    ASSERT_TRUE(guard);
    ManualLoop loop;
    guard->listen(loop.callback(60s));
    std::thread runner([&] {
        if (loop.wait_posted()) loop.run_all();
    });
    const Handover second{{"/p", "--x"}, "/w"};
    auto outcome = claim_instance(paths, second, 2000ms);
    runner.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
    EXPECT_EQ(loop.ran, std::vector<Handover>{second});
}

// What the loop does with a hand-over (building the windows) may take longer than the limit:
// the later start is told it handed over once the loop began, not once the windows stand.
TEST_F(SingleInstanceTest, AHandOverWhoseRunOutlastsTheLimitIsStillHandedOver) {
    auto guard = claim_first();
    ASSERT_TRUE(guard);
    std::promise<void> answered;
    std::shared_future<void> released = answered.get_future().share();
    std::vector<std::thread> loop;
    std::atomic<int> ran = 0;
    guard->listen(handover_through_loop(
        [&loop](std::function<void()> task) { loop.emplace_back(std::move(task)); },
        [&ran, released](const Handover&) {
            released.wait();
            ++ran;
        },
        300ms));
    auto outcome = claim_instance(paths, {{"/p"}, "/w"}, 2000ms, 2000ms);
    answered.set_value();
    for (std::thread& thread : loop) thread.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
    EXPECT_EQ(ran, 1);
}

// The program quits while a later start's hand-over waits for a loop that will not run it:
// the end does not wait for the hand-over's bound, the loop never runs it, and the later start,
// told the running instance is ending, waits for it to let go and then runs as the instance.
// Both ways of ending.
TEST_F(SingleInstanceTest, AHandOverThatArrivesWhileTheProgramEndsBecomesTheNextInstance) {
    for (const bool by_end : {true, false}) {
        SCOPED_TRACE(by_end ? "end()" : "the guard's end");
        auto guard = claim_first();
        ASSERT_TRUE(guard);
        ManualLoop loop;
        // Far longer than any test's timeout: a wait that missed the stop would show.
        guard->listen(loop.callback(3600s));
        auto second = std::async(std::launch::async, [&] { return claim_instance(paths, {{"/p"}, "/"}, 2000ms); });
        ASSERT_TRUE(loop.wait_posted());
        auto ended = std::async(std::launch::async, [&] {
            if (by_end) {
                guard->end();
            } else {
                guard.reset();
            }
        });
        ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the end waited on the hand-over";
        if (by_end) {
            // Ending, but still holding the lock: the later start waits; a loop that comes to
            // the hand-over now leaves it alone.
            EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
            loop.run_all();
            EXPECT_TRUE(loop.ran.empty());
            // Later starts are answered the same, without reaching the loop; one whose bound
            // for the end passes says so.
            const auto later = claim_instance(paths, {{"/p"}, "/"}, 2000ms, instance_answer_limit, 200ms);
            ASSERT_FALSE(later.has_value());
            EXPECT_NE(later.error().find("is still ending"), std::string::npos) << later.error();
            std::lock_guard lock(loop.mutex);
            EXPECT_TRUE(loop.tasks.empty());
            guard.reset();
        }
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        auto outcome = second.get();
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        auto* next = std::get_if<std::unique_ptr<InstanceGuard>>(&*outcome);
        ASSERT_NE(next, nullptr) << "the later start was not made the instance";
        EXPECT_TRUE(loop.ran.empty());
        // It is the instance now: a start after it hands over to it.
        std::atomic<int> taken{0};
        (*next)->listen([&](Handover, std::stop_token) { return ++taken, true; });
        auto third = claim_instance(paths, {{"/p"}, "/"}, 2000ms);
        ASSERT_TRUE(third.has_value()) << third.error();
        EXPECT_TRUE(std::holds_alternative<HandedOver>(*third));
        EXPECT_EQ(taken, 1);
    }
}

// A client that stops halfway through its message is read for up to the client limit (2 s);
// the guard's end does not wait for that.
TEST_F(SingleInstanceTest, AClientThatStallsHalfwayThroughItsMessageDoesNotHoldUpTheEnd) {
    auto guard = claim_first();
    ASSERT_TRUE(guard);
    guard->listen([](Handover, std::stop_token) { return true; });
    // Answered first, so the listener is known to serve.
    auto first = claim_instance(paths, {{"/p"}, "/"}, 2000ms);
    ASSERT_TRUE(first.has_value()) << first.error();

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths.socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string whole = encode_handover({{"/p", "--hidden"}, "/"});
    const std::string half = whole.substr(0, whole.size() / 2);
    ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    // Time for the listener to take the connection and wait for the rest.
    std::this_thread::sleep_for(200ms);

    auto ended = std::async(std::launch::async, [&] { guard.reset(); });
    // Generous, and still short of the 2 s that the stalled read would take.
    EXPECT_EQ(ended.wait_for(1500ms), std::future_status::ready) << "the end waited for the stalled client";
    ended.wait();
    char answer = 0;
    EXPECT_EQ(::read(fd, &answer, 1), 0);  // dropped without an answer
    ::close(fd);
}

}  // namespace
}  // namespace mirevo
