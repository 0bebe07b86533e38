#pragma once
// The program's own implementations of what the command bodies, the relay, the driver
// commands and the network watcher ask of the shell and of App. Setup builds them once App
// exists; each holds the shell by reference (the shell lives until the process ends) and
// App by pointer.
#include <memory>

#include "app/commands/command_bodies.hpp"
#include "app/commands/desktop_shell.hpp"
#include "app/commands/ui_events.hpp"
#include "app/driver/driver_change.hpp"
#include "app/network/network_watcher.hpp"
#include "app/shell/shell.hpp"
#include "app/state/recent_events.hpp"

namespace mirevo {

// The shell's window event sink as a shared handle; it owns nothing (the shell does).
[[nodiscard]] std::shared_ptr<UiEventSink> shell_event_sink(Shell& shell);

// The tray, the two windows and the quit of this shell.
[[nodiscard]] std::shared_ptr<DesktopShell> desktop_shell(Shell& shell);

// install_gamepad_driver and uninstall_gamepad_driver: each change runs on the shell's
// blocking pool with fresh driver facilities, guarded by App's driver_busy flag.
[[nodiscard]] std::shared_ptr<DriverCommands> program_driver_commands(Shell& shell, std::shared_ptr<App> app,
                                                                      DriverRelease release);

// The network watcher's host on App: the notice limits, the toasts, telemetry, the log and
// the windows.
[[nodiscard]] std::shared_ptr<NetworkWatchHost> program_network_watch_host(Shell& shell, std::shared_ptr<App> app,
                                                                           std::shared_ptr<RecentEvents> log);

}  // namespace mirevo
