#pragma once
// A thread body run so that a test can tell when it is asleep inside a wait and whether it
// ended within a bound, for tests of loops that must end at a stop while they wait. The
// thread's state is read from /proc, as the kernel sees it: no hook in the code under test.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace mirevo::test {

// The state letter of this process's thread `tid` ('R' running, 'S' asleep, ...); 0 when gone.
inline char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // "tid (comm) S ...": the name may hold spaces and parentheses; the state follows the last ')'.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A body on a thread of its own, with its stop source. Stop it with stop_and_wait; a body that
// does not end is left running (detached) so that the test fails instead of hanging: give it
// only what it owns (shared pointers).
class WatchedThread {
public:
    explicit WatchedThread(std::function<void(std::stop_token)> body) {
        auto ended = std::make_shared<std::promise<void>>();
        ended_ = ended->get_future();
        thread_ = std::thread([tid = tid_, body = std::move(body), ended, token = stop_.get_token()] {
            tid->store(::gettid());
            body(token);
            ended->set_value();
        });
    }
    WatchedThread(const WatchedThread&) = delete;
    WatchedThread& operator=(const WatchedThread&) = delete;
    ~WatchedThread() {
        if (!thread_.joinable()) return;
        stop_.request_stop();
        if (ended_.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    // Waits until the thread has been asleep for several looks in a row (inside a wait, as
    // far as the kernel tells), up to `limit`. False when it never was.
    [[nodiscard]] bool wait_until_asleep(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int asleep = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t tid = tid_->load();
            asleep = tid != 0 && thread_state(tid) == 'S' ? asleep + 1 : 0;
            if (asleep >= 5) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Requests the stop and waits up to `limit` for the body to return. False when it did not
    // (the thread is then detached and keeps what it owns).
    [[nodiscard]] bool stop_and_wait(std::chrono::milliseconds limit) {
        stop_.request_stop();
        if (ended_.wait_for(limit) != std::future_status::ready) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }

private:
    std::stop_source stop_;
    std::shared_ptr<std::atomic<pid_t>> tid_ = std::make_shared<std::atomic<pid_t>>(0);
    std::future<void> ended_;
    std::thread thread_;
};

}  // namespace mirevo::test
