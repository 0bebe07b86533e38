/*
 * Builds shell hooks whose add-panel hook swaps the app's flag and emits only when its value
 * really changed.
 */
#include "app/shell/stand_ins.hpp"

namespace mirevo {

ShellHooks stand_in_hooks() {
    ShellHooks hooks;
    hooks.apply_add_open = [](Shell& shell, bool open) {
        const std::shared_ptr<App> app = shell.app.get();
        if (!app) return;
        if (app->add_open.exchange(open) != open) (void)emit_changed(shell.events());
    };
    return hooks;
}

}  // namespace mirevo
