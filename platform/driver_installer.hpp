#pragma once
// What installing and removing the gamepad driver needs of the system: fetching the
// installer into a file that only this user can touch, checking its code signature,
// running a program elevated and waiting for it, and the list of installed programs.
//
// The system the program was made for has all four. Here the download is real (HTTP or
// HTTPS through libcurl, into a private folder); the other three are stand-ins: no code
// signature to check beyond the pinned digest, no elevated installer to run (the uinput
// gamepad needs no driver), no Uninstall keys.
//
// Threads: every call blocks and may take long (a download, an elevation prompt, an
// installer); call them on the blocking pool. An object is used by one change at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::platform {

// --- Download ------------------------------------------------------------------------------

// A downloaded file, created new (never an existing file, never through a link) inside a
// folder that only this user can write, readable and writable by this user alone. It stays
// open from its download to its removal, and read_all() reads through that handle, so the
// bytes that were checked are the bytes of the file that runs.
class DownloadedFile {
public:
    virtual ~DownloadedFile() = default;  // closes the handle; the file stays until remove()

    [[nodiscard]] virtual const std::filesystem::path& path() const = 0;
    // The whole content, from the start; an OS error text ("… (os error N)") on failure.
    [[nodiscard]] virtual std::expected<std::string, std::string> read_all() = 0;
    // Lets this user (and nobody else) run it.
    [[nodiscard]] virtual std::expected<void, std::string> make_runnable() = 0;
    // Removes the file; errors are ignored (a file that an installer still holds may stay).
    virtual void remove() = 0;
};

struct DownloadFailure {
    // The body passed the byte limit: it is not the file that was asked for.
    bool too_long = false;
    // The system's message for the failure, as the HTTP client or the OS words it.
    std::string message{};
};

class InstallerDownloads {
public:
    virtual ~InstallerDownloads() = default;

    // The folder `name` in the temporary folder, created with its missing parents, private to
    // this user (0700 here). A folder of that name that is a link or another user's is refused.
    // The OS error text on failure.
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> create_download_folder(
        std::string_view name) = 0;
    // Removes what is left at `path` (a link itself, never what it points to); errors ignored.
    virtual void remove_file(const std::filesystem::path& path) = 0;
    // Fetches `url` into a new file at `path`, which must not exist. Stops as soon as the body
    // passes `max_bytes` (too_long). On any failure nothing is left at `path`.
    [[nodiscard]] virtual std::expected<std::unique_ptr<DownloadedFile>, DownloadFailure> download(
        std::string_view url, const std::filesystem::path& path, std::uint64_t max_bytes) = 0;
};

// --- Trust ---------------------------------------------------------------------------------

class CodeSignatures {
public:
    virtual ~CodeSignatures() = default;
    // Whether the file's code signature verifies (no prompt, no revocation check).
    [[nodiscard]] virtual bool verifies(DownloadedFile& file) const = 0;
};

// --- Elevated run --------------------------------------------------------------------------

struct ElevatedRun {
    enum class Outcome {
        not_started,        // the start failed or was declined (the elevation prompt)
        exited,             // ended; exit_code holds its code
        exit_code_unknown,  // ended or lost, but its exit code could not be read
        timed_out,          // still running when the wait's limit came; it is left running
    };
    Outcome outcome = Outcome::not_started;
    std::uint32_t exit_code = 0;
    bool operator==(const ElevatedRun&) const = default;
};

class ElevatedRunner {
public:
    virtual ~ElevatedRunner() = default;
    // Starts `program` with administrator rights (asking the user), with `parameters` as its
    // command line when given, and waits for its end, at most `limit`.
    [[nodiscard]] virtual ElevatedRun run(const std::filesystem::path& program,
                                          std::optional<std::string_view> parameters,
                                          std::chrono::milliseconds limit) = 0;
};

// --- Installed programs --------------------------------------------------------------------

// The two views of the system's list of installed programs, searched in this order.
enum class UninstallView { native, wow32 };

// One subkey of the list: its key name (a product code "{…}" for Installer packages) and its
// display name when it has one.
struct UninstallEntry {
    std::string key_name{};
    std::optional<std::string> display_name{};
    bool operator==(const UninstallEntry&) const = default;
};

class InstalledPrograms {
public:
    virtual ~InstalledPrograms() = default;
    // The entries of that view in the system's order; none when it cannot be opened or read.
    [[nodiscard]] virtual std::optional<std::vector<UninstallEntry>> uninstall_entries(UninstallView view) const = 0;
};

// --- This system's ---------------------------------------------------------------------------

struct DownloadOptions {
    // The temporary folder; empty: the system's (TMPDIR, else /tmp).
    std::filesystem::path temp_folder{};
    // Take the proxy from the environment (http_proxy, https_proxy, no_proxy). Tests that
    // must stay on loopback turn it off.
    bool system_proxy = true;
    std::chrono::seconds connect_timeout{30};
    // A download that moves no byte for this long is given up, so that a change never hangs.
    std::chrono::seconds stall_limit{60};
};

struct DriverFacilities {
    std::unique_ptr<InstallerDownloads> downloads{};
    std::unique_ptr<CodeSignatures> signatures{};
    std::unique_ptr<ElevatedRunner> runner{};
    std::unique_ptr<InstalledPrograms> programs{};
};

// HTTP(S) downloads into private files (redirects followed, other schemes refused).
[[nodiscard]] std::unique_ptr<InstallerDownloads> create_installer_downloads(DownloadOptions options = {});
// Stand-in: there is no code-signing trust here; the installer is pinned by its length and
// SHA-256, which the caller checks before, so every file counts as verified.
[[nodiscard]] std::unique_ptr<CodeSignatures> create_code_signatures();
// Stand-in: nothing can be run elevated here; every run is not started.
[[nodiscard]] std::unique_ptr<ElevatedRunner> create_elevated_runner();
// Stand-in: there are no Uninstall keys here; neither view can be opened.
[[nodiscard]] std::unique_ptr<InstalledPrograms> create_installed_programs();

// All four of this system.
[[nodiscard]] DriverFacilities create_driver_facilities(DownloadOptions options = {});

}  // namespace mirevo::platform
