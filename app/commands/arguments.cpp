/*
 * Turns the JSON arguments of a call into typed values and hands them out by key. read_arguments
 * walks the command's table and has read_argument check and convert each one, stopping at the
 * first refusal, so a caller gets either a complete Arguments or the key at fault. The accessors
 * then look the key up with find and unwrap the value with held or held_optional. Bad input from
 * the page comes back as an error, while a wrong request from the code panics.
 */
#include "app/commands/arguments.hpp"

#include <stdexcept>

#include "core/panic.hpp"

namespace mirevo {
namespace {

// Null means no such key, or arguments that are not an object. A key holding JSON null gives a
// valid pointer to that null, so callers test for it separately. The pointer is good only while
// arguments lives.
const nlohmann::json* member(const nlohmann::json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    const auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

// The stored kind must match exactly, with no conversion: asking for a double where an unsigned
// integer was stored panics.
template <class T>
const T& held(const Arguments::Value& value, std::string_view key) {
    if (const T* got = std::get_if<T>(&value)) return *got;
    panic("argument " + std::string(key) + " asked for with another kind");
}

template <class T>
std::optional<T> held_optional(const Arguments::Value& value, std::string_view key) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return held<T>(value, key);
}

}  // namespace

std::expected<Arguments::Value, ArgumentError> read_argument(const nlohmann::json& arguments,
                                                             const ArgumentSpec& spec) {
    const nlohmann::json* value = member(arguments, spec.key);
    const auto refused = [&] { return std::unexpected(ArgumentError{std::string(spec.key)}); };
    // An optional kind treats a missing key and an explicit null alike. Required kinds test only
    // for the missing key, as null then fails their type check.
    const bool none = value == nullptr || value->is_null();

    switch (spec.kind) {
        case ArgumentKind::string:
            if (value == nullptr || !value->is_string()) return refused();
            return Arguments::Value{value->get<std::string>()};
        case ArgumentKind::optional_string:
            if (none) return Arguments::Value{};
            if (!value->is_string()) return refused();
            return Arguments::Value{value->get<std::string>()};
        case ArgumentKind::boolean:
            if (value == nullptr || !value->is_boolean()) return refused();
            return Arguments::Value{value->get<bool>()};
        case ArgumentKind::optional_boolean:
            if (none) return Arguments::Value{};
            if (!value->is_boolean()) return refused();
            return Arguments::Value{value->get<bool>()};
        case ArgumentKind::unsigned_integer:
            // Integers only as the page wrote them: -1, 2.5 and 3.0 (a float) are refused.
            if (value == nullptr) return refused();
            // Tested first because an unsigned value may exceed the signed range:
            // 18446744073709551615 is read whole here. The next test takes integers held as
            // signed, where 5 passes and -1 is refused.
            if (value->is_number_unsigned()) return Arguments::Value{value->get<std::uint64_t>()};
            if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
                return Arguments::Value{static_cast<std::uint64_t>(value->get<std::int64_t>())};
            }
            return refused();
        case ArgumentKind::number:
            // Integers are accepted as well and become doubles, so 3 is read as 3.0.
            if (value == nullptr || !value->is_number()) return refused();
            return Arguments::Value{value->get<double>()};
        case ArgumentKind::optional_number:
            if (none) return Arguments::Value{};
            if (!value->is_number()) return refused();
            return Arguments::Value{value->get<double>()};
        case ArgumentKind::object:
            if (value == nullptr || !value->is_object()) return refused();
            return Arguments::Value{*value};
    }
    // Reached only when kind holds none of the listed values, since each case returns.
    return refused();
}

std::expected<Arguments, ArgumentError> read_arguments(const CommandSpec& spec, const nlohmann::json& arguments) {
    Arguments read;
    read.values_.reserve(spec.arguments.size());
    for (const ArgumentSpec& argument : spec.arguments) {
        auto value = read_argument(arguments, argument);
        if (!value) return std::unexpected(std::move(value.error()));
        // An optional argument given as none still gets its entry, an empty value, so a later find
        // succeeds. The key is stored as a view, so the table's text must outlive the result.
        read.values_.emplace_back(argument.key, std::move(*value));
    }
    read.raw_ = arguments;
    return read;
}

// The reference points into values_ and lasts no longer than this object. That also holds for what
// string and object return, while the optional accessors return copies.
const Arguments::Value& Arguments::find(std::string_view key) const {
    for (const auto& [name, value] : values_) {
        if (name == key) return value;
    }
    panic("argument " + std::string(key) + " is not one of the command's");
}

const std::string& Arguments::string(std::string_view key) const { return held<std::string>(find(key), key); }

std::optional<std::string> Arguments::optional_string(std::string_view key) const {
    return held_optional<std::string>(find(key), key);
}

bool Arguments::boolean(std::string_view key) const { return held<bool>(find(key), key); }

std::optional<bool> Arguments::optional_boolean(std::string_view key) const {
    return held_optional<bool>(find(key), key);
}

std::uint64_t Arguments::unsigned_integer(std::string_view key) const {
    return held<std::uint64_t>(find(key), key);
}

double Arguments::number(std::string_view key) const { return held<double>(find(key), key); }

std::optional<double> Arguments::optional_number(std::string_view key) const {
    return held_optional<double>(find(key), key);
}

const nlohmann::json& Arguments::object(std::string_view key) const { return held<nlohmann::json>(find(key), key); }

}  // namespace mirevo
