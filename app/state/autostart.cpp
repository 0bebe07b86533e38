/*
 * Answers and changes whether the program starts at sign-in, working on the startup task when
 * packaged and on the autostart entry otherwise. run_command_line makes the text that the entry
 * should hold: apply writes it and then checks the outcome through enabled, while run_start_steps
 * compares the stored line with it to decide on a rewrite. The start steps end with apply when it
 * is the first run.
 */
#include "app/state/autostart.hpp"

#include <algorithm>

#include "app/state/settings_files.hpp"

namespace mirevo {
namespace {

using platform::StartupTaskState;

bool is_on(StartupTaskState state) {
    return state == StartupTaskState::enabled || state == StartupTaskState::enabled_by_policy;
}

std::string without_double_quotes(std::string text) {
    std::erase(text, '"');
    return text;
}

}  // namespace

std::expected<std::string, std::string> run_command_line(
    const std::expected<std::filesystem::path, std::string>& program) {
    if (!program) return std::unexpected(program.error());
    const std::string& path = program->native();
    if (!is_utf8(path)) return std::unexpected(std::string(autostart_path_unreadable));
    return platform::quote_exec_argument(path) + " " + std::string(hidden_argument);
}

Autostart::Autostart(AutostartServices services) : services_(std::move(services)) {}

bool Autostart::enabled() const {
    if (services_.packaged()) {
        const auto state = services_.task->query();
        return state && is_on(*state);
    }
    const auto entry = services_.entry->read();
    // Three layers are unwrapped in turn: the read worked, an entry exists, and it has an Exec
    // line. A failed read therefore counts as off.
    return entry && *entry && (*entry)->exec && !(*entry)->switched_off;
}

std::expected<void, std::string> Autostart::apply(bool on) const {
    if (services_.packaged()) {
        if (on) {
            const auto state = services_.task->request_enable();
            if (!state) return std::unexpected(state.error());
            // A request without an error may still leave the task off, so the state it returns
            // decides the answer.
            if (is_on(*state)) return {};
            if (*state == StartupTaskState::disabled_by_user) {
                return std::unexpected(std::string(startup_task_disabled_by_user));
            }
            return std::unexpected(std::string(startup_task_refused));
        }
        const auto state = services_.task->disable();
        if (!state) return std::unexpected(state.error());
        // Disabling can likewise succeed as a call and leave the task on, which must be reported
        // as a failure.
        if (is_on(*state)) return std::unexpected(std::string(startup_task_kept_by_policy));
        return {};
    }

    if (on) {
        const auto command_line = run_command_line(services_.program_path());
        if (!command_line) return std::unexpected(command_line.error());
        // A failed read passes this check and goes on to the write; enabled() then reads the entry
        // again and settles the answer.
        if (const auto current = services_.entry->read(); current && *current && (*current)->switched_off) {
            return std::unexpected(std::string(autostart_still_off));
        }
        if (auto written = services_.entry->write_exec(*command_line); !written) return written;
        if (!enabled()) return std::unexpected(std::string(autostart_still_off));
        return {};
    }

    const auto current = services_.entry->read();
    if (!current) return std::unexpected(current.error());
    if (!*current) return {};
    return services_.entry->remove();
}

void Autostart::run_start_steps(bool first_run) const {
    if (services_.packaged()) return;
    if (const auto command_line = run_command_line(services_.program_path())) {
        const auto current = services_.entry->read();
        if (current && *current && (*current)->exec) {
            const std::string& exec = *(*current)->exec;
            // For the command line "/opt/a b/m" --hidden, a stored /opt/a b/m --hidden matches
            // here.
            const bool unquoted = exec == without_double_quotes(*command_line);
            // A lambda, so that the stored line is parsed only after the cheaper tests below have
            // passed. Their order also matters: may_take_over is tested first because calling an
            // empty std::function throws.
            auto replaceable = [&] {
                const auto named = platform::first_exec_argument(exec);
                return named && services_.may_take_over(std::filesystem::path(*named));
            };
            const bool elsewhere_while_on =
                services_.may_take_over && !(*current)->switched_off && exec != *command_line && replaceable();
            if (unquoted || elsewhere_while_on) (void)services_.entry->write_exec(*command_line);
        }
    }
    if (first_run) (void)apply(true);
}

}  // namespace mirevo
