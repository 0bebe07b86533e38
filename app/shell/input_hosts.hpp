#pragma once
// What the input thread and the refusal notices reach of the program: App, the windows'
// events, the texts, the toasts and telemetry. Both hosts ask the shell for App at each call
// and do without it while setup has not stored it yet.
//
// Threads: the input thread and the unblocked watcher, at once.
#include <memory>

#include "app/shell/shell.hpp"
#include "core/input/input_shell.hpp"

namespace mirevo {

[[nodiscard]] std::shared_ptr<PumpHost> program_pump_host(Shell& shell);
[[nodiscard]] std::shared_ptr<RefusalHost> program_refusal_host(Shell& shell);

}  // namespace mirevo
