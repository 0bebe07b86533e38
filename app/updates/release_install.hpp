#pragma once
// Installing a verified release into the per-user install, beside the running version:
//
//   1. unpack it from the verified descriptor into a new private folder under the install
//      root (release_archive.hpp: only folders and regular files, bounded, every file synced);
//   2. check the new tree: its program exists, is a regular file the owner may run, and says
//      the release's version when asked (`--version`);
//   3. move the folder into place as "<version>", start its trial (start_trial.hpp: the
//      running version is its fall-back), then switch `current` to it atomically;
//   4. remove the installed versions other than the new one and the running one;
//   5. refresh the desktop's copies (the entry, the metainfo, the icons) from the new tree.
//
// Any failure up to and including the switch leaves `current` as it was and removes the new
// folder and the trial; a folder of that version that was there before (`current` may point
// at it) is replaced by the new copy and stays. A failure of the last two steps is written to the log and does not
// undo the update. Nothing outside the install root is touched but the desktop's copies: not
// the user's data, not the launcher (it goes through `current`).
//
// Threads: any but the event loop; blocks on the file system and on the new program.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/install/program_version.hpp"
#include "app/install/user_install.hpp"
#include "app/install/user_layout.hpp"
#include "app/updates/release_archive.hpp"

namespace mirevo::updates {

struct ReleaseInstallOptions {
    UnpackOptions unpack{};
    // How long the new program may take to say its version.
    std::chrono::milliseconds version_timeout{std::chrono::seconds(10)};
    // How the desktop's copies are refreshed after the switch (its tools, for tests).
    install::UserInstallOptions desktop{};
    // Test hook: asked after the steps "place" and "trial"; an error stops the install there
    // as a failure of the next step would.
    std::function<std::expected<void, std::string>(std::string_view step)> fail_after_step_for_tests;
};

[[nodiscard]] std::expected<void, std::string> install_release(int verified_fd, std::string_view version,
                                                               std::string_view running,
                                                               const install::UserLayout& layout,
                                                               const ReleaseInstallOptions& options = {});

using install::check_program_version;

}  // namespace mirevo::updates
