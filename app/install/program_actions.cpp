/*
 * Turns the command line into one action and runs it to an exit code. program_action decides from
 * the argument list alone. run_program_action answers the version at once; for the other two it
 * first resolves the user's layout and options, then hands over to install_for_user or
 * uninstall_for_user and prints the text or the error that comes back.
 */
#include "app/install/program_actions.hpp"

#include "app/install/install_place.hpp"
#include "app/install/leftovers.hpp"
#include "app/install/user_install.hpp"
#include "app/state/config.hpp"
#include "platform/autostart.hpp"

namespace mirevo::install {

ParsedAction program_action(std::span<const std::string> arguments) {
    struct Known {
        std::string_view argument;
        ProgramAction action;
    };
    constexpr Known known[] = {{version_argument, ProgramAction::version},
                               {install_argument, ProgramAction::install},
                               {uninstall_argument, ProgramAction::uninstall}};
    // An empty list has no program path to skip, and subspan(1) of an empty span is undefined.
    const auto rest = arguments.empty() ? arguments : arguments.subspan(1);
    for (const std::string& argument : rest) {
        for (const Known& each : known) {
            if (argument != each.argument) continue;
            // Position does not matter: in "--hidden --install" the second word matches while
            // `rest` holds two, so the result is `run` with an error text. A caller must therefore
            // look at `error` before it acts on `run`.
            if (rest.size() != 1) {
                return {ProgramAction::run, std::string(each.argument) + " takes no other argument."};
            }
            return {each.action, {}};
        }
    }
    return {};
}

std::string version_line() { return std::string(config::package_name) + " " + std::string(config::version()); }

int run_program_action(ProgramAction action, std::ostream& out, std::ostream& err) {
    if (action == ProgramAction::run) return 0;
    if (action == ProgramAction::version) {
        out << version_line() << "\n";
        return 0;
    }
    const auto layout = default_user_layout();
    if (!layout) {
        err << "mirevo-desktop: " << layout.error() << "\n";
        return 1;
    }
    UserInstallOptions options;
    // When no entry path can be found the option stays unset, and uninstalling leaves autostart
    // alone.
    if (auto entry = platform::default_autostart_entry_path()) options.autostart_entry = *entry;
    options.update_downloads = default_update_download_folder();

    std::expected<std::string, std::string> done;
    if (action == ProgramAction::install) {
        const auto where = this_program_install();
        if (!where) {
            err << "mirevo-desktop: " << where.error() << "\n";
            return 1;
        }
        // A package's program lies in a tree too, so it is ruled out by its place. A tree without
        // a marker passes here and is turned down by check_tree inside install_for_user.
        if (where->place == InstallPlace::package || !where->tree) {
            err << "mirevo-desktop: --install installs the release archive for one user; this copy "
                << (where->place == InstallPlace::package ? "is installed by the system's package manager."
                                                          : "is not a release archive.")
                << "\n";
            return 1;
        }
        // An installed copy may run --install again: when its tree already is the version's
        // folder, the copying is skipped and the later steps are repeated.
        done = install_for_user(*where->tree, config::version(), *layout, options);
    } else {
        done = uninstall_for_user(*layout, options);
    }
    if (!done) {
        err << "mirevo-desktop: " << done.error() << "\n";
        return 1;
    }
    out << *done;
    return 0;
}

}  // namespace mirevo::install
