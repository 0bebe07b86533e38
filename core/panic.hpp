#pragma once
// A panic: what this program throws for a broken invariant. It carries where it was raised,
// which the crash report gives as its place; an exception from elsewhere (a library, the
// standard library) has no place of ours.
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirevo {

class Panic : public std::logic_error {
public:
    explicit Panic(const std::string& what, std::source_location where = std::source_location::current())
        : std::logic_error(what), where_(where) {}
    [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] inline void panic(const std::string& what,
                               std::source_location where = std::source_location::current()) {
    throw Panic(what, where);
}

// "<file>:<line>", the file named from the top of the source tree ("core/server/registry.cpp:
// 120") however the build named it (absolute, or relative to the build folder).
[[nodiscard]] inline std::string panic_place(const std::source_location& where) {
    std::string_view file = where.file_name();
    // This header as the same build names it gives the tree's top.
    constexpr std::string_view self = "core/panic.hpp";
    const std::string_view here = std::source_location::current().file_name();
    if (here.ends_with(self)) {
        const std::string_view top = here.substr(0, here.size() - self.size());
        if (!top.empty() && file.starts_with(top)) file.remove_prefix(top.size());
    }
    while (file.starts_with("./") || file.starts_with("../")) file.remove_prefix(file.find('/') + 1);
    return std::string(file) + ":" + std::to_string(where.line());
}

// The place of a panic raised by this program; none for any other exception.
[[nodiscard]] inline std::optional<std::string> panic_place(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Panic& raised) {
        return panic_place(raised.where());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace mirevo
