#include "app/updates/per_user_updates.hpp"

#include <iostream>
#include <thread>

#include "app/updates/release_install.hpp"
#include "app/updates/start_trial.hpp"

namespace mirevo::updates {
namespace {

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
    if (!decision.fall_back_to) return false;
    if (auto switched = install::switch_current(*layout, *decision.fall_back_to); !switched) {
        std::cerr << "mirevo: " << *where.version << " did not come up, and " << *decision.fall_back_to
                  << " cannot be made current again: " << switched.error() << std::endl;
        return false;
    }
    (void)write_refused_version(layout->root(), *where.version);
    remove_trial(layout->root());
    std::cerr << "mirevo: " << *where.version << " did not come up twice; starting " << *decision.fall_back_to
              << " again" << std::endl;
    return true;
}

void end_trial_when_listening(const install::ProgramInstall& where, const std::function<bool()>& listening,
                              std::chrono::steady_clock::time_point started) {
    const auto layout = per_user_layout(where);
    if (!layout || !read_trial(layout->root())) return;
    while (std::chrono::steady_clock::now() - started < trial_listen_limit) {
        if (listening()) {
            note_listening(layout->root(), *where.version);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace mirevo::updates
