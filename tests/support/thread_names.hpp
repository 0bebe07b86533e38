#pragma once
// The names of this process's running threads, as the kernel lists them, for tests of
// threads that a component starts and keeps to itself.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirevo::test {

inline std::vector<std::string> running_thread_names() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

// Waits up to 5 s for a thread of that name: a new thread names itself when it runs.
inline bool thread_runs(std::string_view name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        for (const std::string& running : running_thread_names()) {
            if (running == name) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace mirevo::test
