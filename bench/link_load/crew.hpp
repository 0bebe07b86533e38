#pragma once

#include <pthread.h>

#include <functional>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "bench/link_load/common.hpp"

namespace mirevo::link_load {

// A crew of phone threads that start and stop together, so the main thread can read
// their CPU clocks while all of them are alive: each runs setup, waits for go, runs its
// work, reports done, waits for finish, then runs teardown.
class Crew {
public:
    struct Body {
        std::function<void(int)> setup, work, teardown;
    };

    Crew(int size, Body body)
        : body_(std::move(body)), ready_(size), go_(1), done_(size), finish_(1) {
        for (int i = 0; i < size; ++i) {
            threads_.emplace_back([this, i] {
                if (body_.setup) body_.setup(i);
                ready_.count_down();
                go_.wait();
                if (body_.work) body_.work(i);
                done_.count_down();
                finish_.wait();
                if (body_.teardown) body_.teardown(i);
            });
        }
        ready_.wait();
    }
    ~Crew() {
        release();
        finish();
    }

    [[nodiscard]] std::vector<pthread_t> handles() { return handles_of(threads_); }
    void release() {
        if (!released_) go_.count_down();
        released_ = true;
    }
    void wait_done() { done_.wait(); }
    void finish() {
        if (finished_) return;
        finished_ = true;
        finish_.count_down();
        for (auto& thread : threads_) thread.join();
    }

private:
    Body body_;
    std::latch ready_, go_, done_, finish_;
    bool released_ = false, finished_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace mirevo::link_load
