/*
 * Connects the general updater with the folders of a per-user install. Each function first asks
 * for the user layout and does nothing when there is none. The trial is kept in files under the
 * layout's root, so it carries over from one process to the next: a start is counted, then either
 * the program comes up listening and the trial ends, or the version before it is made current
 * again.
 */
#include "app/updates/per_user_updates.hpp"

#include <iostream>
#include <thread>

#include "app/updates/release_install.hpp"
#include "app/updates/start_trial.hpp"

namespace mirevo::updates {
namespace {

// A result also proves that `where.version` is set, which is why the callers read `*where.version`
// without a check of their own.
std::optional<install::UserLayout> per_user_layout(const install::ProgramInstall& where) {
    if (where.place != install::InstallPlace::per_user || !where.version) return std::nullopt;
    auto layout = install::default_user_layout();
    if (!layout) return std::nullopt;
    return std::move(*layout);
}

}  // namespace

InstallHook install_hook(const install::ProgramInstall& where) {
    auto layout = per_user_layout(where);
    if (!layout) return {};
    // The hook holds its own copies of the layout and the running version, so it does not depend
    // on `where` after this call.
    return [layout = std::move(*layout), running = *where.version](int fd, const Release& release) {
        return install_release(fd, release.version, running, layout);
    };
}

std::optional<std::string> refused_version(const install::ProgramInstall& where) {
    const auto layout = per_user_layout(where);
    if (!layout) return std::nullopt;
    return refused_version(layout->root());
}

bool fall_back_after_failed_starts(const install::ProgramInstall& where) {
    const auto layout = per_user_layout(where);
    if (!layout) return false;
    const auto decision = note_start(layout->root(), *where.version);
    // This start is the fall-back, started in place of a version that died at its starts
    // (it runs here), or the failed version itself (the launcher starts the fall-back).
    const bool in_its_place = decision.failed_version.has_value();
    if (!in_its_place && !decision.fall_back_to) return false;
    // Say 1.5 is on trial and 1.4 came before it. Whichever of them runs, `failed` is 1.5 and
    // `fallback` is 1.4; only the answer differs, true in 1.5 and false in 1.4.
    const std::string& failed = in_its_place ? *decision.failed_version : *where.version;
    const std::string& fallback = in_its_place ? *where.version : *decision.fall_back_to;
    // The switch comes first: if it fails, the trial is not removed and nothing is refused, and
    // the running version carries on.
    if (auto switched = install::switch_current(*layout, fallback); !switched) {
        std::cerr << "mirevo: " << failed << " did not come up, and " << fallback
                  << " cannot be made current again: " << switched.error() << std::endl;
        return false;
    }
    (void)write_refused_version(layout->root(), failed);
    remove_trial(layout->root());
    std::cerr << "mirevo: " << failed << " did not come up twice; " << fallback << " runs again" << std::endl;
    return !in_its_place;
}

std::optional<NewVersionTrial> new_version_trial(const install::ProgramInstall& where) {
    const auto layout = per_user_layout(where);
    if (!layout) return std::nullopt;
    auto trial = read_trial(layout->root());
    if (!trial || trial->fallback != *where.version) return std::nullopt;
    // Only this copy is changed, to produce the text for `failed_trial`; the file on disk keeps
    // its own count.
    trial->starts = trial_failed_starts;
    return NewVersionTrial{.trial_file = layout->root() / trial_file_name,
                           .failed_trial = trial_text(*trial),
                           .fallback_program = where.program,
                           .new_program = install::program_in(layout->version_folder(trial->version))};
}

void end_trial_when_listening(const install::ProgramInstall& where, const std::function<bool()>& listening,
                              std::chrono::steady_clock::time_point started) {
    const auto layout = per_user_layout(where);
    if (!layout || !read_trial(layout->root())) return;
    // When the time runs out the trial is left in place, so this start stays counted.
    while (std::chrono::steady_clock::now() - started < trial_listen_limit) {
        if (listening()) {
            note_listening(layout->root(), *where.version);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace mirevo::updates
