#pragma once

// A post function for the online senders' tests that records every post; while held, a post
// waits until released (a service that hangs).

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/online/telemetry.hpp"

namespace mirevo::online {

using namespace std::chrono_literals;

// Records every post; while held, a post waits until released (a service that hangs). The
// record is shared with the sender thread, which may still be returning from a post when a
// test ends.
class RecordingPoster {
public:
    struct Post {
        std::string url, content_type, body;
    };

    PostFunction function() {
        return [state = state_](std::string_view url, std::string_view content_type, std::string_view body) {
            std::unique_lock lock(state->mutex);
            state->posts.push_back({std::string(url), std::string(content_type), std::string(body)});
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return !state->held; });
            return std::expected<HttpStatus, std::string>(200);
        };
    }
    void hold() {
        std::lock_guard lock(state_->mutex);
        state_->held = true;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->held = false;
        }
        state_->changed.notify_all();
    }
    bool wait_for_started(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] { return state_->posts.size() >= count; });
    }
    std::vector<Post> posts() {
        std::lock_guard lock(state_->mutex);
        return state_->posts;
    }
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const auto& post : posts()) out.push_back(post.body);
        return out;
    }
    std::vector<std::string> events() {
        std::vector<std::string> names;
        for (const auto& post : posts()) names.push_back(nlohmann::json::parse(post.body).at("event").get<std::string>());
        return names;
    }
    ~RecordingPoster() { release(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Post> posts;
        bool held = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mirevo::online
