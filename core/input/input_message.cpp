/*
 * Reads or sets the session gate in whichever alternative the message holds, choosing by a
 * compile-time test for an `input` member rather than by a list of types, so an alternative that
 * gains such a member is covered without a change here.
 */
#include "core/input/input_message.hpp"

#include <type_traits>
#include <utility>

namespace mirevo {

namespace {
template <typename T>
concept CarriesGate = requires(T t) { t.input; };
}  // namespace

SessionInput* InputMessage::session_input() const noexcept {
    return std::visit(
        [](const auto& alternative) -> SessionInput* {
            if constexpr (CarriesGate<std::decay_t<decltype(alternative)>>) {
                return alternative.input.get();
            } else {
                return nullptr;
            }
        },
        value);
}

void InputMessage::set_session_input(std::shared_ptr<SessionInput> input) {
    std::visit(
        [&input](auto& alternative) {
            if constexpr (CarriesGate<std::decay_t<decltype(alternative)>>) {
                alternative.input = std::move(input);
            }
        },
        value);
}

}  // namespace mirevo
