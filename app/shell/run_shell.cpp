#include "app/shell/run_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "app/install/install_place.hpp"
#include "app/install/program_actions.hpp"
#include "app/shell/appearance.hpp"
#include "app/shell/hidden_start.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/restart.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/stand_ins.hpp"
#include "app/shell/web_engine.hpp"
#include "app/shell/web_module.hpp"
#include "app/shell/windows_process.hpp"
#include "app/shell/web_windows.hpp"
#include "app/shell/window_events.hpp"
#include "app/shell/windows.hpp"
#include "app/state/config.hpp"
#include "app/updates/per_user_updates.hpp"
#include "app/updates/start_trial.hpp"

namespace mirevo {
namespace {

constexpr int failed_start_code = 101;
// How long a later start's hand-over may wait for the event loop (within the later start's
// own instance_answer_limit).
constexpr std::chrono::seconds handover_loop_limit{8};

std::string working_directory() {
    std::error_code error;
    const auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

#ifdef MIREVO_TEST_AUTOMATION
// Test builds may move the ports and the listening address, so that a test program does not
// meet a real one; the release build always uses the fixed ports on every address.
std::optional<std::uint16_t> port_from(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}
#endif

ShellPorts shell_ports() {
    ShellPorts ports{config::tcp_port, config::udp_port, "0.0.0.0"};
#ifdef MIREVO_TEST_AUTOMATION
    if (auto tcp = port_from("MIREVO_TEST_TCP_PORT")) ports.tcp = *tcp;
    if (auto udp = port_from("MIREVO_TEST_UDP_PORT")) ports.udp = *udp;
    if (const char* address = std::getenv("MIREVO_TEST_BIND_ADDRESS"); address != nullptr && *address != '\0') {
        ports.bind_address = address;
    }
#endif
    return ports;
}

gboolean on_exit_signal(gpointer data) {
    // SIGTERM, SIGINT and SIGHUP are exit requests without a code: the quit sequence runs.
    auto* shell = static_cast<Shell*>(data);
    if (on_exit_requested(std::nullopt) == ExitDecision::BeginQuit) begin_quit(*shell);
    return G_SOURCE_CONTINUE;
}

struct Start {
    Shell* shell;
    bool hidden;
    InstanceGuard* guard;
};

gboolean on_loop_ready(gpointer data) {
    auto* start = static_cast<Start*>(data);
    Shell& shell = *start->shell;

    // Before any page loads, so that the pages open in the desktop's light or dark.
    start_system_appearance(shell);

    // The windows are built on their first show; until then no web engine runs.
    shell.set_engine(std::make_unique<WebEngine>(shell, program_engine_options(), window_event_handler(shell)));

    // A later start's arguments arrive on the guard's thread and are handled on this one;
    // the later start is told it handed over only once this loop has begun to run them, so
    // that a run whose loop hangs is not taken for a working one.
    start->guard->listen(handover_through_loop(
        [&shell](std::function<void()> task) { shell.post_to_main(std::move(task)); },
        [&shell](const Handover& handover) {
            if (second_start_shows_main(handover.arguments)) show_main_window(shell);
        },
        handover_loop_limit));

    if (auto setup = setup_desktop(start->hidden, shell); !setup) {
        std::cerr << "mirevo: " << setup.error() << std::endl;
        std::_Exit(failed_start_code);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

bool second_start_shows_main(std::span<const std::string> arguments) { return !is_hidden_start(arguments); }

int run_shell(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    // --version, --install and --uninstall end here, before any display or guard.
    if (const install::ParsedAction action = install::program_action(arguments); !action.error.empty()) {
        std::cerr << "mirevo-desktop: " << action.error << std::endl;
        return 2;
    } else if (action.action != install::ProgramAction::run) {
        // The updater takes a release's --version for the check that it can run: a program
        // whose windows' program cannot run (missing, of another build, a library it lacks)
        // fails it, so that such a release is refused before it is switched to.
        if (action.action == install::ProgramAction::version) {
            hold_this_program_windows();
            if (auto checked = check_windows_program(this_program_windows_program(), web_module_build(config::version()));
                !checked) {
                std::cerr << "mirevo-desktop: " << checked.error() << std::endl;
                return 1;
            }
        }
        return install::run_program_action(action.action, std::cout, std::cerr);
    }
    const bool hidden = start_is_hidden(arguments, package_activation());

    // Writes to a phone that has gone must not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    // The single-instance guard acts before anything else exists.
    auto runtime_folder = default_runtime_folder();
    if (!runtime_folder) {
        std::cerr << "Mirevo failed to start: " << runtime_folder.error() << std::endl;
        return failed_start_code;
    }
    auto claimed = claim_instance(instance_paths(*runtime_folder, config::identifier),
                                  Handover{arguments, working_directory()});
    if (!claimed) {
        std::cerr << "mirevo: " << claimed.error() << std::endl;
        return 1;
    }
    if (std::holds_alternative<HandedOver>(*claimed)) return 0;
    std::unique_ptr<InstanceGuard> guard = std::move(std::get<std::unique_ptr<InstanceGuard>>(*claimed));

    // A version that did not come up on its last two starts after an update gives way to the
    // version before it: the launcher (through `current`, pointed back) takes this start's place.
    if (const auto where = install::this_program_install(); where && updates::fall_back_after_failed_starts(*where)) {
        guard.reset();
        replace_with_launcher(where->launcher, arguments);
        std::cerr << "mirevo: " << where->launcher.string() << " cannot be started" << std::endl;
        return failed_start_code;
    }

    // The windows' WM_CLASS instance on X11 and their application id on Wayland: the menu
    // entry's StartupWMClass ties them to it.
    g_set_prgname(std::string(config::package_name).c_str());
    g_set_application_name(std::string(config::product_name).c_str());
    // The windows' program of this version, whatever a package upgrade puts in its place.
    hold_this_program_windows();

    static Shell shell;  // lives until the process ends
    shell.ports = shell_ports();
    // Setup puts in the dispatcher and the add panel once App exists; until then every
    // command is refused.
    shell.hooks = stand_in_hooks();
    shell.set_loop_quit([] { gtk_main_quit(); });
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_exit_signal, &shell);

    // The program, up to the server's run task, before anything waits on the desktop: phones
    // reach it while GTK, the tray and the windows are still being set up.
    // The threads it started run on: the program ends at once, as a failed setup always has.
    if (auto setup = setup_program(shell); !setup) {
        std::cerr << "mirevo: " << setup.error() << std::endl;
        std::_Exit(failed_start_code);
    }

    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "Mirevo failed to start: no display could be opened" << std::endl;
        std::_Exit(failed_start_code);
    }

    Start start{&shell, hidden, guard.get()};
    // Once the quit begins, a later start is told this run is ending (it waits for the lock)
    // instead of being handed to a loop that is about to end.
    shell.set_on_ending([guard = guard.get()] { guard->end(); });
    g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, &start, nullptr);
    gtk_main();
    // However the loop ended, it runs no more hand-overs: one that waits, and every later
    // one, is told that this run is ending, so the exit does not wait on them.
    shell.set_on_ending(nullptr);
    guard->end();
    // An installed update asked for the new version in this one's place: the instance guard
    // goes first, so that the new version is the running instance.
    if (const auto launcher = shell.restart.asked()) {
        guard.reset();
        std::cerr << "mirevo: the quit before the restart took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           shell.restart.asked_at())
                         .count()
                  << " ms" << std::endl;
        // The new version's first start is watched: one that dies or hangs before it listens is
        // started again, then given up for this version.
        std::optional<FirstStartWatch> watch;
        if (const auto where = install::this_program_install()) {
            if (auto trial = updates::new_version_trial(*where)) {
                watch = FirstStartWatch{.trial_file = std::move(trial->trial_file),
                                        .failed_trial = std::move(trial->failed_trial),
                                        .fallback_program = std::move(trial->fallback_program),
                                        .new_program = std::move(trial->new_program),
                                        .failed_starts = updates::trial_failed_starts,
                                        .listen_limit = updates::trial_listen_limit};
            }
        }
        const ShellPorts& ports = shell.ports;
        if (auto successor = start_after_exit(*launcher, arguments, ports.tcp, ports.udp, ports.bind_address, watch)) {
            (void)successor->release();  // closed by this process's end
        } else {
            std::cerr << "mirevo: the new version cannot be started: " << successor.error() << std::endl;
        }
    }
    return shell.exit_code();
}

}  // namespace mirevo
