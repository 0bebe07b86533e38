#pragma once
// Stand-ins that a test sets up for the driver facilities: a signature verdict, an elevated
// runner that answers what the test says and notes what it was asked to run (and what that
// file looked like at that moment), and a list of installed programs per view.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/driver_installer.hpp"

namespace mirevo::platform {

class FakeCodeSignatures final : public CodeSignatures {
public:
    bool verifies(DownloadedFile& file) const override {
        checked.push_back(file.path());
        return verdict;
    }
    bool verdict = true;
    mutable std::vector<std::filesystem::path> checked;
};

class FakeElevatedRunner final : public ElevatedRunner {
public:
    struct Call {
        std::filesystem::path program{};
        std::optional<std::string> parameters{};
        std::chrono::milliseconds limit{0};
        // The program file as the run found it: its bytes (none when it could not be read)
        // and the permission bits of the file and of its folder (none when missing).
        std::optional<std::string> bytes{};
        std::optional<unsigned> file_mode{};
        std::optional<unsigned> folder_mode{};
    };

    ElevatedRun run(const std::filesystem::path& program, std::optional<std::string_view> parameters,
                    std::chrono::milliseconds limit) override {
        Call call{.program = program,
                  .parameters = parameters ? std::optional<std::string>(*parameters) : std::nullopt,
                  .limit = limit};
        std::ifstream in(program, std::ios::binary);
        if (in) call.bytes = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        call.file_mode = mode_of(program);
        call.folder_mode = mode_of(program.parent_path());
        calls.push_back(std::move(call));
        if (during_run) std::exchange(during_run, nullptr)();
        return answer;
    }

    ElevatedRun answer{.outcome = ElevatedRun::Outcome::exited, .exit_code = 0};
    // Runs once, inside the next run(), while the caller waits for the program (another
    // command, say).
    std::function<void()> during_run;
    std::vector<Call> calls;

private:
    static std::optional<unsigned> mode_of(const std::filesystem::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
        return static_cast<unsigned>(info.st_mode & 07777);
    }
};

class FakeInstalledPrograms final : public InstalledPrograms {
public:
    std::optional<std::vector<UninstallEntry>> uninstall_entries(UninstallView view) const override {
        asked.push_back(view);
        const auto found = views.find(view);
        if (found == views.end()) return std::nullopt;
        return found->second;
    }
    // A view that is missing here cannot be opened.
    std::map<UninstallView, std::vector<UninstallEntry>> views;
    mutable std::vector<UninstallView> asked;
};

}  // namespace mirevo::platform
