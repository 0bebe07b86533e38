// The parts of the gamepad driver's installation that this system has no counterpart for.
// The gamepad here is a uinput device that needs no driver, so there is no installer to
// trust or run and no installed driver to find; the download stays real.
#include "platform/driver_installer.hpp"

namespace mirevo::platform {
namespace {

// The installer is pinned by its length and SHA-256, checked before this is asked; there is
// no code-signing trust store for it here to add to that.
class PinnedOnlySignatures final : public CodeSignatures {
public:
    bool verifies(DownloadedFile&) const override { return true; }
};

class NoElevatedRuns final : public ElevatedRunner {
public:
    ElevatedRun run(const std::filesystem::path&, std::optional<std::string_view>, std::chrono::milliseconds) override {
        return {.outcome = ElevatedRun::Outcome::not_started};
    }
};

class NoUninstallKeys final : public InstalledPrograms {
public:
    std::optional<std::vector<UninstallEntry>> uninstall_entries(UninstallView) const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<CodeSignatures> create_code_signatures() { return std::make_unique<PinnedOnlySignatures>(); }
std::unique_ptr<ElevatedRunner> create_elevated_runner() { return std::make_unique<NoElevatedRuns>(); }
std::unique_ptr<InstalledPrograms> create_installed_programs() { return std::make_unique<NoUninstallKeys>(); }

DriverFacilities create_driver_facilities(DownloadOptions options) {
    return {.downloads = create_installer_downloads(std::move(options)),
            .signatures = create_code_signatures(),
            .runner = create_elevated_runner(),
            .programs = create_installed_programs()};
}

}  // namespace mirevo::platform
