#pragma once
// How long each step of an update took, for the one line the program writes about it:
// "download 412 ms, verify 31 ms". Not thread-safe: one per update, on the thread that runs it.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevo::updates {

class StepTimes {
public:
    StepTimes() : last_(std::chrono::steady_clock::now()) {}

    // The step that ends now began where the previous one ended (or at construction).
    void done(std::string_view step) {
        const auto now = std::chrono::steady_clock::now();
        steps_.emplace_back(std::string(step), std::chrono::duration_cast<std::chrono::milliseconds>(now - last_));
        last_ = now;
    }

    [[nodiscard]] std::string text() const {
        std::string said;
        for (const auto& [step, took] : steps_) {
            if (!said.empty()) said += ", ";
            said += step + " " + std::to_string(took.count()) + " ms";
        }
        return said;
    }

private:
    std::chrono::steady_clock::time_point last_;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> steps_;
};

}  // namespace mirevo::updates
