/*
 * Carries out a driver change from start to end and answers with nothing on success or a sentence
 * on failure. Installing passes one file through download, length and digest, signature and the
 * step that makes it runnable, and the first step that fails ends it before anything is run.
 * Removal looks up the product code and hands it to msiexec. Both run their program through the
 * same runner and judge its outcome and exit code alike.
 */
#include "app/driver/driver_change.hpp"

#include "core/crypto/digest.hpp"

namespace mirevo {
namespace {

using Outcome = platform::ElevatedRun::Outcome;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Closes the bracket that the start text leaves open: text_installer_stopped with 1603 gives "The
// driver installer stopped (code 1603)."
std::unexpected<std::string> stopped(std::string_view start, std::uint32_t code) {
    return std::unexpected(std::string(start) + std::to_string(code) + ").");
}

// Windows Installer packages are listed under their product code in braces, other programs under
// key names of their own; msiexec /x needs the former.
bool is_braced_product_code(std::string_view key_name) {
    return !key_name.empty() && key_name.starts_with('{') && key_name.ends_with('}');
}

}  // namespace

std::expected<void, std::string> download_and_install_driver(const platform::DriverFacilities& facilities,
                                                             const DriverRelease& release) {
    auto& downloads = *facilities.downloads;
    const auto folder = downloads.create_download_folder(driver_download_folder);
    if (!folder) return std::unexpected(folder.error());
    const auto path = *folder / driver_installer_name;
    // Folder and file name are the same each time, so a leftover of an earlier run is cleared
    // before the download.
    downloads.remove_file(path);

    auto downloaded = downloads.download(release.url, path, release.length);
    if (!downloaded) {
        // Too many bytes means a wrong file, not a failed transfer, so it gets the same answer as
        // a failed check below.
        if (downloaded.error().too_long) return fail(text_not_expected_file);
        return std::unexpected(std::string(text_download_failed) + downloaded.error().message);
    }
    auto& file = **downloaded;

    const auto bytes = file.read_all();
    if (!bytes) return std::unexpected(bytes.error());
    // The length is compared first, so the digest is only computed for a file of the right size.
    // The digests are compared as text, so letter case counts.
    if (bytes->size() != release.length || sha256_hex(*bytes) != release.sha256) {
        file.remove();
        return fail(text_not_expected_file);
    }
    if (!facilities.signatures->verifies(file)) {
        file.remove();
        return fail(text_signature_failed);
    }
    if (!file.make_runnable()) {
        file.remove();
        return fail(text_not_installed);
    }

    // The file that runs is the one just checked: it sits in this user's private folder and
    // has been held open since its download.
    const auto run = facilities.runner->run(file.path(), std::nullopt, installer_wait_limit);
    // Comes before the outcome is judged, so that no return below can skip it.
    file.remove();
    switch (run.outcome) {
    case Outcome::exited:
        if (run.exit_code == 0 || run.exit_code == 3010) return {};
        return stopped(text_installer_stopped, run.exit_code);
    // These have no exit code to show, so they share the plain text below.
    case Outcome::not_started:
    case Outcome::exit_code_unknown:  // not knowing how it ended is no success
    case Outcome::timed_out:
        break;
    }
    return fail(text_not_installed);
}

std::optional<std::string> find_driver_product_code(const platform::InstalledPrograms& programs) {
    for (const auto view : {platform::UninstallView::native, platform::UninstallView::wow32}) {
        const auto entries = programs.uninstall_entries(view);
        // If neither view can be read, the result is the same as for a driver that is not listed.
        if (!entries) continue;
        for (const auto& entry : *entries) {
            if (!entry.display_name || !entry.display_name->starts_with(driver_display_name_prefix)) continue;
            // A matching name under another kind of key does not end the search; later entries and
            // the second view still get their turn.
            if (is_braced_product_code(entry.key_name)) return entry.key_name;
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> uninstall_driver(const platform::DriverFacilities& facilities) {
    const auto product = find_driver_product_code(*facilities.programs);
    if (!product) return fail(text_not_in_list);
    const std::string parameters = "/x " + *product + " /qb /norestart";
    const auto run = facilities.runner->run("msiexec.exe", parameters, installer_wait_limit);
    switch (run.outcome) {
    case Outcome::exited:
        if (run.exit_code == 0 || run.exit_code == 1605 || run.exit_code == 3010) return {};
        return stopped(text_removal_stopped, run.exit_code);
    case Outcome::not_started:
    case Outcome::exit_code_unknown:
    case Outcome::timed_out:
        break;
    }
    return fail(text_not_removed);
}

}  // namespace mirevo
