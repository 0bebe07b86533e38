#pragma once
// The program's telemetry as setup builds it: the build's capture host and key, the install's
// id from "telemetry-id", the install kind and version, the kernel release, and requests
// through the HTTP helper with this build's options.
#include <memory>

#include "app/online/telemetry.hpp"
#include "app/state/settings_files.hpp"
#include "platform/clock.hpp"

namespace mirevo::online {

// Reads or makes the install's id (a new one is written back; a failed write is ignored) and
// starts the sender thread. Setup calls it once, after the app-data folder exists.
[[nodiscard]] std::shared_ptr<Telemetry> program_telemetry(const SettingsFiles& files,
                                                           std::shared_ptr<platform::Clock> clock);

}  // namespace mirevo::online
