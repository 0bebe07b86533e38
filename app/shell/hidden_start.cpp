/*
 * Searches the arguments for one exact flag and, when it is not there, lets the activation record
 * decide.
 */
#include "app/shell/hidden_start.hpp"

#include "app/shell/utf8.hpp"

namespace mirevo {

bool is_hidden_start(std::span<const std::string> arguments) {
    for (const std::string& argument : arguments) {
        if (!is_valid_utf8(argument)) continue;
        if (argument == hidden_argument) return true;
    }
    return false;
}

PackageActivation package_activation() noexcept { return {}; }

bool start_is_hidden(std::span<const std::string> arguments, const PackageActivation& activation) {
    if (is_hidden_start(arguments)) return true;
    // With the fixed answer of package_activation, packaged is false and the kind is not compared.
    return activation.packaged && activation.activation_kind == startup_task_activation_kind;
}

}  // namespace mirevo
