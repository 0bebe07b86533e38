/*
 * Gathers error texts from several threads and counts equal ones, behind one mutex that each
 * method takes for its whole length.
 */
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mirevo::link_load {

// The first error each phone met, counted by text.
class Errors {
public:
    void add(const std::string& error) {
        std::lock_guard lock(mutex_);
        // A plain search, as few different texts are expected; it keeps them in the order they
        // were first met.
        for (auto& [text, count] : counts_) {
            if (text == error) {
                ++count;
                return;
            }
        }
        counts_.emplace_back(error, 1);
    }
    void print(const char* what) {
        std::lock_guard lock(mutex_);
        for (const auto& [text, count] : counts_) std::printf("  %s: %d x %s\n", what, count, text.c_str());
    }
    // "; 3 x <error>, ..." for a note; empty without errors.
    std::string text() {
        std::lock_guard lock(mutex_);
        std::string out;
        // The separator depends on whether anything was written yet: "; 2 x timeout, 1 x refused".
        for (const auto& [error, count] : counts_) out += (out.empty() ? "; " : ", ") + std::to_string(count) + " x " + error;
        return out;
    }
    int total() {
        std::lock_guard lock(mutex_);
        int sum = 0;
        for (const auto& entry : counts_) sum += entry.second;
        return sum;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, int>> counts_;
};

}  // namespace mirevo::link_load
