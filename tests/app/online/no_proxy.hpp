#pragma once
// Keeps a proxy of the test machine's environment away from the loopback servers of a test:
// the proxy variables are cleared for its lifetime and put back afterwards.
#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

namespace mirevo::test {

class NoProxy {
public:
    NoProxy() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (const char* value = ::getenv(names_[i])) saved_[i] = value;
            ::unsetenv(names_[i]);
        }
    }
    ~NoProxy() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (saved_[i]) ::setenv(names_[i], saved_[i]->c_str(), 1);
        }
    }
    NoProxy(const NoProxy&) = delete;
    NoProxy& operator=(const NoProxy&) = delete;

private:
    static constexpr std::array<const char*, 4> names_{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    std::array<std::optional<std::string>, 4> saved_{};
};

}  // namespace mirevo::test
