#pragma once
// The command bodies of the program as setup hands them to the dispatcher: the pairing
// and preference groups built here, and stand-ins for the groups whose parts are not
// built yet (Bluetooth unpair, problem reports, updates) until they replace their own.
#include <memory>

#include "app/commands/command_bodies.hpp"
#include "app/commands/command_services.hpp"
#include "app/commands/pairing_commands.hpp"
#include "app/commands/preference_commands.hpp"

namespace mirevo {

// The real nudge socket and, until Bluetooth is built, the reconnect stand-in.
[[nodiscard]] PairingCommandOptions program_pairing_options(std::shared_ptr<UiEventSink> events);

// The desktop's URI handler, the maker's site on the configured web host, the feedback
// service beside it, the process's own firewall facts and the install kind.
[[nodiscard]] PreferenceCommandOptions program_preference_options(std::shared_ptr<platform::UriLauncher> launcher);

// `base` with its pairing and preference groups replaced by the bodies built here.
[[nodiscard]] CommandBodies with_desktop_bodies(CommandBodies base, const CommandServices& services,
                                                PairingCommandOptions pairing, PreferenceCommandOptions preferences);

}  // namespace mirevo
